/*
 * Both paths wrap the semaphore's single permit in a guard: lock waits for it, and try_lock
 * returns nothing unless it is free at once.
 */
#include "platform/rt/async_mutex.hpp"

namespace vorn::platform::rt {

boost::asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
  SemaphorePermit permit = co_await sem_.acquire();
  co_return AsyncMutexGuard(std::move(permit));
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
  std::optional<SemaphorePermit> permit = sem_.try_acquire();
  if (!permit) return std::nullopt;
  return AsyncMutexGuard(std::move(*permit));
}

}  // namespace vorn::platform::rt
