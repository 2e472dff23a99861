/*
 * Starts and runs the periodic sweeper task of a WriteWal. `start` spawns `run` at most once per
 * bucket on the given runtime, inside a trace context made from the store's span or forked from
 * the current one. `run` then loops on an interval and sweeps the store only while a weak
 * reference to it can still be locked.
 */
#include "vorn_core/storage/leaky_bucket.hpp"

#include "platform/rt/time.hpp"
#include "platform/trace/context.hpp"
#include "platform/trace/event.hpp"
#include "vorn_core/storage/write_wal.hpp"

namespace vorn::core {

namespace asio = boost::asio;

void LeakyBucket::start(const std::shared_ptr<WriteWal>& wal, platform::rt::Runtime& runtime) {
  std::weak_ptr<WriteWal> weak = wal;
  const auto period = wal->config().sweep_interval;
  LeakyBucket& bucket = wal->bucket();
  // The guard stays held through both the check and the emplace, so two racing calls spawn only
  // one task.
  auto task = bucket.task_.lock();
  if (*task) {
    platform::trace::event(platform::trace::Level::Warn, "vorn_core::leaky_bucket",
                           "LeakyBucket::start called twice; ignoring");
    return;
  }
  const platform::trace::Span& span = wal->config().log_span;
  auto ctx = span ? platform::trace::new_context(span) : platform::trace::fork_context();
  task->emplace(runtime.spawn(run(period, std::move(weak)), std::move(ctx)));
}

bool LeakyBucket::started() const {
  return task_.with([](const auto& task) { return task.has_value(); });
}

asio::awaitable<void> LeakyBucket::run(std::chrono::milliseconds period, std::weak_ptr<WriteWal> wal) {
  // The first tick is due at once; ticks missed during a long sweep are skipped.
  auto ticks = platform::rt::interval(period);
  while (true) {
    co_await ticks.tick();  // an aborted task stops here
    // The strong reference lasts only for this sweep and is dropped before the next tick, so the
    // store can be destroyed between ticks.
    std::shared_ptr<WriteWal> store = wal.lock();
    if (!store) co_return;
    co_await store->sweep();
  }
}

}  // namespace vorn::core
