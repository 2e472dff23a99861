#include "vorn_core/leaky_bucket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/trace/event.hpp"
#include "vorn_core/write_wal.hpp"

namespace vorn::core {

namespace asio = boost::asio;

void LeakyBucket::start(const std::shared_ptr<WriteWal>& wal, platform::rt::Runtime& runtime) {
  std::weak_ptr<WriteWal> weak = wal;
  const auto period = wal->config().sweep_interval;
  LeakyBucket& bucket = wal->bucket();
  std::lock_guard lock(bucket.mu_);
  if (bucket.task_) {
    platform::trace::event(platform::trace::Level::Warn, "vorn_core::leaky_bucket",
                           "LeakyBucket::start called twice; ignoring");
    return;
  }
  bucket.task_.emplace(runtime.spawn(run(period, std::move(weak))));
}

bool LeakyBucket::started() const {
  std::lock_guard lock(mu_);
  return task_.has_value();
}

asio::awaitable<void> LeakyBucket::run(std::chrono::milliseconds period, std::weak_ptr<WriteWal> wal) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto first = std::chrono::steady_clock::now();
  auto due = first;  // the first tick is due at once
  while (true) {
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: the task was aborted
    {
      std::shared_ptr<WriteWal> store = wal.lock();
      if (!store) co_return;
      co_await store->sweep();
    }
    // Skip missed ticks: the next tick is the next multiple of the period
    // after now, counted from the first tick.
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed_periods = (now - first) / period;
    due = first + (elapsed_periods + 1) * period;
  }
}

}  // namespace vorn::core
