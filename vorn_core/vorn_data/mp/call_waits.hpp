// `CallWaits`: the waits for the session server that a call puts off until
// it has let go of what it holds. A session edit commits to the document at
// once; waiting for the server while holding the repository's write slot
// (and the path layer's locks) made every later write wait behind it, so
// writes queued on a silent link settled past their limits and reached the
// document out of the order they were made in. A call that opens a
// `CallWaits` gets its edits noted instead, and waits for them once it holds
// nothing (`settle`). A call that opened none (a background task, an
// operation that does not settle its waits) waits in each edit, as before.
//
// Thread-safe: the edits of one call may be noted from its forked loads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/trace/context.hpp"

namespace vorn::core::mp {

class CallWaits {
 public:
  // One put-off wait: true once the server holds the edit, false when it
  // did not within the edit's call's limit (or the session closed first).
  using Wait = std::function<boost::asio::awaitable<bool>()>;

  // Opens for the call the current task works for; inert outside calls, or
  // when the call has one open already (that one settles).
  CallWaits();
  ~CallWaits();
  CallWaits(const CallWaits&) = delete;
  CallWaits& operator=(const CallWaits&) = delete;

  // Hands `wait` to the current call's open `CallWaits`; false (and `wait`
  // untouched) when it has none: the caller then waits itself.
  static bool defer(Wait& wait);

  // Runs the waits noted so far, in the order noted; true when each one
  // found its edit held. REQUIRES: the calling task holds no lock a write
  // of the repository waits for.
  boost::asio::awaitable<bool> settle();

 private:
  struct Noted {
    std::mutex mu;
    std::vector<Wait> waits;  // guarded by mu
  };
  std::shared_ptr<platform::trace::CallClock> call_;  // null when inert
  std::shared_ptr<Noted> noted_;
};

}  // namespace vorn::core::mp
