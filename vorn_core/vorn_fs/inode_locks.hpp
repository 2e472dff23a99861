// `InodeLocks`: one task mutex per inode number, made on first use and
// dropped when its last user lets go; the path layer serialises the writes
// to one file with it (resolve the size, write there, sync). Which may be
// waited for while others are held: the lock order, vorn_ll/layer_state.hpp.
// Thread-safe; the table must outlive its guards. A guard may be held across awaits (it
// is an `AsyncMutex` guard); the table's own shard locks never are.
//
// Example:
//   auto guard = co_await locks.lock(ino);
//   ... read the size, write at it, sync ...   // no other holder of `ino`
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/base/keyed_hash.hpp"
#include "platform/concurrent/sharded_map.hpp"
#include "platform/rt/async_mutex.hpp"

namespace vorn::core {

class InodeLocks {
 public:
  // Unlocks, then forgets the number's mutex when nobody else holds or
  // waits for it.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

    // The number it locks.
    std::uint64_t addr() const { return addr_; }

   private:
    friend class InodeLocks;
    Guard(InodeLocks* table, std::uint64_t addr, std::shared_ptr<platform::rt::AsyncMutex> mutex,
          platform::rt::AsyncMutexGuard held)
        : table_(table), addr_(addr), mutex_(std::move(mutex)), held_(std::move(held)) {}

    InodeLocks* table_;
    std::uint64_t addr_;
    std::shared_ptr<platform::rt::AsyncMutex> mutex_;  // null once moved from
    platform::rt::AsyncMutexGuard held_;
  };

  // Waits (FIFO) until no other guard of `addr` is held.
  [[nodiscard]] boost::asio::awaitable<Guard> lock(std::uint64_t addr);
  // The guard when nobody holds or waits for `addr`; none otherwise.
  [[nodiscard]] std::optional<Guard> try_lock(std::uint64_t addr);

  // Numbers with a mutex now (held or waited for).
  std::size_t size() const { return mutexes_.size(); }

 private:
  platform::concurrent::ShardedMap<std::uint64_t, std::shared_ptr<platform::rt::AsyncMutex>, KeyedHash> mutexes_;
};

}  // namespace vorn::core
