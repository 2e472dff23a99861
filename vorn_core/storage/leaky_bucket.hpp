// `LeakyBucket`: owns the sweeper task of a write-buffer store. The task wakes
// on a fixed tick (`sweep_interval`; missed ticks are skipped, never burst),
// and runs `WriteWal::sweep` while the store is alive; it holds the store only
// weakly between ticks and ends at the first tick that finds it gone.
//
// Lives inside the store it sweeps. `start` is thread-safe; the task handle is
// never awaited or cancelled: dropping the store leaves the task to end alone.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "platform/concurrent/guarded.hpp"
#include "platform/rt/runtime.hpp"

namespace vorn::core {

class WriteWal;

class LeakyBucket {
 public:
  // Starts the sweeper of `wal` on `runtime` (the system's own runtime),
  // inside the store's `log_span` when it has one. A second call logs WARN
  // "LeakyBucket::start called twice; ignoring" and leaves the first task
  // running.
  static void start(const std::shared_ptr<WriteWal>& wal, platform::rt::Runtime& runtime);

  // The task body: sweeps `wal` at every tick until it is gone.
  // REQUIRES: period > 0.
  static boost::asio::awaitable<void> run(std::chrono::milliseconds period, std::weak_ptr<WriteWal> wal);

  bool started() const;

 private:
  platform::concurrent::Guarded<std::optional<platform::rt::JoinHandle<void>>> task_;
};

}  // namespace vorn::core
