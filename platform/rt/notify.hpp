// `Notify`: wakes one waiting task, or stores a single permit for the next
// waiter when nobody waits (N notifications before a wait give one wake).
// Thread-safe; usable from coroutines on any executor; a woken waiter resumes
// on its own executor. Waits honour per-operation cancellation, and a waiter
// cancelled at the moment it is woken hands its permit on (nothing is lost).
// Destroying a Notify cancels its pending waits.
//
// Example:
//   Notify changed;
//   changed.notify_one();           // from any thread
//   co_await changed.notified();    // returns at once: a permit was stored
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <variant>

#include "platform/rt/detail/wait_site.hpp"

namespace vorn::platform::rt {

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the oldest waiter; with none, stores the permit (at most one).
  void notify_one();
  // Wakes every current waiter; stores no permit.
  void notify_waiters();

  // Completes once a notification reaches this waiter (at once when a
  // permit is stored, consuming it).
  boost::asio::awaitable<void> notified();

 private:
  struct State {
    std::mutex mu;
    bool permit = false;  // guarded by mu
    detail::WaitSite<std::monostate> waiters{mu};
  };
  std::shared_ptr<State> state_;
};

}  // namespace vorn::platform::rt
