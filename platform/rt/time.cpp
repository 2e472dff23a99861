/*
 * Sleeps wait on an asio steady_timer bound to the awaiting coroutine's executor; an Interval's
 * deadline moves by whole periods, so late ticks are skipped.
 */
#include "platform/rt/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::platform::rt {

namespace asio = boost::asio;

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep(Clock::duration d) { co_await sleep_until(Clock::now() + d); }

asio::awaitable<void> Interval::tick() {
  if (Clock::now() < next_) co_await sleep_until(next_);
  next_ += period_;
  const Clock::time_point now = Clock::now();
  // Example: period 10ms, next_ 100 after the add, now 135: (135 - 100) / 10 = 3, plus 1 is 4, so
  // next_ becomes 140, the first due time after now.
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
}

}  // namespace vorn::platform::rt
