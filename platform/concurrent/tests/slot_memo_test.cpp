#include "platform/concurrent/slot_memo.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::platform::concurrent {
namespace {

struct Found {
  std::string key;
  int value = 0;
};

std::optional<int> recall(const SlotMemo<Found, 4>& memo, std::size_t hash, std::uint64_t gen, const std::string& key) {
  std::optional<int> out;
  memo.recall(hash, gen, [&](const Found& f) {
    if (f.key != key) return false;
    out = f.value;
    return true;
  });
  return out;
}

void remember(SlotMemo<Found, 4>& memo, std::size_t hash, std::uint64_t gen, const std::string& key, int value) {
  memo.remember(hash, gen, [&](Found& f) {
    f.key = key;
    f.value = value;
  });
}

TEST(SlotMemo, AFindCountsOnlyAtItsGenerationAndInItsSlot) {
  Generation gen;
  SlotMemo<Found, 4> memo;
  EXPECT_EQ(recall(memo, 1, gen.now(), ""), std::nullopt) << "an empty slot holds nothing, not a default";
  const std::uint64_t at = gen.now();
  remember(memo, 1, at, "a", 10);
  EXPECT_EQ(recall(memo, 1, gen.now(), "a"), 10);
  EXPECT_EQ(recall(memo, 5, gen.now(), "a"), 10);  // 5 picks slot 1 too
  EXPECT_EQ(recall(memo, 1, gen.now(), "b"), std::nullopt);
  EXPECT_EQ(recall(memo, 2, gen.now(), "a"), std::nullopt);
  // Same slot: the newer find replaces the older one.
  remember(memo, 5, gen.now(), "e", 50);
  EXPECT_EQ(recall(memo, 1, gen.now(), "a"), std::nullopt);
  EXPECT_EQ(recall(memo, 5, gen.now(), "e"), 50);

  // A change after the walk began: what it found is stale, and so is
  // anything remembered with a generation read before the change.
  remember(memo, 2, at, "late", 20);
  gen.advance();
  EXPECT_EQ(recall(memo, 5, gen.now(), "e"), std::nullopt);
  EXPECT_EQ(recall(memo, 2, gen.now(), "late"), std::nullopt);
  remember(memo, 2, gen.now(), "late", 21);
  EXPECT_EQ(recall(memo, 2, gen.now(), "late"), 21);
}

TEST(SlotMemo, GenerationsOfTwoOwnersAreApart) {
  Generation one;
  Generation two;
  SlotMemo<Found, 4> memo;
  remember(memo, 0, one.now(), "x", 1);
  two.advance();
  two.advance();
  EXPECT_EQ(recall(memo, 0, one.now(), "x"), 1);
}

TEST(SlotMemo, ConcurrentFindsNeverMixTwoRecords) {
  // Each record's value is its key's length: a reader must never see a key
  // with another record's value.
  SlotMemo<Found, 4> memo;
  Generation gen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const std::string key(static_cast<std::size_t>(1 + (i + t) % 7), 'k');
        if ((i + t) % 3 == 0) {
          remember(memo, key.size(), gen.now(), key, static_cast<int>(key.size()));
        } else if (auto v = recall(memo, key.size(), gen.now(), key)) {
          ASSERT_EQ(*v, static_cast<int>(key.size()));
        }
        if (i % 1000 == 0) gen.advance();
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace vorn::platform::concurrent
