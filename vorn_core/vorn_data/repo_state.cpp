/*
 * Wraps a repository's head in a shared async reader-writer lock and hands it out through guards.
 * HeadLock is created only as a shared_ptr, and its read, upgradable and write calls (waiting or
 * try_) each return a guard that keeps the lock alive and points at its head. head_read,
 * head_upgradable and head_write first try to take the lock at once. Failing that, they wait,
 * bounded by the backend's call end when it has one. A wait that outlasts that end becomes the
 * DeadlineExceeded error of turn_not_reached.
 */
#include "vorn_core/vorn_data/repo_state.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "platform/rt/time.hpp"
#include "sdk/client/retry.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace rt = platform::rt;
using platform::rt::AsyncRwLockGuard;

void RepoHead::debug_fmt(DebugWriter& w) const {
  w.debug_struct("RepoHead")
      .field("active", active)
      .field("change_id", change_id)
      .field("commit_id", commit_id)
      .finish();
}

// head_ points into the HeadLock that lock_ keeps alive, so the pointer stays valid for as long as
// the guard exists; the same holds for the other two guards.
HeadReadGuard::HeadReadGuard(std::shared_ptr<HeadLock> lock, AsyncRwLockGuard g)
    : lock_(std::move(lock)), guard_(std::move(g)), head_(&lock_->head_) {}

HeadWriteGuard::HeadWriteGuard(std::shared_ptr<HeadLock> lock, AsyncRwLockGuard g)
    : lock_(std::move(lock)), guard_(std::move(g)), head_(&lock_->head_) {}

HeadUpgradableGuard::HeadUpgradableGuard(std::shared_ptr<HeadLock> lock, AsyncRwLockGuard g)
    : lock_(std::move(lock)), guard_(std::move(g)), head_(&lock_->head_) {}

// Built only as a shared_ptr because every acquiring call uses shared_from_this, which needs an
// existing shared owner.
std::shared_ptr<HeadLock> HeadLock::create(RepoHead initial) {
  return std::shared_ptr<HeadLock>(new HeadLock(initial));
}

asio::awaitable<HeadReadGuard> HeadLock::read() {
  // The lock is pinned before the co_await, so it cannot be freed while this waits in its queue.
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

// Returns at once with nullopt when the lock is busy; nothing is queued on it.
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

std::optional<HeadWriteGuard> HeadLock::try_write() {
  auto g = lock_.try_write();
  if (!g) return std::nullopt;
  return HeadWriteGuard(shared_from_this(), std::move(*g));
}

namespace {

// `free` when the head was had at once; else `wait`, within the call.
// Takes its arguments by value: it keeps no reference into its caller.
template <class Guard>
asio::awaitable<Result<Guard, DataError>> within_call(std::optional<Guard> free, asio::awaitable<Guard> wait,
                                                      RepoState state, std::string org, std::string repo) {
  // A free guard is returned as it is, and the lazy wait is dropped without ever being started, so
  // it never queues on the lock.
  if (free) co_return std::move(*free);
  // A backend without a call end means an unbounded wait.
  const std::optional<std::chrono::steady_clock::time_point> end = state.backend->call_end();
  if (!end) co_return co_await std::move(wait);
  // Races the lock wait against a timer set to the deadline; whichever finishes first decides.
  auto got = co_await rt::timeout(rt::sleep_until(*end), std::move(wait));
  if (got) co_return std::move(*got);
  co_return Err(turn_not_reached(org, repo));
}

}  // namespace

// Context "wait_for_turn" names the repository as "org/repo", and the message begins with
// kCallSpent.
DataError turn_not_reached(const std::string& org, const std::string& repo) {
  sdk::Status spent(sdk::Status::Code::DeadlineExceeded,
                    fmt::format("{} the writes ahead of it in this repository ended", sdk::kCallSpent));
  return DataError(BackendError{SdkContext{"wait_for_turn", fmt::format("{}/{}", org, repo)},
                                sdk::SdkError(sdk::VcsError(std::move(spent)))});
}

asio::awaitable<Result<HeadReadGuard, DataError>> head_read(const RepoState& state, const std::string& org,
                                                            const std::string& repo) {
  // try_read runs here, before within_call starts, so a free lock is taken without any suspension;
  // read() only builds the awaitable.
  return within_call(state.head->try_read(), state.head->read(), state, org, repo);
}

asio::awaitable<Result<HeadUpgradableGuard, DataError>> head_upgradable(const RepoState& state, const std::string& org,
                                                                        const std::string& repo) {
  return within_call(state.head->try_upgradable(), state.head->upgradable(), state, org, repo);
}

asio::awaitable<Result<HeadWriteGuard, DataError>> head_write(const RepoState& state, const std::string& org,
                                                              const std::string& repo) {
  return within_call(state.head->try_write(), state.head->write(), state, org, repo);
}

}  // namespace vorn::core
