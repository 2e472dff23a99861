// `Semaphore`: a count of permits handed out in FIFO order. `acquire()`
// waits for one permit and returns a `SemaphorePermit` that gives it back on
// destruction. Thread-safe; waiters resume on their own executor; waits
// honour per-operation cancellation, and a waiter cancelled at the moment it
// is granted hands its permit to the next waiter. Permits and the semaphore
// share one state, so a permit may outlive the Semaphore object. Destroying
// the Semaphore cancels its pending waits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/rt/detail/wait_site.hpp"

namespace vorn::platform::rt {

class SemaphorePermit;

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit (FIFO behind earlier waiters).
  [[nodiscard]] boost::asio::awaitable<SemaphorePermit> acquire();
  // A permit when one is free and nobody waits ahead; None otherwise.
  [[nodiscard]] std::optional<SemaphorePermit> try_acquire();
  // Adds `n` permits (waiters first).
  void add_permits(std::size_t n);
  // Free permits now (racy by nature; for tests and metrics).
  std::size_t available() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// One acquired permit; released on destruction or by `release()`.
class [[nodiscard]] SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept : state_(std::move(other.state_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit() { release(); }
  // Gives the permit back now; later calls do nothing.
  void release();
  // Keeps the permit taken for good (it is not given back).
  void forget() { state_.reset(); }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<Semaphore::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Semaphore::State> state_;
};

}  // namespace vorn::platform::rt
