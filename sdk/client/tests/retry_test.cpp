/*
 * Exercises the retry machinery without real waiting: RetryState's delays are checked against a
 * fake environment whose clock moves only when a test or the fake sleep advances it, and whose
 * random draw is fixed. Table tests then pin which gRPC statuses and REST errors count as
 * transient, and how durations and RetryConfig print. The RetryLoop fixture installs a trace
 * capture and clears it before each test. retry_grpc_call and retry_rest_call are then driven by
 * scripted attempts, and the tests count attempts, the returned result and the warnings logged at
 * kRetryTarget.
 */
#include "sdk/client/retry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/trace/capture_layer.hpp"
#include "sdk/client/internal/duration_debug.hpp"
#include "platform/rt/tests/run.hpp"

namespace vorn::sdk {
namespace {

using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
using platform::rt::testing::run_awaitable;

// A clock that moves only when told, a fixed random draw, and a sleep that
// advances the clock instead of waiting.
struct FakeEnv {
  // The state sits behind a shared_ptr so the test and every lambda returned by env() read and
  // move the same clock. Starting the clock an hour in leaves room for the test that moves it back
  // an hour.
  struct Shared {
    Clock::time_point now{std::chrono::hours(1)};
    std::uint64_t random = 1ull << 63;  // r = 0.5
    std::vector<nanoseconds> slept;
    bool cancel_sleep = false;
  };
  std::shared_ptr<Shared> s = std::make_shared<Shared>();

  // Each lambda captures its own copy of the shared_ptr, so a RetryEnv keeps the shared state
  // alive on its own.
  RetryEnv env() const {
    auto sh = s;
    return RetryEnv{
        [sh] { return sh->now; },
        [sh] { return sh->random; },
        [sh](nanoseconds d) -> boost::asio::awaitable<bool> {
          sh->slept.push_back(d);
          sh->now += d;
          // True reports a completed sleep; setting cancel_sleep makes every sleep report
          // cancellation, which ends the retry loop.
          co_return !sh->cancel_sleep;
        },
    };
  }
};

// With the default 100 ms interval and randomization factor 0.25, the first delay falls between 75
// ms and 125 ms. The three draws pin the low end, the middle and the top of that range.
TEST(RetryState, FirstDelayIsDrawnAroundTheInitialInterval) {
  struct Case {
    const char* name;
    std::uint64_t random;
    nanoseconds expected;
  };
  const Case cases[] = {
      {"r = 0 gives 75%", 0, nanoseconds(75'000'000)},
      {"r = 0.5 gives the interval itself", 1ull << 63, nanoseconds(100'000'000)},
      {"largest r gives one nanosecond above 125%", ~0ull, nanoseconds(125'000'001)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv fake;
    fake.s->random = c.random;
    RetryState state(RetryConfig{}, fake.env());
    EXPECT_EQ(state.next_delay(), c.expected);
    // After the first draw the interval has already grown by the default multiplier of 2, from 100
    // ms to 200 ms.
    EXPECT_EQ(state.current_interval(), nanoseconds(200'000'000));
  }
}

// The clock advances by each delay, as for attempts that fail at once.
std::vector<nanoseconds> delays_until_give_up(FakeEnv& fake, const RetryConfig& config, int limit = 100) {
  RetryState state(config, fake.env());
  std::vector<nanoseconds> out;
  // The limit stops the loop if a config never gives up.
  for (int i = 0; i < limit; ++i) {
    auto d = state.next_delay();
    if (!d) break;
    out.push_back(*d);
    // Nothing else moves the clock here, so it advances by exactly the delay, like an attempt that
    // took no time.
    fake.s->now += *d;
  }
  return out;
}

TEST(RetryState, IntervalsDoubleUpToTheCapAndTheBudgetEndsThem) {
  using namespace std::chrono_literals;
  FakeEnv mid;
  // With r = 0.5 each delay equals its interval. After 6400 ms the next interval would be 12.8 s,
  // which is capped to the 10 s maximum.
  EXPECT_EQ(delays_until_give_up(mid, RetryConfig{}),
            (std::vector<nanoseconds>{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 10s}))
      << "22.7 s spent; another 10 s would end past 30 s";

  FakeEnv low;
  low.s->random = 0;
  // With r = 0 each delay is 75% of its interval, so the sum grows more slowly and one more delay
  // fits in the 30 s budget: 7500 ms is 75% of the capped 10 s.
  EXPECT_EQ(delays_until_give_up(low, RetryConfig{}),
            (std::vector<nanoseconds>{75ms, 150ms, 300ms, 600ms, 1200ms, 2400ms, 4800ms, 7500ms, 7500ms}))
      << "the ninth delay ends at 24.525 s, a tenth would pass 30 s";
}

TEST(RetryState, GivesUpOnceTheBudgetIsSpentButNotBefore) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    nanoseconds elapsed;
    std::optional<nanoseconds> expected;
  };
  // The budget check counts the delay itself: 29.95 s + 100 ms is past 30 s, while 29.9 s + 100 ms
  // lands exactly on 30 s and is still allowed.
  const Case cases[] = {
      {"budget spent by one nanosecond", 30s + 1ns, std::nullopt},
      {"delay would end past the budget", 29'950ms, std::nullopt},
      {"delay ends exactly at the budget", 29'900ms, 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv fake;
    RetryState state(RetryConfig{}, fake.env());
    fake.s->now += c.elapsed;
    EXPECT_EQ(state.next_delay(), c.expected);
  }
}

TEST(RetryState, ClockReadingBeforeTheStartCountsAsNoTimeSpent) {
  FakeEnv fake;
  RetryState state(RetryConfig{}, fake.env());
  // Moving the clock back to before the state's start would make the elapsed time negative; it
  // counts as zero, so the full first delay is returned.
  fake.s->now -= std::chrono::hours(1);
  EXPECT_EQ(state.next_delay(), nanoseconds(100'000'000));
}

TEST(RetryState, WithoutBudgetRetriesForeverAroundMaxInterval) {
  using namespace std::chrono_literals;
  FakeEnv fake;
  RetryConfig config;
  config.max_elapsed_time.reset();
  RetryState state(config, fake.env());
  // With no budget, every one of the 1000 calls must return a delay. With r = 0.5 none exceeds the
  // 10 s cap.
  for (int i = 0; i < 1000; ++i) {
    auto d = state.next_delay();
    ASSERT_TRUE(d.has_value()) << "call " << i;
    EXPECT_LE(*d, 10s);
    fake.s->now += *d;
  }
  EXPECT_EQ(state.current_interval(), 10s);
  // Once capped, the interval stays at 10 s, and the draw at r = 0.5 returns it unchanged.
  EXPECT_EQ(state.next_delay(), 10s);
}

// 10 s / 3 is about 3.33 s. The first interval, 3 s, is below that and grows to 9 s. 9 s is above
// it, so the interval goes straight to the 10 s cap instead of 27 s. A randomization factor of 0
// keeps the delays equal to the intervals.
TEST(RetryState, GrowthJumpsToTheCapOnceTheIntervalReachesMaxOverMultiplier) {
  using namespace std::chrono_literals;
  FakeEnv fake;
  RetryConfig config;
  config.initial_interval = 3s;
  config.multiplier = 3.0;
  config.randomization_factor = 0.0;
  config.max_elapsed_time.reset();
  RetryState state(config, fake.env());
  std::vector<nanoseconds> intervals;
  for (int i = 0; i < 3; ++i) {
    (void)state.next_delay();
    // current_interval is read after each draw, so it is the interval the next draw would start
    // from.
    intervals.push_back(state.current_interval());
  }
  EXPECT_EQ(intervals, (std::vector<nanoseconds>{9s, 10s, 10s}));
}

TEST(DurationDebug, UsesTheLargestWholeUnitAndAnExactFraction) {
  using namespace std::chrono_literals;
  // The fraction is written out exactly, not rounded, and no unit larger than seconds is used: 90
  // s stays "90s".
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0ns"},          {1ns, "1ns"},         {999ns, "999ns"},           {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"}, {100ms, "100ms"},  {123'456'789ns, "123.456789ms"}, {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"}, {10s, "10s"},    {90s, "90s"},
  };
  for (const auto& [d, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(duration_debug_text(d), text);
  }
}

TEST(RetryConfig, DebugTextListsFieldsInDeclarationOrder) {
  // The multiplier prints with at least one decimal place, and the optional budget prints as
  // Some(...) or None.
  EXPECT_EQ(platform::debug::debug_text(RetryConfig{}),
            "RetryConfig { initial_interval: 100ms, max_interval: 10s, multiplier: 2.0, "
            "max_elapsed_time: Some(30s), randomization_factor: 0.25 }");
  RetryConfig unbounded;
  unbounded.max_elapsed_time.reset();
  unbounded.multiplier = 1.5;
  EXPECT_EQ(platform::debug::debug_text(unbounded),
            "RetryConfig { initial_interval: 100ms, max_interval: 10s, multiplier: 1.5, "
            "max_elapsed_time: None, randomization_factor: 0.25 }");
}

TEST(Transient, GrpcCodesTable) {
  using C = Status::Code;
  // Only four of the 17 codes are transient: DeadlineExceeded, ResourceExhausted, Internal and
  // Unavailable. Cancelled and Aborted are final.
  const std::pair<C, bool> cases[] = {
      {C::Ok, false},           {C::Cancelled, false},          {C::Unknown, false},
      {C::InvalidArgument, false}, {C::DeadlineExceeded, true}, {C::NotFound, false},
      {C::AlreadyExists, false}, {C::PermissionDenied, false},  {C::ResourceExhausted, true},
      {C::FailedPrecondition, false}, {C::Aborted, false},      {C::OutOfRange, false},
      {C::Unimplemented, false}, {C::Internal, true},           {C::Unavailable, true},
      {C::DataLoss, false},      {C::Unauthenticated, false},
  };
  for (const auto& [code, transient] : cases) {
    SCOPED_TRACE(code_name(code));
    EXPECT_EQ(is_transient_status(Status(code)), transient);
  }
}

TEST(Transient, RestErrorsTable) {
  using K = RestClientError::Kind;
  // Only 429, 502, 503 and 504 are transient, whether they arrive as a client or server error or
  // as an unexpected response carrying that status. 408, 500 and 505 are final, as is an
  // unexpected response with no status. Client errors are transient only for the Connect and
  // Timeout kinds.
  const std::pair<RestError, bool> cases[] = {
      {RestError::ClientError{429, ""}, true},
      {RestError::ClientError{404, "{}"}, false},
      {RestError::ClientError{408, ""}, false},
      {RestError::ServerError{500, ""}, false},
      {RestError::ServerError{502, ""}, true},
      {RestError::ServerError{503, ""}, true},
      {RestError::ServerError{504, ""}, true},
      {RestError::ServerError{505, ""}, false},
      {RestError::UnexpectedResponse{}, false},
      {RestError::UnexpectedResponse{418}, false},
      {RestError::UnexpectedResponse{429}, true},
      {RestError::UnexpectedResponse{502}, true},
      {RestError::UnexpectedResponse{503}, true},
      {RestError::UnexpectedResponse{504}, true},
      {RestClientError("error sending request", {"connection refused"}, K::Connect), true},
      {RestClientError("error sending request", {"operation timed out"}, K::Timeout), true},
      {RestClientError("limit must be at most 100", {}, K::Other), false},
      {RestClientError("JSON deserialization error at path '.': eof", {}, K::Other), false},
  };
  for (const auto& [error, transient] : cases) {
    SCOPED_TRACE(platform::debug::debug_text(error));
    EXPECT_EQ(is_transient_rest_error(error), transient);
  }
}

class RetryLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capture is cleared so that events from earlier tests in the process do not count toward
    // this test's warnings.
    capture_ = platform::trace::install_test_capture();
    ASSERT_NE(capture_, nullptr);
    capture_->clear();
  }
  std::vector<platform::trace::CapturedEvent> warnings() const { return capture_->events_for(kRetryTarget); }

  std::shared_ptr<platform::trace::CaptureLayer> capture_;
  FakeEnv fake_;
};

// An attempt that answers from a script and counts its runs.
struct ScriptedGrpc {
  // The script and the counter are behind shared_ptrs, so every copy of this functor shares them
  // with the test.
  std::shared_ptr<std::vector<Result<int, Status>>> script;
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  boost::asio::awaitable<Result<int, Status>> operator()() {
    const std::size_t i = static_cast<std::size_t>((*calls)++);
    // Calls past the end of the script repeat its last entry.
    co_return (*script)[std::min(i, script->size() - 1)];
  }
};

TEST_F(RetryLoop, TransientFailuresAreRetriedWithOneWarningEach) {
  ScriptedGrpc attempt{std::make_shared<std::vector<Result<int, Status>>>(std::vector<Result<int, Status>>{
      Err(Status(Status::Code::Unavailable, "a")), Err(Status(Status::Code::Unavailable, "b")), 7})};
  auto result = run_awaitable(retry_grpc_call(RetryConfig{}, attempt, fake_.env()));
  EXPECT_EQ(result, 7);
  EXPECT_EQ(*attempt.calls, 3);
  auto ws = warnings();
  ASSERT_EQ(ws.size(), 2u);
  const char* delays[] = {"100ms", "200ms"};
  for (std::size_t i = 0; i < ws.size(); ++i) {
    EXPECT_EQ(ws[i].level, platform::trace::Level::Warn);
    EXPECT_EQ(ws[i].message, "retrying gRPC call after transient error");
    using platform::trace::DebugValue;
    using platform::trace::DisplayValue;
    using platform::trace::Field;
    EXPECT_EQ(ws[i].fields,
              (std::vector<Field>{Field{"grpc_code", DisplayValue{"The service is currently unavailable"}},
                                  Field{"retry_after", DebugValue{delays[i]}}}));
  }
}

TEST_F(RetryLoop, FinalStatusesAreReturnedAfterOneAttempt) {
  using C = Status::Code;
  for (C code : {C::NotFound, C::Unauthenticated, C::Unknown, C::Aborted}) {
    SCOPED_TRACE(code_name(code));
    capture_->clear();
    ScriptedGrpc attempt{std::make_shared<std::vector<Result<int, Status>>>(
        std::vector<Result<int, Status>>{Err(Status(code, "no")), 1})};
    auto result = run_awaitable(retry_grpc_call(RetryConfig{}, attempt, fake_.env()));
    EXPECT_EQ(result, Err(Status(code, "no")));
    EXPECT_EQ(*attempt.calls, 1);
    EXPECT_TRUE(warnings().empty());
  }
}

TEST_F(RetryLoop, GivingUpReturnsTheLastStatusUnchanged) {
  // Each attempt fails at once with its own message; the loop sleeps on the fake clock.
  auto calls = std::make_shared<int>(0);
  auto attempt = [calls]() -> boost::asio::awaitable<Result<int, Status>> {
    ++*calls;
    // Each failure carries its attempt number, so the returned status shows which attempt it came
    // from.
    co_return Err(Status(Status::Code::DeadlineExceeded, "attempt " + std::to_string(*calls)));
  };
  auto result = run_awaitable(retry_grpc_call(RetryConfig{}, attempt, fake_.env()));
  // The fake sleep advances the clock, so the budget runs out after the same eight delays as in
  // the interval test above, one warning each.
  EXPECT_EQ(*calls, 9) << "eight retries with r = 0.5";
  EXPECT_EQ(result, Err(Status(Status::Code::DeadlineExceeded, "attempt 9")));
  EXPECT_EQ(warnings().size(), 8u);
}

TEST_F(RetryLoop, CancelledSleepEndsTheLoopWithTheLastFailure) {
  fake_.s->cancel_sleep = true;
  ScriptedGrpc attempt{std::make_shared<std::vector<Result<int, Status>>>(
      std::vector<Result<int, Status>>{Err(Status(Status::Code::Internal, "x")), 1})};
  // The first sleep reports cancellation, so the loop returns the Internal failure it was about to
  // retry and never reaches the scripted 1.
  auto result = run_awaitable(retry_grpc_call(RetryConfig{}, attempt, fake_.env()));
  EXPECT_EQ(result, Err(Status(Status::Code::Internal, "x")));
  EXPECT_EQ(*attempt.calls, 1);
}

TEST_F(RetryLoop, RestLoopRetriesGatewayFailuresAndStopsAtFinalOnes) {
  auto script = std::make_shared<std::vector<Result<int, RestError>>>(std::vector<Result<int, RestError>>{
      Err(RestError(RestError::ServerError{503, "busy"})), Err(RestError(RestError::UnexpectedResponse{})), 5});
  auto calls = std::make_shared<int>(0);
  auto attempt = [script, calls]() -> boost::asio::awaitable<Result<int, RestError>> {
    co_return (*script)[static_cast<std::size_t>((*calls)++)];
  };
  auto result = run_awaitable(retry_rest_call(RetryConfig{}, attempt, fake_.env()));
  EXPECT_EQ(result, Err(RestError(RestError::UnexpectedResponse{})));
  EXPECT_EQ(*calls, 2);
  auto ws = warnings();
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].message, "retrying REST call after transient error");
  using platform::trace::DebugValue;
  using platform::trace::Field;
  // REST warnings record the whole error in its debug form, not a code name.
  EXPECT_EQ(ws[0].fields, (std::vector<Field>{Field{"error", DebugValue{"ServerError { status: 503, body: \"busy\" }"}},
                                              Field{"retry_after", DebugValue{"100ms"}}}));
}

TEST_F(RetryLoop, SystemSleepWaitsOnTheExecutorAndReportsCompletion) {
  auto env = RetryEnv::system();
  // The system environment really waits on the executor; true means the sleep completed and was
  // not cancelled.
  EXPECT_TRUE(run_awaitable(env.sleep(std::chrono::milliseconds(1))));
}

}  // namespace
}  // namespace vorn::sdk
