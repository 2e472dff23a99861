// `AsyncRwLock`: a read-write lock for tasks, held across co_await. Read
// guards share the lock; a write guard excludes everyone. Waiters queue in
// FIFO order and a queued writer blocks readers that arrive after it, so a
// stream of readers cannot starve a writer; when a writer leaves, the
// readers at the head of the queue enter together. Guards release on
// destruction and may outlive the lock object (shared state).
// Thread-safe; waiters resume on their own executor; waits honour
// per-operation cancellation, and a waiter cancelled at the moment it is
// granted releases what it was given (the next waiters enter). Destroying
// the lock cancels its pending waits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace vorn::platform::rt {

class AsyncRwLock;

class [[nodiscard]] AsyncRwLockGuard {
 public:
  AsyncRwLockGuard(AsyncRwLockGuard&& other) noexcept
      : state_(std::move(other.state_)), write_(other.write_) {}
  AsyncRwLockGuard& operator=(AsyncRwLockGuard&& other) noexcept;
  ~AsyncRwLockGuard() { unlock(); }
  // Releases now; later calls do nothing.
  void unlock();
  bool is_write() const { return write_; }

  struct State;

 private:
  friend class AsyncRwLock;
  AsyncRwLockGuard(std::shared_ptr<State> state, bool write) : state_(std::move(state)), write_(write) {}
  std::shared_ptr<State> state_;
  bool write_;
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
  // Immediate forms: None when the lock cannot be taken without waiting.
  [[nodiscard]] std::optional<AsyncReadGuard> try_read();
  [[nodiscard]] std::optional<AsyncWriteGuard> try_write();

 private:
  std::shared_ptr<AsyncRwLockGuard::State> state_;
};

}  // namespace vorn::platform::rt
