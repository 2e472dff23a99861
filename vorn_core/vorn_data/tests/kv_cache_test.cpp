/*
 * Checks KvCache's time-to-live rule and its get_or_load path against a clock that the fixture
 * advances by hand. The fixture gives the cache a lambda that reads now_, so each test moves time
 * just by assigning now_. load() wraps a canned reply in a loader coroutine and runs get_or_load
 * to completion. The tests cover insert and get at offsets around the 300 s TTL, loader runs
 * counted through loads_, failures that store nothing, and the default steady clock.
 */
#include "vorn_core/vorn_data/kv_cache.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "platform/rt/tests/run.hpp"

namespace vorn::core {
namespace {

using namespace std::chrono_literals;
using Cache = KvCache<std::string, std::string>;
using Value = Cache::Value;

using platform::rt::testing::run_awaitable;

// A cache over a clock the test moves by hand.
class KvCacheTest : public ::testing::Test {
 protected:
  // The clock lambda captures this and reads now_ on every call. now_ is declared before cache_,
  // so it is already initialized when cache_ is built.
  KvCacheTest() : cache_(300s, [this] { return now_; }) {}

  // Runs get_or_load to completion and returns its result. The loader bumps loads_ only when the
  // cache actually calls it, so an unchanged count means the cached value was served.
  Result<Value, std::string> load(std::string key, Result<std::string, std::string> reply) {
    auto loader = [this, reply]() -> boost::asio::awaitable<Result<Value, std::string>> {
      ++loads_;
      // An error reply becomes the loader's error, which get_or_load is expected to hand back
      // unchanged.
      if (!reply) co_return Err(reply.error());
      co_return std::make_shared<const std::string>(*reply);
    };
    return run_awaitable(cache_.get_or_load(std::move(key), std::move(loader)));
  }

  // Starting at 1000 s leaves room for negative offsets such as -5 s without going below the
  // clock's zero.
  KvInstant now_ = KvInstant(1000s);
  Cache cache_;
  int loads_ = 0;
};

TEST_F(KvCacheTest, EntryIsFreshStrictlyBeforeItsTimeToLive) {
  cache_.insert("acme", std::make_shared<const std::string>("list"));
  const KvInstant stored = now_;
  struct Case {
    std::chrono::seconds offset;
    bool fresh;
  };
  // Fresh means the offset is below 300 s. So 299 s is fresh, 300 s is already stale, and a clock
  // reading earlier than the store time (-5 s) still counts as fresh.
  for (const Case& c : {Case{0s, true}, Case{299s, true}, Case{300s, false}, Case{301s, false},
                        Case{-5s, true}}) {
    SCOPED_TRACE(c.offset.count());
    now_ = stored + c.offset;
    Value v = cache_.get("acme");
    EXPECT_EQ(v != nullptr, c.fresh);
    if (v) {
      EXPECT_EQ(*v, "list");
    }
  }
  // A key never inserted reads as nullptr, just like an expired one.
  EXPECT_EQ(cache_.get("other"), nullptr);
}

TEST_F(KvCacheTest, GetOrLoadLoadsOnceWithinTheTtlAndAgainAfterIt) {
  auto first = load("acme", std::string("v1"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, "v1");
  // At 299 s past the first load the entry is fresh, so the v2 loader is skipped and the stored v1
  // is returned.
  now_ += 299s;
  auto second = load("acme", std::string("v2"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(**second, "v1");
  EXPECT_EQ(loads_, 1);
  // Now exactly 300 s after the load the entry is expired, so the loader runs and v3 replaces the
  // entry.
  now_ += 1s;
  auto third = load("acme", std::string("v3"));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(**third, "v3");
  EXPECT_EQ(loads_, 2);
  EXPECT_EQ(*cache_.get("acme"), "v3");
}

TEST_F(KvCacheTest, FailedLoadStoresNothingAndKeepsTheExpiredEntry) {
  // Nothing is cached yet, so the loader runs (loads_ becomes 1) and its error comes back as is.
  auto failed = load("acme", Err(std::string("boom")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "boom");
  EXPECT_EQ(cache_.get("acme"), nullptr);

  ASSERT_TRUE(load("acme", std::string("v1")).has_value());
  const KvInstant stored = now_;
  now_ += 300s;
  auto again = load("acme", Err(std::string("down")));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "down");
  // There are three loader runs: the first failure, v1, and the failure at 300 s past v1, where
  // the expired entry did not count as a hit.
  EXPECT_EQ(loads_, 3);
  // The old entry is still the one stored (visible once the clock reads its time again).
  now_ = stored;
  ASSERT_NE(cache_.get("acme"), nullptr);
  EXPECT_EQ(*cache_.get("acme"), "v1");
}

// Without a clock argument the steady clock is used. A 1 h TTL keeps the entry fresh right after
// insert, while a 0 s TTL makes it stale at once because an age of 0 is not below 0.
TEST(KvCache, DefaultClockIsTheSteadyClock) {
  Cache cache(1h);
  cache.insert("k", std::make_shared<const std::string>("v"));
  ASSERT_NE(cache.get("k"), nullptr);
  Cache zero(0s);
  zero.insert("k", std::make_shared<const std::string>("v"));
  EXPECT_EQ(zero.get("k"), nullptr);
}

}  // namespace
}  // namespace vorn::core
