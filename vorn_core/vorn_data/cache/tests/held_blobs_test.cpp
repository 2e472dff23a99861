/*
 * Tests HeldBlobs, a table from object key to blob that keeps no reference of its own, so a blob
 * can be found only while something else keeps it alive. find forgets an entry it finds dead.
 * remember replaces a key's blob and drops every dead entry.
 */
#include "vorn_core/vorn_data/cache/held_blobs.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vorn::core {
namespace {

std::shared_ptr<const BlobBytes> blob_of(std::uint8_t fill) {
  return std::make_shared<const BlobBytes>(BlobBytes(16, fill));
}

ObjectKey key_of(std::uint8_t b) { return ObjectKey(20, b); }

TEST(HeldBlobs, ABlobIsFoundWhileSomeoneHoldsItAndForgottenAfter) {
  HeldBlobs held;
  EXPECT_EQ(held.find(key_of(1)), nullptr);
  auto a = blob_of(0xa);
  held.remember(key_of(1), a);
  EXPECT_EQ(held.find(key_of(1)), a);
  EXPECT_EQ(held.find(key_of(2)), nullptr);

  a.reset();
  EXPECT_EQ(held.find(key_of(1)), nullptr) << "the table keeps nothing alive";
  EXPECT_EQ(held.size(), 0u) << "a lookup that finds it gone forgets it";
}

TEST(HeldBlobs, RememberingReplacesTheKeysBlobAndForgetsEveryBlobNoLongerHeld) {
  HeldBlobs held;
  auto a = blob_of(0xa);
  auto b = blob_of(0xb);
  auto c = blob_of(0xc);
  held.remember(key_of(1), a);
  held.remember(key_of(2), b);
  held.remember(key_of(1), c);
  EXPECT_EQ(held.find(key_of(1)), c);
  EXPECT_EQ(held.size(), 2u);

  // a was already replaced by c under key 1, so when key 3 is remembered only key 2's entry is
  // dead.
  a.reset();
  b.reset();
  auto d = blob_of(0xd);
  held.remember(key_of(3), d);
  EXPECT_EQ(held.size(), 2u) << "key 2's blob went; keys 1 and 3 stay";
  EXPECT_EQ(held.find(key_of(1)), c);
  EXPECT_EQ(held.find(key_of(2)), nullptr);
  EXPECT_EQ(held.find(key_of(3)), d);
}

}  // namespace
}  // namespace vorn::core
