#include "vorn_core/vorn_data/repo_state.hpp"

#include <utility>

namespace vorn::core {

namespace asio = boost::asio;
using platform::rt::AsyncRwLockGuard;

void RepoHead::debug_fmt(DebugWriter& w) const {
  w.debug_struct("RepoHead")
      .field("active", active)
      .field("change_id", change_id)
      .field("commit_id", commit_id)
      .finish();
}

HeadReadGuard::HeadReadGuard(std::shared_ptr<HeadLock> lock, AsyncRwLockGuard g)
    : lock_(std::move(lock)), guard_(std::move(g)), head_(&lock_->head_) {}

HeadWriteGuard::HeadWriteGuard(std::shared_ptr<HeadLock> lock, AsyncRwLockGuard g)
    : lock_(std::move(lock)), guard_(std::move(g)), head_(&lock_->head_) {}

HeadUpgradableGuard::HeadUpgradableGuard(std::shared_ptr<HeadLock> lock, AsyncRwLockGuard g)
    : lock_(std::move(lock)), guard_(std::move(g)), head_(&lock_->head_) {}

std::shared_ptr<HeadLock> HeadLock::create(RepoHead initial) {
  return std::shared_ptr<HeadLock>(new HeadLock(initial));
}

asio::awaitable<HeadReadGuard> HeadLock::read() {
  auto self = shared_from_this();
  AsyncRwLockGuard g = co_await lock_.read();
  co_return HeadReadGuard(std::move(self), std::move(g));
}

asio::awaitable<HeadUpgradableGuard> HeadLock::upgradable() {
  auto self = shared_from_this();
  AsyncRwLockGuard g = co_await lock_.upgradable();
  co_return HeadUpgradableGuard(std::move(self), std::move(g));
}

asio::awaitable<HeadWriteGuard> HeadLock::write() {
  auto self = shared_from_this();
  AsyncRwLockGuard g = co_await lock_.write();
  co_return HeadWriteGuard(std::move(self), std::move(g));
}

std::optional<HeadReadGuard> HeadLock::try_read() {
  auto g = lock_.try_read();
  if (!g) return std::nullopt;
  return HeadReadGuard(shared_from_this(), std::move(*g));
}

std::optional<HeadUpgradableGuard> HeadLock::try_upgradable() {
  auto g = lock_.try_upgradable();
  if (!g) return std::nullopt;
  return HeadUpgradableGuard(shared_from_this(), std::move(*g));
}

}  // namespace vorn::core
