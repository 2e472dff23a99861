// `SessionLink`: what a multiplayer session's connection shares with the
// backend's file edits. It counts the local updates meant for the server
// and the ones handed to the socket, so that an edit resolves only once its
// update has left the process; and it closes once (the sync loop's end, an
// update the document refused, or the backend closing the session): edits
// still waiting fail, the connection is dropped and the close hooks run
// (the peer count falls to 0).
//
// Shared by the backend, the sync loop and the outgoing-update observer.
// Thread-safe; `delivered` completes on the awaiting coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rt/watch.hpp"
#include "platform/ws/ws_client.hpp"

namespace vorn::core::mp {

// The status message of a file edit refused because the session is closed.
inline constexpr std::string_view kSessionClosed = "multiplayer session closed";

class SessionLink {
 public:
  SessionLink();
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Closes the session: edits waiting in `delivered` fail, the connection
  // given to `attach` is dropped and the hooks run (outside the lock, on the
  // calling thread). True for the call that closed it; later calls do
  // nothing.
  bool close();

  // The connection that `close` drops; held weakly (the sync loop owns it).
  void attach(std::weak_ptr<platform::ws::WsClient> ws);
  // Runs `hook` at close, or at once when the link is closed already.
  void on_close(std::function<void()> hook);

  // Numbers one more local update (1, 2, ..). REQUIRES: callers are
  // serialised by the outgoing queue's lock, so numbers follow queue order.
  std::uint64_t count_update() { return counted_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  std::uint64_t counted() const { return counted_.load(std::memory_order_acquire); }
  // Every update numbered up to `seq` has been handed to the socket.
  void mark_sent(std::uint64_t seq);

  // Waits until every update counted before the call has been handed to the
  // socket: true. False when the session closed first. An update that
  // commits while the observer is registered is counted before its commit
  // returns, so an edit that calls this after its commit waits for its own.
  boost::asio::awaitable<bool> delivered();

 private:
  using SentChannel =
      std::pair<platform::rt::WatchSender<std::uint64_t>, platform::rt::WatchReceiver<std::uint64_t>>;
  explicit SessionLink(SentChannel channel);

  std::atomic<bool> closed_{false};  // set under mu_
  std::atomic<std::uint64_t> counted_{0};
  mutable std::mutex mu_;
  std::optional<platform::rt::WatchSender<std::uint64_t>> sent_tx_;  // guarded by mu_; dropped at close
  platform::rt::WatchReceiver<std::uint64_t> sent_rx_;               // guarded by mu_; copied by waiters
  std::weak_ptr<platform::ws::WsClient> ws_;                         // guarded by mu_
  std::vector<std::function<void()>> hooks_;                         // guarded by mu_
};

}  // namespace vorn::core::mp
