// `SweepBackoff`: the sweeper's memory of failed uploads, so that a service
// that keeps refusing is not asked again at every tick. After a transient
// failure a buffer waits before its next sweep, twice as long after each
// further failure (from `first` up to `max`); after a final failure (a
// refusal that will not change by asking again) it is left alone until it
// changes. An entry counts only for the buffer that failed (its identity and
// generation): the next write, or a sync that stores it, starts afresh.
//
// The waits are the retry schedule's intervals (platform/rt/retry.hpp).
// Owned by the write-buffer store, used by its one sweeper task; thread-safe
// (one internal mutex, never held across anything but the map update).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/concurrent/guarded.hpp"
#include "platform/rt/retry.hpp"
#include "vorn_core/errors/wal_error.hpp"

namespace vorn::core {

class SweepBackoff {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // One buffer as the sweep saw it.
  struct Buffer {
    std::uint64_t ino = 0;
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
  };

  // What a failure decided: when to try again (none: not until the buffer
  // changes), and how many failures in a row this buffer has had.
  struct Decision {
    std::optional<std::chrono::milliseconds> retry_after;
    std::uint32_t failures = 0;
  };

  explicit SweepBackoff(std::chrono::milliseconds first = std::chrono::seconds(1),
                        std::chrono::milliseconds max = std::chrono::seconds(60))
      : schedule_{.first = std::min(first, max), .cap = max} {}

  // Whether the sweeper may upload `b` at `now`.
  [[nodiscard]] bool ready(const Buffer& b, Instant now);
  // Records a failed upload of `b` that ended at `now`.
  Decision failed(const Buffer& b, Instant now, bool retryable);
  // Forgets the inode (its upload succeeded).
  void succeeded(std::uint64_t ino);
  // Forgets every inode not in `dirty` (stored by a sync, or removed).
  // REQUIRES: `dirty` sorted ascending.
  void keep_only(const std::vector<std::uint64_t>& dirty);

 private:
  struct Entry {
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
    std::uint32_t failures = 0;
    std::optional<Instant> retry_at;  // none: parked until the buffer changes
  };

  using Entries = std::unordered_map<std::uint64_t, Entry>;

  const platform::rt::RetrySchedule schedule_;
  platform::concurrent::Guarded<Entries> entries_;
};

// Whether a failed upload may succeed when simply tried again later: the
// service's transient statuses and REST failures, and a write refused
// because the change moved on (the client's counter is current after it).
// Faults, refusals (permission, not found, invalid) and local errors are
// final.
[[nodiscard]] bool sweeper_retryable(const WalError& error);

}  // namespace vorn::core
