#include "platform/base/shared_bytes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace vorn {
namespace {

using Vector = SharedBytes::Vector;

TEST(SharedBytes, BytesOfOneHolderMoveOutAndSharedBytesAreCopied) {
  SharedBytes own = SharedBytes::of(Vector{1, 2, 3, 4});
  const std::uint8_t* at = own.data();
  EXPECT_TRUE(own.sole());
  SharedBytes copy = own;
  EXPECT_FALSE(own.sole());  // a second holder: taking them out must copy
  Vector copied = std::move(copy).into_vector();
  EXPECT_EQ(copied, (Vector{1, 2, 3, 4}));
  EXPECT_NE(copied.data(), at);
  Vector moved = std::move(own).into_vector();
  EXPECT_EQ(moved.data(), at);
  EXPECT_TRUE(own.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty

  auto cached = std::make_shared<const Vector>(Vector{9, 8, 7, 6, 5});
  SharedBytes range = SharedBytes::view(cached, 1, 3);
  EXPECT_FALSE(range.sole());
  std::weak_ptr<const Vector> alive = cached;
  cached.reset();
  EXPECT_FALSE(range.sole());  // never moved out of: the bytes were not made for it
  EXPECT_EQ(std::move(range).prefix(2).into_vector(), (Vector{8, 7}));
  EXPECT_TRUE(alive.expired());
}

TEST(SharedBytes, PrefixOfOwnBytesKeepsOnlyWhatItViews) {
  SharedBytes own = SharedBytes::of(Vector{1, 2, 3});
  SharedBytes first = std::move(own).prefix(2);
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(std::move(first).into_vector(), (Vector{1, 2}));
  EXPECT_EQ(SharedBytes::of(Vector{1}).prefix(5).size(), 1u);
}

// Bytes inside a larger buffer (a received message) keep the whole buffer
// alive, are never moved out of it, and compare by content.
TEST(SharedBytes, WithinAnOwnerKeepsItAndComparesByContent) {
  auto message = std::make_shared<const Vector>(Vector{0, 1, 2, 3, 4});
  std::weak_ptr<const Vector> alive = message;
  SharedBytes part = SharedBytes::within(message, std::span<const std::uint8_t>(*message).subspan(1, 3));
  message.reset();
  EXPECT_FALSE(alive.expired());
  EXPECT_FALSE(part.sole());
  EXPECT_EQ(part, (Vector{1, 2, 3}));
  EXPECT_EQ(part, SharedBytes::of(Vector{1, 2, 3}));
  EXPECT_FALSE(part == SharedBytes::of(Vector{1, 2}));
  EXPECT_EQ(SharedBytes(), SharedBytes::of(Vector{}));
  EXPECT_EQ(std::move(part).into_vector(), (Vector{1, 2, 3}));
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace vorn
