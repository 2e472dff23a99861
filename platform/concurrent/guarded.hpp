// `Guarded<T, Mutex>`: a state and the one lock that guards it, the state
// reachable only through a handle that holds the lock. g++ has no
// thread-safety analysis, so "guarded by mu_" written beside a member is a
// promise; a `Guarded` member makes it a check: code without a `Locked`
// handle cannot name the state. Private helpers take `State&` (or the
// handle) as proof that the lock is held.
//
// Thread-safe as its mutex is. A handle is never held across `co_await`
// (a `std::mutex` must be unlocked by the thread that locked it).
//
// Example:
//   struct State { std::vector<int> queue; bool closed = false; };
//   Guarded<State> state_;
//   auto s = state_.lock();  // held until `s` goes
//   if (!s->closed) s->queue.push_back(1);
//   cv_.wait(s.unique_lock(), [&] { return s->closed; });
#pragma once

#include <concepts>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vorn::platform::concurrent {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  // The state with its lock held; a view of `T` for as long as it lives.
  template <class View, class Lock>
  class [[nodiscard]] Handle {
   public:
    View* operator->() const { return value_; }
    View& operator*() const { return *value_; }
    // For a condition variable's wait, which unlocks and locks again.
    Lock& unique_lock() { return lock_; }

   private:
    friend class Guarded;
    Handle(View& value, Mutex& mu) : value_(&value), lock_(mu) {}
    View* value_;
    Lock lock_;
  };
  using Locked = Handle<T, std::unique_lock<Mutex>>;
  using SharedLocked = Handle<const T, std::shared_lock<Mutex>>;

  // constexpr, so that a global one can be `constinit` (no order of
  // initialisation between files to get wrong).
  template <class... Args>
  constexpr explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Exclusive access.
  Locked lock() { return Locked(value_, mu_); }
  // Shared, read-only access, for a mutex that has a shared mode.
  SharedLocked lock_shared() const
    requires requires(Mutex& m) { m.lock_shared(); }
  {
    return SharedLocked(value_, mu_);
  }
  // `f(state)` with the lock held; its result.
  template <class F>
  decltype(auto) with(F&& f) {
    auto held = lock();
    return std::forward<F>(f)(*held);
  }
  // Read-only: shared when the mutex has a shared mode, so readers never
  // wait for one another.
  template <class F>
  decltype(auto) with(F&& f) const {
    if constexpr (requires(Mutex& m) { m.lock_shared(); }) {
      std::shared_lock held(mu_);
      return std::forward<F>(f)(value_);
    } else {
      std::unique_lock held(mu_);
      return std::forward<F>(f)(value_);
    }
  }

 private:
  mutable Mutex mu_;
  T value_;
};

}  // namespace vorn::platform::concurrent
