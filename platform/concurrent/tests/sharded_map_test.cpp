/*
 * Tests for ShardedMap: what `insert`, `get` and `remove` return, `visit` on a value that cannot
 * be copied, the EntryGuard's insert, update and remove, `retain` and `for_each` over every shard,
 * `remove_if`, increments through concurrent guards that are never lost, and shard-count rounding.
 * One test uses a hasher that counts its calls and sends every key to one hash value, so each
 * lookup must both hash once and still compare keys.
 */
#include "platform/concurrent/sharded_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorn::platform::concurrent {
namespace {

TEST(ShardedMap, InsertGetRemoveReturnWhatWasThere) {
  ShardedMap<std::string, int> m(4);
  EXPECT_EQ(m.insert("a", 1), std::nullopt);
  // The second insert reports the value it replaced, 1.
  EXPECT_EQ(m.insert("a", 2), std::optional<int>(1));
  EXPECT_EQ(m.get("a"), std::optional<int>(2));
  EXPECT_EQ(m.get("b"), std::nullopt);
  EXPECT_EQ(m.remove("a"), std::optional<int>(2));
  EXPECT_EQ(m.remove("a"), std::nullopt);
  EXPECT_TRUE(m.empty());
}

TEST(ShardedMap, VisitReadsAValueInPlaceAndMissesAnAbsentKey) {
  // A move-only value: `get` cannot copy it out, `visit` reads it where it is.
  ShardedMap<int, std::unique_ptr<std::string>> m;
  m.insert(1, std::make_unique<std::string>("one"));
  const std::string* seen = nullptr;
  auto size = m.visit(1, [&](const std::unique_ptr<std::string>& v) {
    seen = v.get();
    return v->size();
  });
  EXPECT_EQ(size, std::optional<std::size_t>(3));
  // The guard from `entry(1)` is a temporary that keeps the shard locked only until the end of the
  // statement; equal pointers show `visit` read the stored object, not a copy.
  EXPECT_EQ(seen, m.entry(1).value().get());
  bool called = false;
  // A visitor returning a value gives `std::optional` of it, so an absent key yields None without
  // calling the visitor.
  EXPECT_EQ(m.visit(2, [&](const std::unique_ptr<std::string>&) { return called = true; }), std::nullopt);
  EXPECT_FALSE(called);
  // A visitor that returns nothing: whether the key was there.
  std::string copied;
  EXPECT_TRUE(m.visit(1, [&](const std::unique_ptr<std::string>& v) { copied = *v; }));
  EXPECT_EQ(copied, "one");
  EXPECT_FALSE(m.visit(2, [&](const std::unique_ptr<std::string>&) { called = true; }));
  EXPECT_FALSE(called);
}

TEST(ShardedMap, EntryGuardInsertsUpdatesAndRemovesOneKey) {
  ShardedMap<int, int> m;
  {
    auto e = m.entry(7);
    EXPECT_FALSE(e.exists());
    // The key is inserted as 10 and the returned reference raises it to 11 before the guard
    // unlocks at the brace.
    e.or_insert_with([] { return 10; }) += 1;
  }
  EXPECT_EQ(m.get(7), std::optional<int>(11));
  {
    auto e = m.entry(7);
    EXPECT_TRUE(e.exists());
    EXPECT_EQ(e.remove(), std::optional<int>(11));
    EXPECT_FALSE(e.exists());
    // After `remove` the guard's iterator is the table's end, so `emplace` inserts afresh; the
    // shard stays locked, so no other thread sees the key absent in between.
    e.emplace(3);
  }
  EXPECT_EQ(m.get(7), std::optional<int>(3));
}

TEST(ShardedMap, RetainKeepsMatchingEntriesAcrossAllShards) {
  ShardedMap<int, int> m(8);
  for (int i = 0; i < 100; ++i) m.insert(i, i * 10);
  // Of 0 to 99, the 34 multiples of 3 are kept and 66 removed; the `+1` made by the predicate
  // stays only on kept entries, giving k*10+1.
  std::size_t removed = m.retain([](const int& k, int& v) {
    v += 1;
    return k % 3 == 0;
  });
  EXPECT_EQ(removed, 66u);
  EXPECT_EQ(m.size(), 34u);
  std::map<int, int> seen;
  m.for_each([&](const int& k, const int& v) { seen[k] = v; });
  ASSERT_EQ(seen.size(), 34u);
  for (auto& [k, v] : seen) {
    EXPECT_EQ(k % 3, 0);
    EXPECT_EQ(v, k * 10 + 1);
  }
}

TEST(ShardedMap, RemoveIfRemovesOnlyWhileThePredicateHolds) {
  ShardedMap<int, int> m;
  m.insert(1, 0);
  EXPECT_FALSE(m.remove_if(1, [](const int& pins) { return pins > 0; }));
  EXPECT_TRUE(m.contains(1));
  EXPECT_TRUE(m.remove_if(1, [](const int& pins) { return pins == 0; }));
  EXPECT_FALSE(m.contains(1));
  EXPECT_FALSE(m.remove_if(2, [](const int&) { return true; }));
}

TEST(ShardedMap, ConcurrentEntryUpdatesAreNotLost) {
  ShardedMap<int, int> m(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&m] {
      for (int i = 0; i < 2000; ++i) {
        // 4 threads × 2000 = 8000 increments over 16 keys; each read-and-add runs under the
        // guard's lock, so the total must be exactly 8000.
        auto e = m.entry(i % 16);
        e.or_insert_with([] { return 0; }) += 1;
      }
    });
  for (auto& t : threads) t.join();
  int total = 0;
  m.for_each([&](const int&, const int& v) { total += v; });
  EXPECT_EQ(total, 8000);
  EXPECT_EQ(m.size(), 16u);
}

// A hasher that counts its calls and puts every key in one hash value, so
// that finding a key rests on comparing keys, never on the hash alone.
struct CountingHash {
  // Static, so every copy of the hasher (the map's own and each shard table's) adds to one count.
  static inline std::atomic<int> calls{0};
  std::size_t operator()(const std::string&) const {
    calls.fetch_add(1);
    return 42;
  }
};

TEST(ShardedMap, LookupsHashTheKeyOnceAndStillCompareKeys) {
  ShardedMap<std::string, int, CountingHash> m(4);
  // Inserting new keys hashes them again inside the table, so these inserts run before any count
  // is reset.
  for (const char* k : {"a", "b", "c"}) m.insert(k, static_cast<int>(k[0]));
  struct Case {
    const char* name;
    std::function<void()> op;
  };
  const std::vector<Case> cases = {
      {"get", [&] { EXPECT_EQ(m.get("b"), std::optional<int>('b')); }},
      {"get of a missing key", [&] { EXPECT_EQ(m.get("z"), std::nullopt); }},
      {"contains", [&] { EXPECT_TRUE(m.contains("c")); }},
      {"visit", [&] { EXPECT_EQ(m.visit("b", [](int v) { return v + 1; }), std::optional<int>('b' + 1)); }},
      {"entry of a present key", [&] { EXPECT_EQ(m.entry("a").value(), 'a'); }},
      {"remove_if that declines", [&] { EXPECT_FALSE(m.remove_if("a", [](int) { return false; })); }},
      {"remove", [&] { EXPECT_EQ(m.remove("c"), std::optional<int>('c')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingHash::calls = 0;
    c.op();
    // Exactly one call per operation: the hash computed once travels with the key into the table's
    // lookup.
    EXPECT_EQ(CountingHash::calls.load(), 1);
  }
  // The `remove` case took "c", leaving two keys.
  EXPECT_EQ(m.get("c"), std::nullopt);
  EXPECT_EQ(m.size(), 2u);
}

TEST(ShardedMap, ShardCountIsRoundedUpToAPowerOfTwo) {
  EXPECT_EQ((ShardedMap<int, int>(5).shard_count()), 8u);
  // The loop starts at 1, so a request for 0 shards still gives one.
  EXPECT_EQ((ShardedMap<int, int>(0).shard_count()), 1u);
}

}  // namespace
}  // namespace vorn::platform::concurrent
