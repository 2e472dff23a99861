/*
 * Exercises the two-tier cache end to end. Entries pushed out of a small memory tier land in a
 * private disk directory and come back into memory on a read. Replaced or removed keys never bring
 * back stale disk copies, and the disk tier stays within its byte budget. The fetch tests run
 * concurrent get_or_fetch tasks on a four-thread runtime and check that one loader run serves
 * every caller, and that errors, cancellation and exceptions leave no running load or cached value
 * behind. Values are strings weighed by their length, so each capacity reads directly as a count
 * of characters.
 */
#include "platform/cache/cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/rt/time.hpp"
#include "platform/base/tests/scratch_dir.hpp"

namespace vorn::platform::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TextCache = Cache<std::uint64_t, std::string>;
using Value = TextCache::Value;

Value val(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// The weight of an entry is its string length, so a capacity of 100 holds two 40-character values
// (80) but not three (120).
std::uint64_t by_length(const std::uint64_t&, const std::string& v) { return v.size(); }

// A loader error with a display text, as a caller's error type would have.
struct LoadFailed {
  std::string why;
  void display(std::string& out, bool) const { out += "load failed: " + why; }
  void debug_fmt(debug::DebugWriter& w) const { w.debug_struct("LoadFailed").field("why", why).finish(); }
  friend bool operator==(const LoadFailed&, const LoadFailed&) = default;
};
using Fetched = Result<Value, FetchError<LoadFailed>>;

// Each test gets a fresh runtime and scratch directory. root_ is declared after scratch_, so it is
// initialised from a directory that already exists.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }

  // Builds a cache named "texts" with only a memory tier unless `disk` is given; then the disk
  // tier lives under the scratch root with that byte capacity. A failed build is reported through
  // EXPECT and yields null.
  std::shared_ptr<TextCache> make(std::uint64_t memory, std::optional<std::uint64_t> disk = std::nullopt) {
    TextCache::Options o;
    o.name = "texts";
    o.memory_capacity = memory;
    o.weigher = by_length;
    o.loader_runtime = &runtime_;
    if (disk) o.disk = DiskOptions{root_, *disk};
    auto c = TextCache::build(std::move(o));
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }

  // Drives a coroutine to completion on the test runtime and returns its content; the outer result
  // from block_on must be present.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto r = runtime_.block_on(std::move(task));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // A failed get counts as a test failure and then reads as null, the same as a miss.
  Value get(TextCache& c, std::uint64_t key) {
    auto r = run(c.get(key));
    EXPECT_TRUE(r.has_value());
    return r ? *r : nullptr;
  }

  // Waits (bounded) until `n` callers share the running load of `key`.
  static boost::asio::awaitable<bool> until_callers(std::shared_ptr<TextCache> c, std::uint64_t key, std::size_t n) {
    // Up to 60000 polls one millisecond apart, so a stuck load gives up after roughly a minute
    // instead of hanging the test.
    for (int i = 0; i < 60000; ++i) {
      if (c->fetch_callers(key) >= n) co_return true;
      co_await rt::sleep(1ms);
    }
    co_return false;
  }

  // Runs `n` concurrent get_or_fetch calls of `key` as separate tasks and
  // collects their results.
  template <class Loader>
  std::vector<Fetched> fetch_many(std::shared_ptr<TextCache> c, std::uint64_t key, Loader loader, int n) {
    // Each task takes its own copies of the cache pointer, key and loader as coroutine parameters,
    // so nothing refers to this function's frame once it returns.
    auto one = [](std::shared_ptr<TextCache> c, std::uint64_t key, Loader l) -> boost::asio::awaitable<Fetched> {
      co_return co_await c->get_or_fetch(key, std::move(l));
    };
    std::vector<rt::JoinHandle<Fetched>> handles;
    for (int i = 0; i < n; ++i) handles.push_back(runtime_.spawn(one(c, key, loader)));
    std::vector<Fetched> out;
    for (auto& h : handles) {
      // Both layers must succeed: the outer one from block_on and the inner one from joining the
      // task, where an aborted task fails. A result missing at either layer is left out, so
      // callers check the vector's size.
      auto r = runtime_.block_on(h.join());
      EXPECT_TRUE(r.has_value() && r->has_value());
      if (r && *r) out.push_back(std::move(**r));
    }
    return out;
  }

  // Four worker threads, so the spawned fetches can run in parallel.
  rt::Runtime runtime_{"cache-test", 4};
  platform::testing::ScratchDir scratch_{"vorn-cache-test"};
  fs::path root_ = scratch_.path();
};

TEST_F(CacheTest, EvictedEntriesAreFoundOnDiskAndPromoted) {
  // Five 40-character values total 200 against a capacity of 100, so key 1, the oldest, is evicted
  // to disk. Since 'a' + 1 is 'b', its value is all 'b'.
  auto c = make(100, 1 << 20);
  for (std::uint64_t k = 1; k <= 5; ++k) c->insert(k, val(std::string(40, static_cast<char>('a' + k))));
  c->flush_disk();
  EXPECT_FALSE(c->in_memory(1));
  auto v = get(*c, 1);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, std::string(40, 'b'));
  // The disk hit is put back into memory, and memory usage must still respect the capacity.
  EXPECT_TRUE(c->in_memory(1));
  EXPECT_LE(c->memory_usage(), 100u);
}

TEST_F(CacheTest, EntryHeavierThanMemoryGoesToDisk) {
  // A 50-character value outweighs the 10-unit memory tier, so it is never kept in memory and is
  // read from the disk tier without an explicit flush.
  auto c = make(10, 1 << 20);
  c->insert(1, val(std::string(50, 'z')));
  EXPECT_FALSE(c->in_memory(1));
  auto v = get(*c, 1);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, std::string(50, 'z'));
}

TEST_F(CacheTest, DamagedDiskRecordIsAMiss) {
  auto c = make(10, 1 << 20);
  c->insert(1, val(std::string(50, 'q')));
  c->flush_disk();
  // Changes the last byte of each block file in the private directory; the read must then report a
  // miss rather than altered text.
  for (const auto& e : fs::directory_iterator(c->disk_directory())) {
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-1, std::ios::end);
    f.put('!');
  }
  EXPECT_EQ(get(*c, 1), nullptr);
}

TEST_F(CacheTest, ReplacedOrRemovedKeyNeverComesBackFromDisk) {
  // With a capacity of 40 only one 30-character value fits, so each insert pushes the previous key
  // out to disk.
  auto c = make(40, 1 << 20);
  c->insert(1, val(std::string(30, 'o')));  // old value
  c->insert(2, val(std::string(30, '2')));  // evicts 1 to disk
  c->flush_disk();
  c->insert(1, val(std::string(30, 'n')));  // new value: disk copy forgotten
  c->insert(3, val(std::string(30, '3')));  // evicts 1 again
  c->flush_disk();
  c->insert(4, val(std::string(30, '4')));
  c->flush_disk();
  // At this point key 1's disk copy is the one written after its second eviction, which holds the
  // new value.
  auto v = get(*c, 1);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, std::string(30, 'n'));

  c->insert(5, val(std::string(30, '5')));  // 1 back to disk
  c->flush_disk();
  // Removal must also drop the disk copy written by the eviction just before; otherwise the next
  // read would find it.
  c->remove(1);
  EXPECT_EQ(get(*c, 1), nullptr);
}

TEST_F(CacheTest, DiskTierStaysWithinCapacityMeasuredOnTheDirectory) {
  const std::uint64_t disk = 32 * 1024;
  // 400 values of 500 characters total 200000, far above both the 1000 kept in memory and the
  // 32768 disk bytes, so the disk tier must reclaim space. The size is summed over the actual
  // files, not taken from the cache's own count.
  auto c = make(1000, disk);
  for (std::uint64_t k = 0; k < 400; ++k) c->insert(k, val(std::string(500, 'd')));
  c->flush_disk();
  std::uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(c->disk_directory()))
    if (e.is_regular_file()) bytes += e.file_size();
  EXPECT_LE(bytes, disk);
  // A nonzero total shows the disk tier was used at all, so the bound above is not met trivially.
  EXPECT_GT(bytes, 0u);
}

TEST_F(CacheTest, TwoInstancesOnOneDiskPathDoNotShareEntries) {
  // Both caches share one disk root but each gets its own directory there, so a read through b
  // must not find a's record.
  auto a = make(10, 1 << 20);
  auto b = make(10, 1 << 20);
  a->insert(1, val(std::string(50, 'a')));
  a->flush_disk();
  EXPECT_EQ(get(*b, 1), nullptr);
  ASSERT_NE(get(*a, 1), nullptr);
  const fs::path a_dir = a->disk_directory();
  a.reset();
  // Dropping the last reference to a removes its private directory.
  EXPECT_FALSE(fs::exists(a_dir));
}

TEST_F(CacheTest, FiftyConcurrentFetchesRunTheLoaderOnce) {
  auto c = make(1000);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto loader = [c, calls]() -> boost::asio::awaitable<Result<std::string, LoadFailed>> {
    // Counts loader runs. The loader then holds the load open until all 50 callers have joined it,
    // so none can arrive after the load has finished and start a second one.
    calls->fetch_add(1);
    (void)co_await until_callers(c, 7, 50);
    co_return std::string("seven");
  };
  auto results = fetch_many(c, 7, loader, 50);
  EXPECT_EQ(calls->load(), 1);
  ASSERT_EQ(results.size(), 50u);
  for (const Fetched& r : results) {
    ASSERT_TRUE(r.has_value());
    // This compares the shared pointers, not just the text, so every caller must receive the same
    // value object.
    EXPECT_EQ(*r, results[0].value());  // one shared value
    EXPECT_EQ(**r, "seven");
  }
  EXPECT_TRUE(c->in_memory(7));
  // Once the load has finished, no caller is registered for the key any more.
  EXPECT_EQ(c->fetch_callers(7), 0u);
}

TEST_F(CacheTest, FailingLoaderErrorReachesEveryWaiterAndIsNotCached) {
  auto c = make(1000);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto loader = [c, calls]() -> boost::asio::awaitable<Result<std::string, LoadFailed>> {
    calls->fetch_add(1);
    (void)co_await until_callers(c, 7, 50);
    // Every waiter gets a FetchError wrapping this exact loader error. Its display text prefixes
    // the loader's own text, and its debug text wraps it in Loader(...).
    co_return Err(LoadFailed{"term 2 unreadable"});
  };
  auto results = fetch_many(c, 7, loader, 50);
  EXPECT_EQ(calls->load(), 1);
  ASSERT_EQ(results.size(), 50u);
  for (const Fetched& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), FetchError<LoadFailed>::loader(LoadFailed{"term 2 unreadable"}));
    EXPECT_EQ(debug::display_text(r.error()), "load failed: term 2 unreadable");
    EXPECT_EQ(debug::debug_text(r.error()), R"(Loader(LoadFailed { why: "term 2 unreadable" }))");
  }
  // A failed load leaves nothing in memory.
  EXPECT_FALSE(c->in_memory(7));

  // The next call loads again.
  auto ok = []() -> boost::asio::awaitable<Result<std::string, LoadFailed>> { co_return std::string("ok"); };
  // A later fetch of the same key runs the new loader rather than repeating the earlier error.
  auto again = fetch_many(c, 7, ok, 1);
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(again[0].has_value());
  EXPECT_EQ(**again[0], "ok");
}

TEST_F(CacheTest, CancelledWaiterDoesNotCancelTheLoadForOthers) {
  auto c = make(1000);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto loader = [calls, release]() -> boost::asio::awaitable<Result<std::string, LoadFailed>> {
    calls->fetch_add(1);
    // Polls rather than waiting on a signal, for up to about a minute, so the load is still
    // running when the first waiter is aborted.
    for (int i = 0; i < 60000 && !release->load(); ++i) co_await rt::sleep(1ms);
    co_return std::string("kept");
  };
  auto fetch = [](std::shared_ptr<TextCache> c, decltype(loader) l) -> boost::asio::awaitable<Fetched> {
    co_return co_await c->get_or_fetch(9, std::move(l));
  };
  auto first = runtime_.spawn(fetch(c, loader));
  auto second = runtime_.spawn(fetch(c, loader));
  // Both fetches must be attached to the same load before one of them is cancelled.
  ASSERT_TRUE(run(until_callers(c, 9, 2)));
  first.abort();
  auto first_joined = runtime_.block_on(first.join());
  ASSERT_TRUE(first_joined.has_value());
  ASSERT_FALSE(first_joined->has_value());
  // Aborting the first task shows up as a cancellation error from join, not as a fetch result.
  EXPECT_TRUE(first_joined->error().is_cancelled());
  release->store(true);
  auto second_joined = runtime_.block_on(second.join());
  ASSERT_TRUE(second_joined.has_value() && second_joined->has_value());
  const Fetched& second_result = **second_joined;
  ASSERT_TRUE(second_result.has_value());
  EXPECT_EQ(**second_result, "kept");
  // The second waiter got its value from the single loader run, which also stored it in memory.
  EXPECT_EQ(calls->load(), 1);
  EXPECT_TRUE(c->in_memory(9));
}

TEST_F(CacheTest, LoaderThatThrowsAbortsTheFetchAndLeavesNothingBehind) {
  auto c = make(1000);
  auto body = [](std::shared_ptr<TextCache> c) -> boost::asio::awaitable<Fetched> {
    auto loader = []() -> boost::asio::awaitable<Result<std::string, LoadFailed>> {
      // The co_return after the throw only makes the lambda a coroutine; it is never reached.
      throw std::runtime_error("boom");
      co_return std::string("never");
    };
    co_return co_await c->get_or_fetch(3, std::move(loader));
  };
  Fetched r = run(body(c));
  ASSERT_FALSE(r.has_value());
  // An exception from the loader becomes an Aborted fetch error with a fixed display text. It
  // leaves neither a registered caller nor a cached entry.
  EXPECT_TRUE(r.error().is_aborted());
  EXPECT_EQ(debug::display_text(r.error()), "cache fetch ended without a result");
  EXPECT_EQ(debug::debug_text(r.error()), "Aborted");
  EXPECT_EQ(c->fetch_callers(3), 0u);
  EXPECT_FALSE(c->in_memory(3));
}

TEST_F(CacheTest, FetchWithZeroCapacityStillAnswersEveryCaller) {
  // With capacity 0 the one-character value outweighs the tier, so it cannot be stored, yet the
  // caller still receives it.
  auto c = make(0);
  auto body = [](std::shared_ptr<TextCache> c) -> boost::asio::awaitable<Fetched> {
    auto loader = []() -> boost::asio::awaitable<Result<std::string, LoadFailed>> { co_return std::string("x"); };
    co_return co_await c->get_or_fetch(1, std::move(loader));
  };
  Fetched r = run(body(c));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, "x");
  EXPECT_FALSE(c->in_memory(1));
}

TEST_F(CacheTest, ResizeEvictsToTheDiskTier) {
  auto c = make(1000, 1 << 20);
  for (std::uint64_t k = 0; k < 10; ++k) c->insert(k, val(std::string(100, 'r')));
  // Ten 100-character values fill the capacity of 1000 exactly. Shrinking to 300 keeps three and
  // evicts the seven oldest from the back of probation to disk. Usage therefore lands exactly on
  // 300, and key 0 is then found on disk.
  ASSERT_TRUE(c->resize(300).has_value());
  EXPECT_EQ(c->memory_capacity(), 300u);
  EXPECT_EQ(c->memory_usage(), 300u);
  c->flush_disk();
  auto v = get(*c, 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->size(), 100u);
}

}  // namespace
}  // namespace vorn::platform::cache
