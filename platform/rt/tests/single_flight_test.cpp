/*
 * Checks that SingleFlight runs one load per key for callers that overlap. Each caller is a task
 * on callers_ that awaits `run(key, load)`, while the load runs on loads_, the runtime the Flights
 * object is built on. A caller gets a Joined, which carries whether it led the load and a pointer
 * to the one value, or else a FlightError. GatedLoad holds its load until released, so a test
 * first waits, through callers() and in_flight(), until every caller has joined, then lets the
 * load finish.
 */
#include "platform/rt/single_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/tests/eventually.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/time.hpp"

namespace vorn::platform::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::testing::eventually;

using Loaded = Result<int, std::string>;
using Flights = SingleFlight<int, Loaded>;
using Joined = Result<Flown<Loaded>, FlightError>;

// A load that counts its runs, waits until released and returns `outcome`.
struct GatedLoad {
  // Shared, so every copy of the load handed to a caller counts into one counter and waits on one
  // gate.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Notify> release = std::make_shared<Notify>();
  Loaded outcome = 7;

  asio::awaitable<Loaded> operator()() const {
    runs->fetch_add(1);
    co_await release->notified();
    co_return outcome;
  }
};

class SingleFlightTest : public ::testing::Test {
 protected:
  // Starts one caller of `key` as its own task on the callers' runtime.
  template <class Load>
  JoinHandle<Joined> call(int key, Load load) {
    // The lambda takes its arguments by value, so the coroutine frame owns key and load instead of
    // referring to call's parameters, which end when call returns.
    auto one = [](Flights* f, int key, Load load) -> asio::awaitable<Joined> {
      co_return co_await f->run(key, std::move(load));
    };
    return callers_.spawn(one(&flights_, key, std::move(load)));
  }
  // Waits (bounded) for a caller's result.
  Joined join(JoinHandle<Joined>& h) {
    // Bounded wait first: a caller that never finishes is aborted and reported, and the join below
    // then ends.
    if (!eventually([&] { return h.is_finished(); })) {
      h.abort();
      ADD_FAILURE() << "caller did not finish";
    }
    auto r = callers_.block_on(h.join());
    if (!r || !*r) {
      ADD_FAILURE() << "the caller's task ended without a result";
      // Err(kAborted) lets the calling test's checks carry on after the failure is recorded.
      return Err(FlightError::kAborted);
    }
    return std::move(**r);
  }

  Runtime callers_{"flight-callers", 4};
  Runtime loads_{"flight-loads", 2};
  // Declared after loads_, so it is built after that runtime and destroyed before it.
  Flights flights_{loads_};
};

TEST_F(SingleFlightTest, ManyCallersShareOneLoadAndOneValue) {
  GatedLoad load;
  std::vector<JoinHandle<Joined>> handles;
  for (int i = 0; i < 40; ++i) handles.push_back(call(1, load));
  // All 40 must have joined before the release: a caller arriving after the flight ended would
  // lead a second load, and runs would then exceed 1.
  ASSERT_TRUE(eventually([&] { return flights_.callers(1) == 40; }));
  load.release->notify_one();

  int led = 0;
  const Loaded* shared = nullptr;
  for (auto& h : handles) {
    Joined r = join(h);
    ASSERT_TRUE(r.has_value());
    led += r->led ? 1 : 0;
    if (shared == nullptr) shared = r->value.get();
    // Pointer equality, not just equal values: the callers share one object.
    EXPECT_EQ(r->value.get(), shared) << "every caller holds the one value";
    EXPECT_EQ(*r->value, Loaded(7));
  }
  EXPECT_EQ(led, 1);
  EXPECT_EQ(load.runs->load(), 1);
}

TEST_F(SingleFlightTest, FailedLoadReachesEveryCallerAndFreesTheKey) {
  GatedLoad failing;
  failing.outcome = Err(std::string("no such repository"));
  auto a = call(2, failing);
  auto b = call(2, failing);
  ASSERT_TRUE(eventually([&] { return flights_.callers(2) == 2; }));
  failing.release->notify_one();
  for (auto* h : {&a, &b}) {
    Joined r = join(*h);
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->value->has_value());
    EXPECT_EQ(r->value->error(), "no such repository");
  }
  EXPECT_FALSE(flights_.in_flight(2));

  // Nothing was kept: the next call loads again.
  GatedLoad ok;
  // Permit stored before the call, so this load finishes as soon as it waits.
  ok.release->notify_one();
  auto c = call(2, ok);
  Joined r = join(c);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->led);
  EXPECT_EQ(*r->value, Loaded(7));
  EXPECT_EQ(ok.runs->load(), 1);
  EXPECT_FALSE(flights_.in_flight(2));
}

TEST_F(SingleFlightTest, CancelledFirstCallerDoesNotCancelTheLoadForTheOthers) {
  GatedLoad load;
  auto first = call(3, load);
  // The first caller's load is running before the second calls, so the first leads.
  ASSERT_TRUE(eventually([&] { return load.runs->load() == 1; }));
  auto second = call(3, load);
  ASSERT_TRUE(eventually([&] { return flights_.callers(3) == 2; }));
  // Aborting the leading caller ends only that caller's task; the load keeps running for the
  // second.
  first.abort();
  auto cancelled = callers_.block_on(first.join());
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_FALSE(cancelled->has_value());
  EXPECT_TRUE(cancelled->error().is_cancelled());
  EXPECT_TRUE(flights_.in_flight(3)) << "the load outlives the caller that started it";

  load.release->notify_one();
  Joined r = join(second);
  ASSERT_TRUE(r.has_value());
  // The aborted first caller led, so the second only followed.
  EXPECT_FALSE(r->led);
  EXPECT_EQ(*r->value, Loaded(7));
  EXPECT_EQ(load.runs->load(), 1);
}

TEST_F(SingleFlightTest, LoadEndingWithoutAValueGivesEveryCallerAborted) {
  struct Cases {
    const char* name;
    bool throws;  // else: the load's runtime goes away under it
  };
  for (const Cases& c : {Cases{"load throws", true}, Cases{"load task aborted", false}}) {
    SCOPED_TRACE(c.name);
    // A runtime per case, held by unique_ptr so the abort case can destroy it while the load
    // waits.
    auto loads = std::make_unique<Runtime>("flight-doomed", 1);
    Flights flights(*loads);
    auto gate = std::make_shared<Notify>();
    auto started = std::make_shared<std::atomic<int>>(0);
    const bool throws = c.throws;
    auto load = [gate, started, throws]() -> asio::awaitable<Loaded> {
      started->fetch_add(1);
      co_await gate->notified();
      if (throws) throw std::runtime_error("boom");
      co_return 1;
    };
    auto one = [](Flights* f, decltype(load) l) -> asio::awaitable<Joined> {
      co_return co_await f->run(4, std::move(l));
    };
    auto a = callers_.spawn(one(&flights, load));
    auto b = callers_.spawn(one(&flights, load));
    // The runtime must outlive every spawn onto it: wait until the load runs.
    ASSERT_TRUE(eventually([&] { return started->load() == 1 && flights.callers(4) == 2; }));
    // Either the load throws, or loads.reset() destroys its runtime and aborts the load task; both
    // must reach each caller as kAborted.
    if (throws)
      gate->notify_one();
    else
      loads.reset();
    for (auto* h : {&a, &b}) {
      Joined r = join(*h);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), FlightError::kAborted);
      EXPECT_EQ(flight_error_text(r.error()), "load ended without a result");
    }
    EXPECT_FALSE(flights.in_flight(4));
  }
}

// The load often holds its owner; a caller that drops the owner after its
// answer must really drop it (here: nothing else holds the token).
TEST_F(SingleFlightTest, LoadIsReleasedBeforeItsCallersAreTold) {
  auto owner = std::make_shared<int>(1);
  auto load = [owner]() -> asio::awaitable<Loaded> {
    co_await sleep(0ms);
    co_return *owner;
  };
  // `watched` points at the test's own `owner`, so use_count counts every holder left when run
  // returns.
  auto one = [](Flights* f, decltype(load) l, std::shared_ptr<int>* watched) -> asio::awaitable<long> {
    auto joined = co_await f->run(7, std::move(l));
    EXPECT_TRUE(joined.has_value());
    co_return watched->use_count();
  };
  // std::move leaves the test's lambda with an empty capture, so the only other holder is the copy
  // the flight runs.
  auto h = callers_.spawn(one(&flights_, std::move(load), &owner));
  ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
  auto seen = callers_.block_on(h.join());
  ASSERT_TRUE(seen.has_value() && seen->has_value());
  EXPECT_EQ(**seen, 1) << "the load still held its capture when the caller was told";
}

TEST_F(SingleFlightTest, KeysFlyIndependently) {
  GatedLoad held;
  // Key 5 stays in flight while key 6 loads and answers.
  auto slow = call(5, held);
  ASSERT_TRUE(eventually([&] { return flights_.in_flight(5); }));
  GatedLoad quick;
  quick.outcome = 6;
  quick.release->notify_one();
  auto other = call(6, quick);
  Joined r = join(other);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r->value, Loaded(6));
  // Key 6's answer neither waited on key 5 nor released it.
  EXPECT_FALSE(slow.is_finished());
  held.release->notify_one();
  EXPECT_TRUE(join(slow).has_value());
}

}  // namespace
}  // namespace vorn::platform::rt
