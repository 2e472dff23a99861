// The life of a multiplayer session after its initial sync (session.hpp):
//
// `ws_sync_loop`, the task that owns the connection: every binary message
// from the server goes through the sync and awareness protocols into the
// document and awareness (in transactions of origin kRemoteOrigin) and the
// replies go back; every local update of the document goes to the server as
// one sync Update message. It ends at a close, the end of the stream, a
// receive error or a failed send, never reconnects, and then marks the
// session's `SessionLink` closed (one WARN) so that file edits fail from
// then on.
//
// `OutgoingUpdates`, between the document's committing threads and the loop:
// updates of any other origin are queued (256 messages); none is dropped:
// once the queue is full, later updates are folded into one diff of the
// document, sent after the queued messages, from the first clock of each
// client that was not queued.
//
// `count_peers` and `observe_peers`: the peer count (awareness entries that
// hold a state) and the observer that publishes
// `MpEvent::PeersChanged` when it changes.
//
// Thread-safety: `OutgoingUpdates::on_update` and the peer observer run on
// whichever thread commits or applies, and never wait; the rest is
// thread-safe as stated per member.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/crdt/awareness.hpp"
#include "platform/crdt/doc.hpp"
#include "platform/rt/broadcast.hpp"
#include "platform/rt/queue.hpp"
#include "platform/ws/ws_client.hpp"
#include "vorn_core/vorn_data/mp/session_link.hpp"
#include "vorn_core/vorn_data/backend.hpp"

namespace vorn::core::mp {

// The local updates on their way to the server.
class OutgoingUpdates {
 public:
  static constexpr std::size_t kCapacity = 256;
  explicit OutgoingUpdates(std::size_t capacity = kCapacity) : queue_(capacity) {}

  // The document's update observer: an update of origin kRemoteOrigin is an
  // echo and is dropped; any other is queued as a sync Update message, or,
  // when the queue is full (or an earlier update overflowed and has not been
  // sent yet), noted for the next diff. Updates after `close()` are dropped.
  // Never waits. Thread-safe.
  void on_update(const platform::crdt::UpdateEvent& ev);

  // The next message, waiting for one; none once closed and drained.
  // REQUIRES: one consumer.
  boost::asio::awaitable<std::optional<platform::crdt::Bytes>> next() { return queue_.recv(); }

  // Once the queue has been drained after an overflow: one sync Update
  // message with everything `doc` holds from the first clock of each client
  // that overflowed (with the whole delete set); none otherwise. Reads `doc`
  // (REQUIRES: no transaction of it held by the caller).
  std::optional<platform::crdt::Bytes> take_overflow(platform::crdt::Doc& doc);

  void close() { queue_.close(); }

 private:
  platform::rt::Queue<platform::crdt::Bytes> queue_;
  // Lock order: mu_, then the queue's own lock. Never held while a
  // transaction of the document is opened.
  std::mutex mu_;
  bool overflowed_ = false;                         // guarded by mu_
  bool from_start_ = false;                         // guarded by mu_: an overflowed update could not be read
  std::map<std::uint64_t, std::uint64_t> from_;    // guarded by mu_: client -> first clock not queued
};

// Registers the document observer at the call (so no edit made before the
// task first runs is missed), then, as a task, runs the session until its
// connection ends (see above); then unregisters the observer, drops the
// connection and closes `link`.
boost::asio::awaitable<void> ws_sync_loop(std::shared_ptr<platform::ws::WsClient> ws,
                                          std::shared_ptr<platform::crdt::Awareness> awareness,
                                          std::shared_ptr<SessionLink> link,
                                          std::size_t queue_capacity = OutgoingUpdates::kCapacity);

// Awareness entries that hold a state. This client sets none, so each one
// is another peer.
std::uint32_t count_peers(const platform::crdt::Awareness& awareness);

// Registers the awareness observer that recounts the peers after every
// change and sends `MpEvent::PeersChanged` when the count differs from the
// last one (starting from `initial`); a send without receivers is dropped.
platform::crdt::Subscription observe_peers(const std::shared_ptr<platform::crdt::Awareness>& awareness,
                                           platform::rt::BroadcastSender<MpEvent> events, std::uint32_t initial);

}  // namespace vorn::core::mp
