#include "platform/rt/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/base/tests/eventually.hpp"

namespace vorn::platform::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;

// Delayed work runs once, on a blocking thread, and never before it is due:
// a time already past runs soon, a future one waits for its time.
TEST(RunBlockingAt, RunsOnceOnTheBlockingPoolNoEarlierThanDue) {
  struct Case {
    const char* name;
    Clock::duration from_now;
  };
  for (const Case& c : {Case{"past", -1s}, Case{"now", 0s}, Case{"future", 20ms}}) {
    SCOPED_TRACE(c.name);
    struct Seen {
      std::atomic<int> runs{0};
      std::atomic<bool> on_pool{false};
      std::atomic<bool> early{false};
    };
    auto seen = std::make_shared<Seen>();
    const Clock::time_point due = Clock::now() + c.from_now;
    run_blocking_at(due, [seen, due] {
      seen->on_pool = detail::on_blocking_thread();
      seen->early = Clock::now() < due;
      seen->runs.fetch_add(1);
    });
    ASSERT_TRUE(eventually([&] { return seen->runs.load() > 0; }));
    EXPECT_TRUE(seen->on_pool.load());
    EXPECT_FALSE(seen->early.load());
    EXPECT_EQ(seen->runs.load(), 1);
  }
}

// Work may schedule more of itself (a wait that re-arms), each step
// running in turn.
TEST(RunBlockingAt, WorkCanRescheduleItself) {
  struct Chain {
    std::atomic<int> steps{0};
    void step(const std::shared_ptr<Chain>& self) {
      if (steps.fetch_add(1) + 1 < 3) run_blocking_at(Clock::now() + 1ms, [self] { self->step(self); });
    }
  };
  auto chain = std::make_shared<Chain>();
  run_blocking_at(Clock::now(), [chain] { chain->step(chain); });
  EXPECT_TRUE(eventually([&] { return chain->steps.load() == 3; }));
}

}  // namespace
}  // namespace vorn::platform::rt
