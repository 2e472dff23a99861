// The life of a multiplayer session after its initial sync (session.hpp):
//
// `ws_sync_loop`, the task that owns the connection: every binary message
// from the server goes through the sync and awareness protocols into the
// document and awareness (in transactions of origin kRemoteOrigin) and the
// replies go back; every local update of the document goes to the server as
// one sync Update message, and is marked sent on the session's
// `SessionLink` once handed to the socket; a ping with a tag of its own
// follows the last update of a burst, and its pong marks them held by the
// server (as the first round trip after a join marks what the join's sync
// steps carried). A ping goes out every
// `ping_every`; a connection whose ping cannot be written within
// `ping_stall`, or whose pong does not come within `pong_within`, is taken
// as lost. When the connection is lost (a close, the end of the stream, a
// receive error, a failed send, a missing pong) the document stays: the
// link is down, the peers are forgotten, and the session is joined again
// with back-off on the same document, whose sync steps both ways carry what
// either side lacks. The session ends for good at the link's close, an
// update the document refuses (ERROR), a rejoin the server refuses by HTTP
// or attempts failing for `rejoin_for`; the loop then closes the link (one
// WARN when it was the loop's doing), so that later edits are refused.
//
// `OutgoingUpdates`, between the document's committing threads and the loop:
// the observer that `observe_local_updates` registers for the life of the
// document. Each update of another origin is numbered on the link and queued
// (256 messages); none is dropped while the session is open: once the queue
// is full, later updates are folded into one diff of the document, sent
// after the queued messages, from the first clock of each client that was
// not queued.
//
// `count_peers`, `PeerCount` and `observe_peers`: the peer count (awareness
// entries that hold a state), published as `MpEvent::PeersChanged` when it
// changes, and 0 for good once the session closed.
//
// Thread-safety: `OutgoingUpdates::on_update` and the peer observer run on
// whichever thread commits or applies, and never wait; the rest is
// thread-safe as stated per member.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/concurrent/guarded.hpp"
#include "platform/crdt/awareness.hpp"
#include "platform/crdt/doc.hpp"
#include "platform/rt/broadcast.hpp"
#include "platform/rt/queue.hpp"
#include "platform/ws/ws_client.hpp"
#include "vorn_core/vorn_data/mp/session_events.hpp"
#include "vorn_core/vorn_data/mp/session_link.hpp"
#include "vorn_core/errors/data_error.hpp"
#include "vorn_core/vorn_data/backend.hpp"

namespace vorn::core::mp {

struct LocalUpdates;

// One local update message and its number on the link.
struct OutgoingUpdate {
  std::uint64_t seq = 0;
  platform::crdt::Bytes message;
};

// The local updates on their way to the server.
class OutgoingUpdates {
 public:
  static constexpr std::size_t kCapacity = 256;
  // REQUIRES: link is not null.
  explicit OutgoingUpdates(std::shared_ptr<SessionLink> link, std::size_t capacity = kCapacity)
      : link_(std::move(link)), queue_(capacity) {}

  // The document's update observer: an update of origin kRemoteOrigin is an
  // echo and is dropped; any other is numbered on the link and queued as a
  // sync Update message, or, when the queue is full (or an earlier update
  // overflowed and has not been sent yet), noted for the next diff. While the
  // link is not up updates are only numbered and marked covered (the next
  // join carries them). Never waits. Thread-safe.
  void on_update(const platform::crdt::UpdateEvent& ev);

  // The next message, waiting for one; none once closed and drained.
  // REQUIRES: one consumer.
  boost::asio::awaitable<std::optional<OutgoingUpdate>> next() { return queue_.recv(); }

  // Once the queue has been drained after an overflow: one sync Update
  // message with everything `doc` holds from the first clock of each client
  // that overflowed (with the whole delete set), numbered as the last update
  // it covers; none otherwise. Reads `doc` (REQUIRES: no transaction of it
  // held by the caller).
  std::optional<OutgoingUpdate> take_overflow(platform::crdt::Doc& doc);

  void close() { queue_.close(); }
  // Nothing queued or noted for a diff: what was counted while up is sent.
  bool idle();

  // The session is up on `ws`: updates are queued from now on.
  void connected(std::weak_ptr<platform::ws::WsClient> ws);
  // The connection is lost: the link is down, and what was queued or noted
  // is dropped, since the next join's sync steps carry the whole document.
  void disconnected();

 private:
  friend LocalUpdates observe_local_updates(platform::crdt::Doc&, std::shared_ptr<SessionLink>, std::size_t);

  const std::shared_ptr<SessionLink> link_;
  // This observer's registration, kept as long as the document holds the
  // observer (the document holds it, not the other way round). Set once.
  platform::crdt::Subscription registration_;
  platform::rt::Queue<OutgoingUpdate> queue_;
  struct Overflow {
    bool overflowed = false;
    bool from_start = false;                      // an overflowed update could not be read
    std::map<std::uint64_t, std::uint64_t> from;  // client -> first clock not queued
  };
  // Lock order: this, then the queue's own lock. Never held while a
  // transaction of the document is opened. Numbering happens under it.
  platform::concurrent::Guarded<Overflow> overflow_;
};

// The observer of local updates, and whether it is registered (not when the
// document was inside a transaction at the call).
struct LocalUpdates {
  std::shared_ptr<OutgoingUpdates> out;
  bool registered = false;
};

// Registers the outgoing-update observer on `doc` at the call, so no edit
// made before the loop first runs is missed. The registration lasts as long
// as the document: edits committed after the session closed are still
// numbered, so the edits that wait for them fail.
LocalUpdates observe_local_updates(platform::crdt::Doc& doc, std::shared_ptr<SessionLink> link,
                                   std::size_t queue_capacity = OutgoingUpdates::kCapacity);

// Joins the session again on the same document and awareness: the
// connection after its initial sync, already `connected` on the outgoing
// updates.
using Rejoin = std::function<boost::asio::awaitable<Result<std::shared_ptr<platform::ws::WsClient>, DataError>>()>;

// The loop's time limits (tests shorten them).
struct SessionTiming {
  std::chrono::milliseconds ping_every{2000};
  std::chrono::milliseconds pong_within{4000};
  std::chrono::milliseconds ping_stall{30000};
  std::chrono::milliseconds first_backoff{100};
  std::chrono::milliseconds max_backoff{2500};
  std::chrono::milliseconds rejoin_for{60000};
};

// The task: runs the session over `ws` and the connections `rejoin` makes,
// until it ends for good (see above), then closes `out` and `link`.
// `sub_active`: whether `out`'s observer is registered (only the start
// event reports it; without it `out` is closed and the loop ends at its
// first look at the queue). Without `rejoin` the first lost connection ends
// the session.
boost::asio::awaitable<void> ws_sync_loop(std::shared_ptr<platform::ws::WsClient> ws,
                                          std::shared_ptr<platform::crdt::Awareness> awareness,
                                          std::shared_ptr<SessionLink> link, std::shared_ptr<OutgoingUpdates> out,
                                          bool sub_active, Rejoin rejoin = {}, SessionTiming timing = {});

// Awareness entries that hold a state. This client sets none, so each one
// is another peer.
std::uint32_t count_peers(const platform::crdt::Awareness& awareness);

// The published peer count of a session. Thread-safe.
class PeerCount {
 public:
  PeerCount(std::shared_ptr<SessionEvents> events, std::uint32_t initial)
      : events_(std::move(events)), count_(Count{initial}) {}
  // Sends `MpEvent::PeersChanged` when `peers` differs from the last count
  // (a send without receivers is dropped); nothing once closed.
  void update(std::uint32_t peers);
  // The count falls to 0 for good, published when it was not 0 already.
  void close();

 private:
  struct Count {
    std::uint32_t last;
    bool closed = false;
  };
  const std::shared_ptr<SessionEvents> events_;  // sent to with count_ locked, so events keep their order
  platform::concurrent::Guarded<Count> count_;
};

// Registers the awareness observer that recounts the peers after every
// change into `count`.
platform::crdt::Subscription observe_peers(const std::shared_ptr<platform::crdt::Awareness>& awareness,
                                           std::shared_ptr<PeerCount> count);

}  // namespace vorn::core::mp
