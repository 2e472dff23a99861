/*
 * Checks the retry loop and its schedule against a fake environment. env_on swaps the clock, the
 * random draw and the sleep for ones that move a Timeline and record each pause, so no test waits.
 * A Scripted attempt replays fixed outcomes and counts its runs, and `not_final` makes only the
 * error "final" not worth retrying. Each case compares the result, the number of runs and the
 * recorded pauses. The schedule tests call `interval` directly and through a RetryState's
 * `next_delay` and `pause`.
 */
#include "platform/rt/retry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/rt/tests/run.hpp"

namespace vorn::platform::rt {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::run_awaitable;

// Sleeps that move a clock of the test's own instead of waiting, each one
// recorded; with `cancelled` every sleep reports a cancelled wait.
struct Timeline {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::vector<nanoseconds> slept;
  bool cancelled = false;
};

// The pauses on `t`, each drawn at the middle of its range (r = 0.5).
RetryEnv env_on(std::shared_ptr<Timeline> t) {
  RetryEnv env;
  env.now = [t] { return t->now; };
  // 1 << 63 is half of the 64-bit range, which is where the middle draw comes from.
  env.random64 = [] { return std::uint64_t{1} << 63; };
  env.sleep = [t](nanoseconds d) -> boost::asio::awaitable<bool> {
    t->slept.push_back(d);
    t->now += d;
    // The pause reports false only when the Timeline is marked cancelled; the clock moves either
    // way.
    co_return !t->cancelled;
  };
  return env;
}

using Outcome = Result<int, std::string>;

bool not_final(const std::string& e) { return e != "final"; }

// An attempt that answers from a script (its last entry again and again)
// and counts its runs.
struct Scripted {
  std::shared_ptr<std::vector<Outcome>> script;
  // Shared pointers, so every copy of the attempt counts into one place and reads one script.
  std::shared_ptr<int> runs = std::make_shared<int>(0);
  boost::asio::awaitable<Outcome> operator()() {
    const std::size_t i = static_cast<std::size_t>((*runs)++);
    // Past the end the index clamps: with two entries, run 5 gives i = 4 and min(4, 1) = 1, the
    // last entry.
    co_return (*script)[std::min(i, script->size() - 1)];
  }
};

TEST(Retry, AttemptsEndAtSuccessAFinalErrorTheTriesOrTheBudget) {
  struct Case {
    const char* name;
    RetrySchedule schedule;
    std::vector<Outcome> script;
    int runs;
    Outcome result;
    std::vector<nanoseconds> slept;
  };
  // In the budget case the pauses are 40ms, then 80ms cut by the cap to 50ms, 90ms in all. The
  // next 50ms would make 140ms, past the 100ms budget, so the third failure is returned without a
  // pause.
  const Case cases[] = {
      {"tries end them, without a pause when the first is zero",
       RetrySchedule{.tries = 3},
       {Err(std::string("a")), Err(std::string("b")), Err(std::string("c")), 1},
       3,
       Err(std::string("c")),
       {}},
      {"a final error ends them at once", RetrySchedule{.first = 10ms}, {Err(std::string("final")), 1}, 1,
       Err(std::string("final")), {}},
      {"a success after failures, pauses doubling",
       RetrySchedule{.first = 10ms},
       {Err(std::string("a")), Err(std::string("b")), 7},
       3,
       7,
       {10ms, 20ms}},
      {"the budget ends them before a pause that would pass it",
       RetrySchedule{.first = 40ms, .cap = 50ms, .budget = 100ms},
       {Err(std::string("a"))},
       3,
       Err(std::string("a")),
       {40ms, 50ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<Timeline>();
    Scripted attempt{std::make_shared<std::vector<Outcome>>(c.script)};
    const RetryClassifier<std::string> classifier{&not_final};
    EXPECT_EQ(run_awaitable(retry(c.schedule, classifier, attempt, env_on(t))), c.result);
    EXPECT_EQ(*attempt.runs, c.runs);
    EXPECT_EQ(t->slept, c.slept);
  }
}

std::vector<std::pair<std::string, nanoseconds>>& announced() {
  // A function-local static so the captureless callback can reach it; it outlives each test, hence
  // the clear at the start.
  static std::vector<std::pair<std::string, nanoseconds>> seen;
  return seen;
}

TEST(Retry, EachRetryIsAnnouncedWithItsPauseAndACancelledPauseEndsTheLoop) {
  announced().clear();
  auto t = std::make_shared<Timeline>();
  t->cancelled = true;
  Scripted attempt{std::make_shared<std::vector<Outcome>>(std::vector<Outcome>{Err(std::string("a")), 1})};
  const RetryClassifier<std::string> classifier{
      &not_final, [](const std::string& e, nanoseconds d) { announced().emplace_back(e, d); }};
  EXPECT_EQ(run_awaitable(retry(RetrySchedule{.first = 5ms}, classifier, attempt, env_on(t))),
            Err(std::string("a")));
  EXPECT_EQ(*attempt.runs, 1);
  // The retry is announced with its error and pause before the sleep, even though that sleep is
  // then cancelled.
  EXPECT_EQ(announced(), (std::vector<std::pair<std::string, nanoseconds>>{{"a", 5ms}}));
}

TEST(RetrySchedule, IntervalsGrowUpToTheCap) {
  struct Case {
    const char* name;
    RetrySchedule schedule;
    std::vector<nanoseconds> intervals;  // of pauses 1, 2, ...
  };
  // With first 3s and growth 3: 3s, 9s, then 27s, which the cap cuts to 10s; in the first case 64s
  // is cut to 60s.
  const Case cases[] = {
      {"doubling to a cap it does not hit exactly", RetrySchedule{.first = 1s, .cap = 60s},
       {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {"the cap as soon as growth would reach it", RetrySchedule{.first = 3s, .growth = 3.0, .cap = 10s},
       {3s, 9s, 10s, 10s}},
      {"zero stays zero", RetrySchedule{}, {0ns, 0ns, 0ns}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<nanoseconds> got;
    for (std::uint32_t n = 1; n <= c.intervals.size(); ++n) got.push_back(c.schedule.interval(n));
    EXPECT_EQ(got, c.intervals);
    // The same pauses as a state without randomisation draws.
    RetryState state(c.schedule, env_on(std::make_shared<Timeline>()));
    std::vector<nanoseconds> drawn;
    // -1ns marks a schedule that gave up; it can match no expected pause.
    for (std::size_t i = 0; i < c.intervals.size(); ++i) drawn.push_back(state.next_delay().value_or(-1ns));
    EXPECT_EQ(drawn, c.intervals);
  }
  // A pause number near the top of uint32 must still come out at the cap.
  EXPECT_EQ((RetrySchedule{.first = 1s, .cap = 60s}.interval(4'000'000'000u)), 60s) << "stops growing at the cap";
}

TEST(RetryState, PauseEndsWhenTheScheduleGivesUpOrTheWaitIsCancelled) {
  // Counts successful pauses until one returns false, stopping at 100 so a schedule that never
  // gives up cannot loop for ever.
  auto pauses_until_false = [](RetrySchedule schedule, const std::shared_ptr<Timeline>& t) {
    RetryState state(schedule, env_on(t));
    int pauses = 0;
    while (pauses < 100 && run_awaitable(state.pause())) ++pauses;
    return pauses;
  };
  auto tries = std::make_shared<Timeline>();
  // Four tries leave room for three pauses between them, doubling from 1ms.
  EXPECT_EQ(pauses_until_false(RetrySchedule{.first = 1ms, .tries = 4}, tries), 3);
  EXPECT_EQ(tries->slept, (std::vector<nanoseconds>{1ms, 2ms, 4ms}));

  auto cancelled = std::make_shared<Timeline>();
  cancelled->cancelled = true;
  // The first sleep is still taken and recorded, but its cancelled result ends the loop with no
  // pause counted.
  EXPECT_EQ(pauses_until_false(RetrySchedule{.first = 1ms}, cancelled), 0);
  EXPECT_EQ(cancelled->slept, (std::vector<nanoseconds>{1ms}));
}

}  // namespace
}  // namespace vorn::platform::rt
