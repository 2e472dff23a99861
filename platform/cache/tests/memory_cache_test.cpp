/*
 * Tests for MemoryCache, each built through a fixture that weighs a string value by its length and
 * records, under a mutex, every key handed to the eviction hook, in call order. The tests pin down
 * which entry goes when weight passes capacity: the least recently inserted unread one, with
 * entries read again kept ahead of it up to the share of capacity the ratio gives. They also cover
 * one capacity shared by all shards, `resize`, zero capacity, exact usage on replace and remove,
 * and `insert_if`. A last test checks that usage still equals the weight of what can be read after
 * concurrent mixed use.
 */
#include "platform/cache/memory_cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vorn::platform::cache {
namespace {

// Values are strings weighed by their length, so a test states weights as sizes.
using Cache = MemoryCache<std::uint64_t, std::string>;

// With the fixture's weigher the value's weight is its length, so `val(40)` weighs 40 whatever `c`
// is.
std::shared_ptr<const std::string> val(std::size_t weight, char c = 'x') {
  return std::make_shared<const std::string>(weight, c);
}

class MemoryCacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<Cache> make(std::uint64_t capacity, double ratio = kDefaultHighPriorityRatio) {
    Cache::Hooks hooks;
    // The hook may run on any thread that triggers an eviction, hence the lock; only the key is
    // kept, and the value and weight are ignored.
    hooks.on_evict = [this](const std::uint64_t& k, const Cache::Value&, std::uint64_t) {
      std::lock_guard lock(mu_);
      evicted_.push_back(k);
    };
    return std::make_unique<Cache>(
        capacity, [](const std::uint64_t&, const std::string& v) { return std::uint64_t{v.size()}; }, ratio,
        std::move(hooks));
  }
  // Returns a copy taken under the lock, so a test compares a snapshot rather than a vector other
  // threads may still append to.
  std::vector<std::uint64_t> evicted() {
    std::lock_guard lock(mu_);
    return evicted_;
  }

  std::mutex mu_;
  std::vector<std::uint64_t> evicted_;
};

// Three entries of 40 make 120, over 100, so exactly one goes: key 1, the first inserted, leaving
// 2 and 3 with usage 80.
TEST_F(MemoryCacheTest, EvictsLeastRecentlyInsertedWhenWeightExceedsCapacity) {
  auto c = make(100);
  c->insert(1, val(40));
  c->insert(2, val(40));
  c->insert(3, val(40));
  EXPECT_EQ(c->get(1), nullptr);
  EXPECT_NE(c->get(2), nullptr);
  EXPECT_NE(c->get(3), nullptr);
  EXPECT_EQ(c->usage(), 80u);
  EXPECT_EQ(evicted(), std::vector<std::uint64_t>{1});
}

// The read moves 1 ahead of 2, so when 3 brings the weight to 120 it is the unread 2 that goes,
// though it is newer than 1.
TEST_F(MemoryCacheTest, EntryReadAgainIsProtectedFromEvictionOverNewerUnreadEntries) {
  auto c = make(100);
  c->insert(1, val(40));
  c->insert(2, val(40));
  ASSERT_NE(c->get(1), nullptr);  // 1 is now protected
  c->insert(3, val(40));
  EXPECT_NE(c->get(1), nullptr);
  EXPECT_EQ(c->get(2), nullptr);
  EXPECT_EQ(evicted(), std::vector<std::uint64_t>{2});
}

TEST_F(MemoryCacheTest, ProtectedShareOverflowFallsBackToProbation) {
  // Ratio 0.5 of 100: two protected entries of 40 exceed 50, so the older one
  // returns to probation and is the next to go.
  auto c = make(100, 0.5);
  c->insert(1, val(40));
  c->insert(2, val(40));
  ASSERT_NE(c->get(1), nullptr);
  ASSERT_NE(c->get(2), nullptr);
  c->insert(3, val(40));
  EXPECT_EQ(evicted(), std::vector<std::uint64_t>{1});
}

TEST_F(MemoryCacheTest, CapacityIsSharedByAllShards) {
  // Global accounting: an entry of 90% of the capacity is kept even though it
  // is far above capacity / 8; anything heavier than the whole capacity is not.
  auto c = make(100);
  c->insert(1, val(90));
  EXPECT_NE(c->get(1), nullptr);
  EXPECT_EQ(c->usage(), 90u);
  // 101 is over the whole capacity of 100 by itself: the cache does not evict key 1 to make room,
  // and hands the new entry straight to the hook.
  c->insert(2, val(101));
  EXPECT_EQ(c->get(2), nullptr);
  EXPECT_NE(c->get(1), nullptr);
  EXPECT_EQ(evicted(), std::vector<std::uint64_t>{2});  // too heavy: handed on, not kept
}

TEST_F(MemoryCacheTest, EvictionOrderIsGlobalAcrossShards) {
  auto c = make(100);
  // 150 entries of weight 1 into capacity 100 force 50 evictions; comparing sets ignores their
  // order but requires exactly keys 0 to 49, the oldest across all shards.
  for (std::uint64_t k = 0; k < 150; ++k) c->insert(k, val(1));
  EXPECT_EQ(c->entry_count(), 100u);
  auto ev = evicted();
  std::set<std::uint64_t> got(ev.begin(), ev.end());
  std::set<std::uint64_t> want;
  for (std::uint64_t k = 0; k < 50; ++k) want.insert(k);
  EXPECT_EQ(got, want);
}

TEST_F(MemoryCacheTest, ResizeEvictsDownToTheNewCapacity) {
  struct Case {
    std::uint64_t new_capacity;
    std::uint64_t usage_after;
    std::size_t entries_after;
  };
  // Ten entries of 10 weigh 100: capacity 55 keeps five (50 fits, 60 would not), 9 is below one
  // entry's weight so all go, and 1000 or 100 keep all ten.
  const Case cases[] = {{1000, 100, 10}, {100, 100, 10}, {55, 50, 5}, {9, 0, 0}, {0, 0, 0}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.new_capacity);
    auto c = make(1000);
    for (std::uint64_t k = 0; k < 10; ++k) c->insert(k, val(10));
    c->resize(tc.new_capacity);
    EXPECT_EQ(c->capacity(), tc.new_capacity);
    EXPECT_EQ(c->usage(), tc.usage_after);
    EXPECT_EQ(c->entry_count(), tc.entries_after);
    // The newest entries survive.
    if (tc.entries_after > 0) {
      EXPECT_NE(c->get(9), nullptr);
    }
  }
}

// Weight 1 is over a capacity of 0, but weight 0 fits, so one entry is kept while usage stays 0.
TEST_F(MemoryCacheTest, ZeroCapacityKeepsOnlyWeightlessEntries) {
  auto c = make(0);
  c->insert(1, val(1));
  c->insert(2, val(0));
  EXPECT_EQ(c->get(1), nullptr);
  EXPECT_NE(c->get(2), nullptr);
  EXPECT_EQ(c->usage(), 0u);
}

TEST_F(MemoryCacheTest, ReplaceAndRemoveKeepUsageExactAndAreNotEvictions) {
  auto c = make(100);
  c->insert(1, val(30));
  // The replacement swaps 30 for 50, so usage is 50, not 80.
  c->insert(1, val(50, 'y'));
  EXPECT_EQ(c->usage(), 50u);
  EXPECT_EQ(*c->get(1), std::string(50, 'y'));
  EXPECT_TRUE(c->remove(1));
  EXPECT_FALSE(c->remove(1));
  EXPECT_EQ(c->usage(), 0u);
  EXPECT_TRUE(evicted().empty());
}

TEST_F(MemoryCacheTest, InsertIfDoesNotOverwriteOrPlaceWhenRefused) {
  auto c = make(100);
  c->insert(1, val(10, 'a'));
  // Key 1 exists, so `insert_if` returns false even though the predicate allows it, and the first
  // value stays.
  EXPECT_FALSE(c->insert_if(1, val(10, 'b'), [] { return true; }));
  EXPECT_EQ(*c->get(1), std::string(10, 'a'));
  EXPECT_FALSE(c->insert_if(2, val(10), [] { return false; }));
  EXPECT_FALSE(c->contains(2));
  EXPECT_TRUE(c->insert_if(2, val(10), [] { return true; }));
  EXPECT_TRUE(c->contains(2));
}

// Four threads mix inserts, reads and removes over keys 0 to 299 and 1000 to 1299, some
// weightless, and thread 0 shrinks the capacity to 200 halfway through.
TEST_F(MemoryCacheTest, ConcurrentUseKeepsUsageConsistentWithContents) {
  auto c = make(500);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (std::uint64_t i = 0; i < 5000; ++i) {
        const std::uint64_t k = (i * 7 + static_cast<std::uint64_t>(t)) % 300;
        switch (i % 4) {
          case 0: c->insert(k, val(1 + k % 13)); break;
          case 1: (void)c->get(k); break;
          case 2: c->insert(k + 1000, val(k % 5)); break;
          default: c->remove(k); break;
        }
        if (i == 2500 && t == 0) c->resize(200);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(c->usage(), c->capacity());
  std::uint64_t sum = 0;
  // Reading every key up to 1300 covers both ranges the threads used.
  for (std::uint64_t k = 0; k < 1300; ++k)
    if (auto v = c->get(k)) sum += v->size();
  EXPECT_EQ(sum, c->usage());
}

TEST_F(MemoryCacheTest, ProtectedEntryReadAgainIsDemotedAfterAnUnreadOne) {
  auto c = make(100, 0.5);
  c->insert(1, val(20));
  c->insert(2, val(20));
  ASSERT_NE(c->get(1), nullptr);
  ASSERT_NE(c->get(2), nullptr);  // 1 and 2 protected, 1 the older
  ASSERT_NE(c->get(1), nullptr);  // 1 read again: now the more recent
  c->insert(3, val(20));
  ASSERT_NE(c->get(3), nullptr);  // protected 60 > 50: one goes back to probation
  c->insert(4, val(20));
  c->insert(5, val(20));
  c->insert(6, val(20));          // 120 > 100: the oldest probation entry goes
  EXPECT_EQ(evicted(), std::vector<std::uint64_t>{2});
  EXPECT_TRUE(c->contains(1));
  EXPECT_TRUE(c->contains(3));
}

}  // namespace
}  // namespace vorn::platform::cache
