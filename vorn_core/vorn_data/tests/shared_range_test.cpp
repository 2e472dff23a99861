/*
 * Tests SharedRange's ownership rule. into_vector hands over the buffer without copying only when
 * the range, made with of(), is its sole holder. A range that shares its bytes, or that views
 * someone else's vector through view(), gets a copy. prefix() narrows the range and clamps a
 * length longer than the size.
 */
#include "vorn_core/vorn_data/shared_range.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace vorn::core {
namespace {

using Vector = SharedRange::Vector;

TEST(SharedRange, BytesOfOneHolderMoveOutAndSharedBytesAreCopied) {
  SharedRange own = SharedRange::of(Vector{1, 2, 3, 4});
  const std::uint8_t* at = own.data();
  EXPECT_TRUE(own.sole());
  SharedRange copy = own;
  EXPECT_FALSE(own.sole());  // a second holder: taking them out must copy
  Vector copied = std::move(copy).into_vector();
  EXPECT_EQ(copied, (Vector{1, 2, 3, 4}));
  EXPECT_NE(copied.data(), at);
  Vector moved = std::move(own).into_vector();
  EXPECT_EQ(moved.data(), at);
  EXPECT_TRUE(own.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty

  auto cached = std::make_shared<const Vector>(Vector{9, 8, 7, 6, 5});
  SharedRange range = SharedRange::view(cached, 1, 3);
  EXPECT_FALSE(range.sole());
  std::weak_ptr<const Vector> alive = cached;
  cached.reset();
  EXPECT_FALSE(range.sole());  // never moved out of: the bytes were not made for it
  EXPECT_EQ(std::move(range).prefix(2).into_vector(), (Vector{8, 7}));
  // After cached.reset() the range was the last owner of the viewed vector, so consuming it
  // releases the vector and the weak pointer expires.
  EXPECT_TRUE(alive.expired());
}

TEST(SharedRange, PrefixOfOwnBytesKeepsOnlyWhatItViews) {
  SharedRange own = SharedRange::of(Vector{1, 2, 3});
  SharedRange first = std::move(own).prefix(2);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(std::move(first).into_vector(), (Vector{1, 2}));
  // A prefix longer than the range is clamped: asking for 5 of 1 byte leaves size 1.
  EXPECT_EQ(SharedRange::of(Vector{1}).prefix(5).size(), 1u);
}

}  // namespace
}  // namespace vorn::core
