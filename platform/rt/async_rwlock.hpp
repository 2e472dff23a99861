// `AsyncRwLock`: a read-write lock for tasks, held across co_await. Read
// guards share the lock; a write guard excludes everyone. Waiters queue in
// FIFO order and a queued writer blocks readers that arrive after it, so a
// stream of readers cannot starve a writer; when a writer leaves, the
// readers at the head of the queue enter together. Guards release on
// destruction and may outlive the lock object (shared state).
// Upgradable mode: at most one upgradable guard at a time; it shares the
// lock with readers and excludes writers and other upgradable holders.
// Upgradable waiters have their own FIFO queue, so a long-held upgradable
// guard with others queued behind it never blocks readers; a writer at the
// head of the main queue goes before them. The holder may `upgrade()` to
// exclusive access (waiting for the readers to leave; readers that arrive
// meanwhile wait) and `downgrade()` back without ever losing its slot.
// Thread-safe; waiters resume on their own executor; waits honour
// per-operation cancellation, and a waiter cancelled at the moment it is
// granted releases what it was given (the next waiters enter). Destroying
// the lock cancels its pending waits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace vorn::platform::rt {

class AsyncRwLock;

class [[nodiscard]] AsyncRwLockGuard {
 public:
  enum class Mode : std::uint8_t {
    kRead,
    kWrite,
    kUpgradable,  // shares with readers, excludes writers and upgradables
    kUpgraded,    // an upgradable guard that holds exclusive access now
  };

  AsyncRwLockGuard(AsyncRwLockGuard&& other) noexcept : state_(std::move(other.state_)), mode_(other.mode_) {}
  AsyncRwLockGuard& operator=(AsyncRwLockGuard&& other) noexcept;
  ~AsyncRwLockGuard() { unlock(); }
  // Releases now (an upgraded guard releases everything); later calls do nothing.
  void unlock();
  // Whether the guard holds exclusive access (a write guard or an upgraded one).
  bool is_write() const { return state_ && (mode_ == Mode::kWrite || mode_ == Mode::kUpgraded); }
  bool is_upgradable() const { return state_ && mode_ == Mode::kUpgradable; }
  bool is_upgraded() const { return state_ && mode_ == Mode::kUpgraded; }
  Mode mode() const { return mode_; }

  // Turns an upgradable guard into exclusive access, waiting until every
  // reader has left; readers arriving meanwhile wait. The guard keeps its
  // slot while it waits. Returns false at once, changing nothing, when this
  // is not an upgradable guard. Cancelled: throws operation_aborted and the
  // guard stays upgradable. REQUIRES: the awaiting task holds no read guard
  // of the same lock (it would wait for itself).
  [[nodiscard]] boost::asio::awaitable<bool> upgrade();
  // Gives up exclusive access but keeps the upgradable slot; readers waiting
  // for the upgrade enter. Never waits. Returns false, changing nothing, when
  // the guard is not an upgraded one.
  bool downgrade();

  struct State;

 private:
  friend class AsyncRwLock;
  AsyncRwLockGuard(std::shared_ptr<State> state, Mode mode) : state_(std::move(state)), mode_(mode) {}
  std::shared_ptr<State> state_;
  Mode mode_;
};

using AsyncReadGuard = AsyncRwLockGuard;
using AsyncWriteGuard = AsyncRwLockGuard;

class AsyncRwLock {
 public:
  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Shared access; waits while a writer holds or waits for the lock.
  [[nodiscard]] boost::asio::awaitable<AsyncReadGuard> read();
  // Exclusive access.
  [[nodiscard]] boost::asio::awaitable<AsyncWriteGuard> write();
  // The upgradable slot; waits while another upgradable guard or a writer
  // holds the lock, or a writer heads the queue. Readers do not hold it up.
  [[nodiscard]] boost::asio::awaitable<AsyncRwLockGuard> upgradable();
  // Immediate forms: None when the lock cannot be taken without waiting.
  [[nodiscard]] std::optional<AsyncReadGuard> try_read();
  [[nodiscard]] std::optional<AsyncWriteGuard> try_write();
  [[nodiscard]] std::optional<AsyncRwLockGuard> try_upgradable();

 private:
  std::shared_ptr<AsyncRwLockGuard::State> state_;
};

}  // namespace vorn::platform::rt
