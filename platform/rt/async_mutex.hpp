// `AsyncMutex`: mutual exclusion for tasks, held across co_await (unlike a
// std::mutex). `lock()` waits in FIFO order and returns an `AsyncMutexGuard`
// that unlocks on destruction. Built on a one-permit Semaphore, so it has the
// same guarantees: thread-safe, waiters resume on their own executor, waits
// honour cancellation without losing the lock, the guard may outlive the
// mutex object.
//
// Example:
//   auto guard = co_await mutex.lock();
//   co_await write_both_halves();   // nobody else holds `mutex` meanwhile
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "platform/rt/semaphore.hpp"

namespace vorn::platform::rt {

class [[nodiscard]] AsyncMutexGuard {
 public:
  AsyncMutexGuard(AsyncMutexGuard&&) noexcept = default;
  AsyncMutexGuard& operator=(AsyncMutexGuard&&) noexcept = default;
  // Unlocks now; later calls do nothing.
  void unlock() { permit_.release(); }

 private:
  friend class AsyncMutex;
  explicit AsyncMutexGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}
  SemaphorePermit permit_;
};

class AsyncMutex {
 public:
  AsyncMutex() : sem_(1) {}

  [[nodiscard]] boost::asio::awaitable<AsyncMutexGuard> lock();
  // The guard when the mutex is free and nobody waits; None otherwise.
  [[nodiscard]] std::optional<AsyncMutexGuard> try_lock();

 private:
  Semaphore sem_;
};

}  // namespace vorn::platform::rt
