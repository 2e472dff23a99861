/*
 * Tests for Guarded: writers under the exclusive handle against readers under the shared one, a
 * condition variable waiting on the handle's own lock, and the const `with` taking shared mode so
 * it runs while another shared holder remains.
 */
#include "platform/concurrent/guarded.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace vorn::platform::concurrent {
namespace {

struct Counts {
  int a = 0;
  int b = 0;  // always equal to a when the lock is free
};

TEST(GuardedTest, UpdatesUnderTheLockAreNeverSeenHalfDone) {
  Guarded<Counts, std::shared_mutex> counts;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto c = counts.lock();
        ++c->a;
        ++c->b;
      }
    });
  }
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        auto c = counts.lock_shared();
        // A reader between two increments would see `a` one ahead of `b`; the shared lock must
        // exclude that.
        ASSERT_EQ(c->a, c->b);
      }
    });
  }
  // Clearing the vector joins every jthread before counting: 4 writers × 10000 = 40000.
  threads.clear();
  EXPECT_EQ(counts.with([](const Counts& c) { return c.a; }), 40000);
}

TEST(GuardedTest, AConditionVariableWaitsOnTheHandlesLock) {
  Guarded<Counts> counts;
  std::condition_variable cv;
  std::jthread setter([&] {
    counts.with([](Counts& c) { c.a = 1; });
    cv.notify_all();
  });
  auto c = counts.lock();
  // The wait releases the handle's lock so the setter's `with` can take it, and rechecks `a` under
  // the lock, so a notify sent before the wait still ends it.
  cv.wait(c.unique_lock(), [&] { return c->a == 1; });
  EXPECT_EQ(c->a, 1);
}

TEST(GuardedTest, AReadOnlyVisitDoesNotWaitForASharedHolder) {
  const Guarded<Counts, std::shared_mutex> counts;
  std::optional held{counts.lock_shared()};
  auto visit = std::async(std::launch::async, [&] { return counts.with([](const Counts& c) { return c.a; }); });
  // An exclusive lock would wait until `held` goes; ten seconds is far
  // beyond what a shared one takes.
  const bool done = visit.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Released before `get`, so an exclusive visit would still finish and the test would fail rather
  // than hang.
  held.reset();
  EXPECT_TRUE(done);
  EXPECT_EQ(visit.get(), 0);
}

}  // namespace
}  // namespace vorn::platform::concurrent
