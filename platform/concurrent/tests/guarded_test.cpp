#include "platform/concurrent/guarded.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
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
        ASSERT_EQ(c->a, c->b);
      }
    });
  }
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
  cv.wait(c.unique_lock(), [&] { return c->a == 1; });
  EXPECT_EQ(c->a, 1);
}

}  // namespace
}  // namespace vorn::platform::concurrent
