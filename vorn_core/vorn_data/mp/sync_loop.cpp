#include "vorn_core/vorn_data/mp/sync_loop.hpp"

#include <algorithm>
#include <random>
#include <utility>
#include <variant>

#include "platform/crdt/sync.hpp"
#include "platform/crdt/update.hpp"
#include "platform/rt/select.hpp"
#include "platform/trace/event.hpp"
#include "vorn_core/vorn_data/mp/session.hpp"
#include "vorn_core/vorn_data/mp/session_payload.hpp"

namespace vorn::core::mp {

namespace asio = boost::asio;
namespace crdt = platform::crdt;
namespace rt = platform::rt;
namespace trace = platform::trace;
using platform::ws::WsClient;
using platform::ws::WsError;
using platform::ws::WsMessage;

void OutgoingUpdates::on_update(const crdt::UpdateEvent& ev) {
  if (ev.origin == kRemoteOrigin) {
    trace::event(trace::Level::Debug, kMpTarget, "mp: suppressing echo for remote update");
    return;
  }
  std::optional<crdt::Bytes> message;
  if (!link_->closed()) {
    message = crdt::encode_message(crdt::SyncUpdate{crdt::Bytes(ev.update.begin(), ev.update.end())});
    trace::event(trace::Level::Debug, kMpTarget, "mp: observe_update_v1 fired, queuing",
                 {trace::field("len", message->size())});
  }
  std::lock_guard lock(mu_);
  const std::uint64_t seq = link_->count_update();
  if (!message) return;
  if (!overflowed_) {
    auto queued = queue_.try_send(OutgoingUpdate{seq, std::move(*message)});
    if (queued || queued.error().error == rt::TrySendError::kClosed) return;
    overflowed_ = true;
    trace::event(trace::Level::Debug, kMpTarget, "mp: outgoing queue full, folding updates into one diff");
  }
  // What was not queued: from each client's first struct on. A delete set
  // needs nothing here, since every diff carries the whole delete set.
  auto update = crdt::Update::decode(ev.update);
  if (!update) {
    from_start_ = true;
    return;
  }
  for (const crdt::ClientStructs& c : update->clients) {
    auto [it, fresh] = from_.emplace(c.client, c.clock);
    if (!fresh) it->second = std::min(it->second, c.clock);
  }
}

std::optional<OutgoingUpdate> OutgoingUpdates::take_overflow(crdt::Doc& doc) {
  bool from_start;
  std::map<std::uint64_t, std::uint64_t> from;
  std::uint64_t seq;
  {
    std::lock_guard lock(mu_);
    // Queued messages go first; while overflowed_ holds nothing new is queued.
    if (!overflowed_ || queue_.size() != 0) return std::nullopt;
    overflowed_ = false;
    from_start = std::exchange(from_start_, false);
    from = std::exchange(from_, {});
    seq = link_->counted();
  }
  // Updates committed from here on are queued again, and may also be part
  // of this diff: applying an update twice changes nothing.
  crdt::ReadTxn t = doc.read();
  crdt::StateVector sv;
  if (!from_start) {
    sv = t.state_vector();
    for (auto [client, clock] : from)
      if (clock < sv.get(client)) sv.set(client, clock);
  }
  return OutgoingUpdate{seq, crdt::encode_message(crdt::SyncUpdate{t.encode_state_as_update(sv)})};
}

LocalUpdates observe_local_updates(crdt::Doc& doc, std::shared_ptr<SessionLink> link, std::size_t queue_capacity) {
  LocalUpdates local;
  local.out = std::make_shared<OutgoingUpdates>(std::move(link), queue_capacity);
  // The queue lives as long as the registration: an edit committed after
  // the loop has gone is still numbered, so the edit sees it was not sent.
  auto observer = [out = local.out](const crdt::UpdateEvent& ev) { out->on_update(ev); };
  auto registered = doc.observe_update_v1(std::move(observer));
  local.registered = registered.has_value();
  if (registered)
    local.out->registration_ = std::move(*registered);
  else
    local.out->close();  // no producer: the loop ends at its first look at the queue
  return local;
}

namespace {

using Received = Result<std::optional<WsMessage>, WsError>;
using Turn = std::variant<Received, std::optional<OutgoingUpdate>>;

// The next item of either source; `read_first` says which one wins when both
// are ready.
asio::awaitable<Turn> next_turn(std::shared_ptr<WsClient> ws, std::shared_ptr<OutgoingUpdates> out, bool read_first) {
  if (read_first) {
    auto r = co_await rt::select(ws->receive(), out->next());
    if (r.index() == 0) co_return Turn(std::in_place_index<0>, std::move(std::get<0>(r)));
    co_return Turn(std::in_place_index<1>, std::move(std::get<1>(r)));
  }
  auto r = co_await rt::select(out->next(), ws->receive());
  if (r.index() == 0) co_return Turn(std::in_place_index<1>, std::move(std::get<0>(r)));
  co_return Turn(std::in_place_index<0>, std::move(std::get<1>(r)));
}

// Sends one local update message and marks it sent; false when the send
// failed (logged).
asio::awaitable<bool> send_update(std::shared_ptr<WsClient> ws, std::shared_ptr<SessionLink> link,
                                  OutgoingUpdate update) {
  trace::event(trace::Level::Debug, kMpTarget, "mp: sending CRDT update over WS",
               {trace::field("len", update.message.size())});
  auto sent = co_await ws->send(std::move(update.message));
  if (!sent) {
    trace::event(trace::Level::Warn, kMpTarget, "WS send failed", {trace::field("error", sent.error().message)});
    co_return false;
  }
  link->mark_sent(update.seq);
  co_return true;
}

// Handles one binary message; false when the loop must end.
asio::awaitable<bool> handle_binary(std::shared_ptr<WsClient> ws, std::shared_ptr<crdt::Awareness> awareness,
                                    crdt::Bytes payload) {
  trace::event(trace::Level::Debug, kMpTarget, "mp: WS received binary frame", {trace::field("len", payload.size())});
  // Moved, not copied: the document keeps ranges of it for large contents.
  auto shared = std::make_shared<const crdt::Bytes>(std::move(payload));
  HandledPayload handled = handle_session_payload(*awareness, std::move(shared), std::string(kRemoteOrigin));
  if (handled.error && handled.refused_update) {
    // The update and every later one that builds on it would be missing
    // here for good: end the session rather than diverge from it.
    trace::event(trace::Level::Error, kMpTarget, "mp: the document refused an update of the session, closing it",
                 {trace::field("error", handled.error->text())});
    co_return false;
  }
  if (handled.error) {
    trace::event(trace::Level::Warn, kMpTarget, "y-sync protocol error", {trace::field("error", handled.error->text())});
    co_return true;
  }
  trace::event(trace::Level::Debug, kMpTarget, "mp: protocol produced replies",
               {trace::field("reply_count", handled.replies.size())});
  for (const crdt::Message& reply : handled.replies) {
    auto sent = co_await ws->send(crdt::encode_message(reply));
    if (!sent) {
      trace::event(trace::Level::Warn, kMpTarget, "WS send failed", {trace::field("error", sent.error().message)});
      co_return false;
    }
  }
  co_return true;
}

// Closes the session when the loop ends, also when its frame is destroyed
// without running to its end (an aborted task, a runtime going away; then
// without a log event).
struct CloseAtEnd {
  std::shared_ptr<SessionLink> link;
  std::shared_ptr<OutgoingUpdates> out;
  std::shared_ptr<WsClient> ws;
  bool ran_to_end = false;
  ~CloseAtEnd() {
    if (link->close() && ran_to_end)
      trace::event(trace::Level::Warn, kMpTarget, "mp: sync loop ended, multiplayer session closed");
    out->close();
    ws->close();
  }
};

}  // namespace

asio::awaitable<void> ws_sync_loop(std::shared_ptr<WsClient> ws, std::shared_ptr<crdt::Awareness> awareness,
                                   std::shared_ptr<SessionLink> link, std::shared_ptr<OutgoingUpdates> out,
                                   bool sub_active) {
  CloseAtEnd at_end{link, out, ws};
  trace::event(trace::Level::Debug, kMpTarget, "mp: ws_sync_loop started", {trace::field("sub_active", sub_active)});
  std::minstd_rand coin(std::random_device{}());
  for (bool running = !link->closed(); running;) {
    Turn turn = co_await next_turn(ws, out, (coin() & 1) != 0);
    if (auto* local = std::get_if<1>(&turn)) {
      if (!*local) break;  // closed: no observer
      running = co_await send_update(ws, link, std::move(**local));
      if (!running) break;
      if (auto diff = out->take_overflow(awareness->doc())) running = co_await send_update(ws, link, std::move(*diff));
      continue;
    }
    Received& item = std::get<0>(turn);
    if (!item) {
      trace::event(trace::Level::Warn, kMpTarget, "WS receive error", {trace::field("error", item.error().message)});
      break;
    }
    if (!*item || (*item)->kind == WsMessage::Kind::kClose) {
      trace::event(trace::Level::Info, kMpTarget, "mp: WS connection closed");
      break;
    }
    if ((*item)->kind != WsMessage::Kind::kBinary) continue;
    running = co_await handle_binary(ws, awareness, std::move((*item)->data));
  }
  at_end.ran_to_end = true;
}

std::uint32_t count_peers(const crdt::Awareness& awareness) {
  return static_cast<std::uint32_t>(awareness.with_state());
}

void PeerCount::update(std::uint32_t peers) {
  std::lock_guard lock(mu_);
  if (closed_ || last_ == peers) return;
  last_ = peers;
  (void)events_.send(MpEvent(MpEvent::PeersChanged{peers}));
}

void PeerCount::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (last_ == 0) return;
  last_ = 0;
  (void)events_.send(MpEvent(MpEvent::PeersChanged{0}));
}

crdt::Subscription observe_peers(const std::shared_ptr<crdt::Awareness>& awareness, std::shared_ptr<PeerCount> count) {
  // Weak: the awareness holds this observer.
  std::weak_ptr<crdt::Awareness> weak = awareness;
  auto observer = [weak, count](const crdt::AwarenessChange&) {
    if (auto aw = weak.lock()) count->update(count_peers(*aw));
  };
  return awareness->on_change(std::move(observer));
}

}  // namespace vorn::core::mp
