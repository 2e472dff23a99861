// `SessionLink`: what a multiplayer session's connection shares with the
// backend's file edits. The session is up (a connection carries its
// updates), down (the connection was lost and the session is being joined
// again: the rejoin's sync steps carry every edit the server lacks) or
// closed for good (the backend left it, or it cannot be joined again).
//
// It counts the local updates meant for the server, the ones handed to the
// socket (or carried by the next join's sync steps) and the ones the server
// holds: a round trip on the connection that carried them (the pong of a
// ping sent after them), so that an edit resolves once the server holds its
// update. While the session is down an edit waits for the rejoin. An edit
// is admitted only while the session is not closed, and the close waits for
// admitted edits to commit: an edit refused as closed never reaches the
// document, and one that was admitted is in it.
//
// Shared by the backend, the sync loop and the outgoing-update observer.
// Thread-safe; `confirmed` completes on the awaiting coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/concurrent/guarded.hpp"
#include "platform/rt/watch.hpp"
#include "platform/ws/ws_client.hpp"

namespace vorn::core::mp {

// The status message of a file edit refused because the session is closed.
inline constexpr std::string_view kSessionClosed = "multiplayer session closed";

// The status message of a file edit the session server did not confirm in
// time (the path layer says it in its own words).
inline constexpr std::string_view kSessionUnconfirmed = "the multiplayer session did not confirm the write in time";

// How long an edit waits for the server to hold its update (the limit of a
// call to the service).
inline constexpr std::chrono::milliseconds kConfirmWithin{20000};

// How an edit's wait for the server ended.
enum class Confirmation { kHeld, kTimedOut, kClosed };

class SessionLink {
 public:
  // Held by an edit from its admission to its commit.
  using Admission = std::shared_lock<std::shared_mutex>;

  SessionLink();
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

  bool closed() const { return state_.load(std::memory_order_acquire) == kClosed; }
  bool up() const { return state_.load(std::memory_order_acquire) == kUp; }

  // Admits an edit: none once the session is closed. Hold the admission
  // until the edit's transaction has committed, and await nothing meanwhile.
  [[nodiscard]] std::optional<Admission> admit();

  // Closes the session for good, once every admitted edit has committed:
  // edits waiting in `confirmed` stop waiting, the attached connection is
  // dropped and the hooks run (outside the lock, on the calling thread).
  // True for the call that closed it; later calls do nothing.
  // REQUIRES: the calling thread holds no admission.
  bool close();

  // The session is up on `ws` (held weakly: the sync loop owns it), or
  // down. No effect once closed (a connection attached then is dropped).
  // REQUIRES: callers are serialised with `count_update` (the outgoing
  // queue's lock), so an update is either queued while up or covered.
  void set_up(std::weak_ptr<platform::ws::WsClient> ws);
  void set_down();
  // Runs `hook` at close, or at once when the link is closed already.
  void on_close(std::function<void()> hook);

  // Numbers one more local update (1, 2, ..). REQUIRES: callers are
  // serialised by the outgoing queue's lock, so numbers follow queue order.
  std::uint64_t count_update() { return counted_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  std::uint64_t counted() const { return counted_.load(std::memory_order_acquire); }
  // Every update numbered up to `seq` has been handed to the socket, or
  // will be carried by the next join.
  void mark_sent(std::uint64_t seq);
  std::uint64_t sent() const;
  // The server holds every update numbered up to `seq` (a round trip after
  // they were sent on the connection that is up).
  void mark_held(std::uint64_t seq);
  std::uint64_t held() const;

  // Waits until the server holds every update numbered up to `seq` (kHeld),
  // for at most `within` (kTimedOut), or until the session closed without
  // it (kClosed). An update that commits while the observer is registered
  // is counted before its commit returns, so an edit that passes
  // `counted()` read after its commit waits for its own.
  boost::asio::awaitable<Confirmation> confirmed(std::uint64_t seq, std::chrono::milliseconds within);

 private:
  enum State : int { kUp, kDown, kClosed };
  using SentChannel =
      std::pair<platform::rt::WatchSender<std::uint64_t>, platform::rt::WatchReceiver<std::uint64_t>>;
  struct Shared {
    platform::rt::WatchSender<std::uint64_t> sent_tx;
    platform::rt::WatchReceiver<std::uint64_t> sent_rx;  // copied by waiters
    std::weak_ptr<platform::ws::WsClient> ws;
    // The highest update the server holds; bumped (same value) at close, so
    // waiters look again.
    platform::rt::WatchSender<std::uint64_t> held_tx;
    platform::rt::WatchReceiver<std::uint64_t> held_rx;  // copied by waiters
    std::vector<std::function<void()>> hooks;
  };
  SessionLink(SentChannel sent, SentChannel held);
  void cover_all(Shared& s);

  std::atomic<int> state_{kDown};  // set with shared_ locked
  std::atomic<std::uint64_t> counted_{0};
  std::shared_mutex gate_;  // shared by admitted edits, exclusive for the close; taken before shared_
  platform::concurrent::Guarded<Shared> shared_;
};

}  // namespace vorn::core::mp
