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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/rt/watch.hpp"
#include "platform/trace/context.hpp"

namespace vorn::core::mp {

// `SessionOrder`: the order of the calls on one repository in a session.
// A call takes its place when it is made (on the thread that makes the
// calls, before anything of it runs elsewhere), and its edits reach the
// document once every call placed before it has let its place go: calls
// started together ran on threads of their own and landed in whatever
// order those reached the document. A call lets its place go once its
// edits are in the document, before it waits for the server, so waits
// never add up. A call whose work goes on at the service after it read the
// document (a metadata write) lets the document go first; it keeps its
// place for the calls that wait for every call before them to end (the
// next metadata write), and none of those waits on it in the document.
// Thread-safe.
class SessionOrder {
 public:
  class Place;

  SessionOrder();
  SessionOrder(const SessionOrder&) = delete;
  SessionOrder& operator=(const SessionOrder&) = delete;

  // The next place; never waits.
  std::shared_ptr<Place> take();

 private:
  using Watch = std::pair<platform::rt::WatchSender<std::uint64_t>, platform::rt::WatchReceiver<std::uint64_t>>;
  // The first place not let go, and those let go above it; published.
  struct Front {
    std::uint64_t first = 0;          // every place below it is let go
    std::vector<std::uint64_t> gone;  // places let go above `first`
    platform::rt::WatchSender<std::uint64_t> tx;
    platform::rt::WatchReceiver<std::uint64_t> rx;
    explicit Front(Watch c) : tx(std::move(c.first)), rx(std::move(c.second)) {}
    // Notes `at` let go. REQUIRES: the state's mu held.
    void let_go(std::uint64_t at);
  };
  struct State {
    std::mutex mu;
    std::uint64_t next = 0;  // guarded by mu
    Front document;          // guarded by mu: places that let the document go
    Front ended;             // guarded by mu: places let go whole
    State();
  };
  std::shared_ptr<State> state_;
};

class SessionOrder::Place {
 public:
  ~Place() { let_go(); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // Completes once every place taken before this one let the document go.
  boost::asio::awaitable<void> turn();
  // Completes once every place taken before this one was let go whole.
  boost::asio::awaitable<void> all_before_ended();
  // Lets later places have their turn in the document (once every earlier
  // one let it go too). Idempotent.
  void let_document_go();
  // Lets the document go, and the place whole. Idempotent.
  void let_go();

 private:
  friend class SessionOrder;
  Place(std::shared_ptr<State> state, std::uint64_t at) : state_(std::move(state)), at_(at) {}
  std::shared_ptr<State> state_;
  const std::uint64_t at_;
  std::atomic<bool> document_gone_{false};
  std::atomic<bool> gone_{false};
};

// The places a call took, one per session repository its paths name.
using CallPlaces = std::vector<std::shared_ptr<SessionOrder::Place>>;

// Makes `places` the current call's for its life (the call's body holds it;
// leaving lets them go). The path layer waits for their turn before it
// takes anything of the repository (`await_turn`), and lets them go once
// the call's edits are in the document (`CallWaits::settle`).
class InOrder {
 public:
  explicit InOrder(CallPlaces places);
  ~InOrder();
  InOrder(const InOrder&) = delete;
  InOrder& operator=(const InOrder&) = delete;

  // The current call's turn in every order it has a place in: true at once
  // for a call that has none (or outside calls); false when `end` (the
  // call's limit; none: no limit) comes first.
  static boost::asio::awaitable<bool> await_turn(std::optional<std::chrono::steady_clock::time_point> end);
  // Once the current call read the document: lets the document go, and
  // waits until every call placed before it in its orders ended (`Place::
  // all_before_ended`), within `end` as `await_turn`.
  static boost::asio::awaitable<bool> let_document_go(std::optional<std::chrono::steady_clock::time_point> end);
  // Lets the current call's places go.
  static void let_go();

 private:
  std::shared_ptr<platform::trace::CallClock> call_;  // null when inert
  CallPlaces places_;
};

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

  // Lets the call's places in the session orders go (see `InOrder`), then
  // runs the waits noted so far, in the order noted; true when each one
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
