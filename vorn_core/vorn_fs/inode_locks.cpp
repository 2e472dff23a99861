#include "vorn_core/vorn_fs/inode_locks.hpp"

#include <utility>

namespace vorn::core {

InodeLocks::Guard::~Guard() {
  if (!mutex_) return;
  held_.unlock();
  mutex_.reset();
  // Copies are taken only under the shard lock, so a count of one (the
  // map's) seen under it means nobody holds or waits for this mutex.
  table_->mutexes_.remove_if(addr_, [](const std::shared_ptr<platform::rt::AsyncMutex>& m) {
    return m.use_count() == 1;
  });
}

boost::asio::awaitable<InodeLocks::Guard> InodeLocks::lock(std::uint64_t addr) {
  std::shared_ptr<platform::rt::AsyncMutex> mutex;
  {
    auto slot = mutexes_.entry(addr);
    mutex = slot.or_insert_with([] { return std::make_shared<platform::rt::AsyncMutex>(); });
  }
  platform::rt::AsyncMutexGuard held = co_await mutex->lock();
  co_return Guard(this, addr, std::move(mutex), std::move(held));
}

std::optional<InodeLocks::Guard> InodeLocks::try_lock(std::uint64_t addr) {
  std::shared_ptr<platform::rt::AsyncMutex> mutex;
  {
    auto slot = mutexes_.entry(addr);
    mutex = slot.or_insert_with([] { return std::make_shared<platform::rt::AsyncMutex>(); });
  }
  std::optional<platform::rt::AsyncMutexGuard> held = mutex->try_lock();
  if (!held) {
    // Not ours: forgotten again when nobody else holds or waits for it.
    mutex.reset();
    mutexes_.remove_if(addr, [](const std::shared_ptr<platform::rt::AsyncMutex>& m) { return m.use_count() == 1; });
    return std::nullopt;
  }
  return Guard(this, addr, std::move(mutex), std::move(*held));
}

}  // namespace vorn::core
