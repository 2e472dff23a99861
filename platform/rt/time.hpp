// Timers for tasks: `sleep(d)`, `interval(period)` and `timeout(d, op)`.
// All complete on the awaiting coroutine's executor and honour cancellation
// (an aborted task stops in its sleep). `timeout` runs `op` against a timer
// with `select` and reports expiry as `TimedOut`, never as an exception.
//
// Missed ticks of an Interval are skipped: a tick that comes late completes
// at once, and the next one is due at the first multiple of the period after
// now (no burst of catch-up ticks).
//
// Example:
//   auto tick = interval(std::chrono::milliseconds(500));
//   for (;;) { co_await tick.tick(); sweep(); }        // first tick at once
//   auto r = co_await timeout(std::chrono::seconds(5), fetch());   // Result<T, TimedOut>
//   auto r = co_await timeout(test_clock.sleep(limit), fetch());
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <type_traits>

#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"
#include "platform/rt/select.hpp"

namespace vorn::platform::rt {

using Clock = std::chrono::steady_clock;

// Completes after `d` (at once for d <= 0).
boost::asio::awaitable<void> sleep(Clock::duration d);
// Completes at `deadline`.
boost::asio::awaitable<void> sleep_until(Clock::time_point deadline);

class Interval {
 public:
  // REQUIRES: period > 0.
  explicit Interval(Clock::duration period) : period_(period), next_(Clock::now()) {}

  // Completes at the next due time (the first call at once), skipping the
  // ticks missed while late. REQUIRES: one tick() at a time.
  boost::asio::awaitable<void> tick();

  // When the next tick is due.
  Clock::time_point next_deadline() const { return next_; }
  Clock::duration period() const { return period_; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

inline Interval interval(Clock::duration period) { return Interval(period); }

struct TimedOut {
  bool operator==(const TimedOut&) const = default;
  void display(std::string& out, bool /*alternate*/) const { out += "deadline has elapsed"; }
  void debug_fmt(debug::DebugWriter& w) const { w.write("TimedOut"); }
};

// `op`'s result, or TimedOut when `expiry` (a wait on a clock of the
// caller's own) completes first; op is then cancelled and has ended before
// this returns.
template <class T>
[[nodiscard]] boost::asio::awaitable<Result<T, TimedOut>> timeout(boost::asio::awaitable<void> expiry,
                                                                  boost::asio::awaitable<T> op) {
  auto r = co_await select(std::move(op), std::move(expiry));
  if (r.index() == 1) co_return Err(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return Result<void, TimedOut>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

// `op`'s result, or TimedOut when `d` passes first (op is then cancelled
// and has ended before this returns).
template <class T>
[[nodiscard]] boost::asio::awaitable<Result<T, TimedOut>> timeout(Clock::duration d, boost::asio::awaitable<T> op) {
  return timeout(sleep(d), std::move(op));
}

}  // namespace vorn::platform::rt
