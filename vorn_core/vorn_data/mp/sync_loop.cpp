#include "vorn_core/vorn_data/mp/sync_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/crdt/sync.hpp"
#include "platform/crdt/update.hpp"
#include "platform/rt/retry.hpp"
#include "platform/rt/select.hpp"
#include "platform/rt/time.hpp"
#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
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
  if (link_->up()) {
    message = crdt::encode_message(crdt::SyncUpdate{crdt::Bytes(ev.update.begin(), ev.update.end())});
    trace::event(trace::Level::Debug, kMpTarget, "mp: observe_update_v1 fired, queuing",
                 {trace::field("len", message->size())});
  }
  auto o = overflow_.lock();
  const std::uint64_t seq = link_->count_update();
  if (!link_->up()) {
    // Down (or closed): the next join's sync steps carry it.
    link_->mark_sent(seq);
    return;
  }
  if (!message) message = crdt::encode_message(crdt::SyncUpdate{crdt::Bytes(ev.update.begin(), ev.update.end())});
  if (!o->overflowed) {
    auto queued = queue_.try_send(OutgoingUpdate{seq, std::move(*message)});
    if (queued || queued.error().error == rt::TrySendError::kClosed) return;
    o->overflowed = true;
    trace::event(trace::Level::Debug, kMpTarget, "mp: outgoing queue full, folding updates into one diff");
  }
  // What was not queued: from each client's first struct on. A delete set
  // needs nothing here, since every diff carries the whole delete set.
  auto update = crdt::Update::decode(ev.update);
  if (!update) {
    o->from_start = true;
    return;
  }
  for (const crdt::ClientStructs& c : update->clients) {
    auto [it, fresh] = o->from.emplace(c.client, c.clock);
    if (!fresh) it->second = std::min(it->second, c.clock);
  }
}

bool OutgoingUpdates::idle() {
  auto o = overflow_.lock();
  return !o->overflowed && queue_.size() == 0;
}

void OutgoingUpdates::connected(std::weak_ptr<WsClient> ws) {
  const auto numbering = overflow_.lock();  // an update is queued while up, or covered
  link_->set_up(std::move(ws));
}

void OutgoingUpdates::disconnected() {
  auto o = overflow_.lock();
  link_->set_down();
  // What was queued or noted goes with the next join's sync steps.
  while (queue_.try_recv()) {
  }
  *o = Overflow{};
}

std::optional<OutgoingUpdate> OutgoingUpdates::take_overflow(crdt::Doc& doc) {
  bool from_start;
  std::map<std::uint64_t, std::uint64_t> from;
  std::uint64_t seq;
  {
    auto o = overflow_.lock();
    // Queued messages go first; while overflowed holds nothing new is queued.
    if (!o->overflowed || queue_.size() != 0) return std::nullopt;
    o->overflowed = false;
    from_start = std::exchange(o->from_start, false);
    from = std::exchange(o->from, {});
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

// The round trips that tell what the server holds: a ping sent after
// updates comes back as a pong once the server has read everything before
// it, on the same connection. One per connection.
class HeldPings {
 public:
  explicit HeldPings(std::shared_ptr<SessionLink> link) : link_(std::move(link)) {}

  // After updates were handed to the socket: a ping that confirms them.
  // False when the ping could not be sent.
  asio::awaitable<bool> ask(std::shared_ptr<WsClient> ws) {
    const std::uint64_t seq = link_->sent();
    if (seq <= link_->held() || (!asked_.empty() && asked_.back().second >= seq)) co_return true;
    const std::uint64_t tag = ++tags_;
    asked_.emplace_back(tag, seq);
    const std::string text = fmt::format("{}{}", kPrefix, tag);
    auto pinged = co_await ws->ping(crdt::Bytes(text.begin(), text.end()));
    co_return pinged.has_value();
  }

  // A pong: the updates its ping followed are held. Pongs that carry no
  // tag of ours (unasked, or a keepalive's) are ignored.
  void answered(const crdt::Bytes& payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (!text.starts_with(kPrefix)) return;
    std::uint64_t tag = 0;
    const std::string_view digits = text.substr(kPrefix.size());
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), tag);
    // Only the answer to a ping of ours: a tag never asked confirms nothing.
    if (ec != std::errc() || end != digits.data() + digits.size() || tag > tags_) return;
    std::uint64_t seq = 0;
    while (!asked_.empty() && asked_.front().first <= tag) {
      seq = asked_.front().second;
      asked_.pop_front();
    }
    if (seq > 0) link_->mark_held(seq);
  }

 private:
  static constexpr std::string_view kPrefix = "vorn-held:";
  const std::shared_ptr<SessionLink> link_;
  std::uint64_t tags_ = 0;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> asked_;  // tag, highest update before it
};

// How one connection of the session ended.
enum class Ended { kDropped, kForGood };

// Handles one binary message; how the connection ended when it must end.
asio::awaitable<std::optional<Ended>> handle_binary(std::shared_ptr<WsClient> ws,
                                                   std::shared_ptr<crdt::Awareness> awareness, crdt::Bytes payload) {
  trace::event(trace::Level::Debug, kMpTarget, "mp: WS received binary frame", {trace::field("len", payload.size())});
  // Moved, not copied: the document keeps ranges of it for large contents.
  auto shared = std::make_shared<const crdt::Bytes>(std::move(payload));
  HandledPayload handled = handle_session_payload(*awareness, std::move(shared), std::string(kRemoteOrigin));
  if (handled.error && handled.refused_update) {
    // The update and every later one that builds on it would be missing
    // here for good: end the session rather than diverge from it.
    trace::event(trace::Level::Error, kMpTarget, "mp: the document refused an update of the session, closing it",
                 {trace::field("error", handled.error->text())});
    co_return Ended::kForGood;
  }
  if (handled.error) {
    trace::event(trace::Level::Warn, kMpTarget, "y-sync protocol error",
                 {trace::field("error", handled.error->text())});
    co_return std::nullopt;
  }
  trace::event(trace::Level::Debug, kMpTarget, "mp: protocol produced replies",
               {trace::field("reply_count", handled.replies.size())});
  for (const crdt::Message& reply : handled.replies) {
    auto sent = co_await ws->send(crdt::encode_message(reply));
    if (!sent) {
      trace::event(trace::Level::Warn, kMpTarget, "WS send failed", {trace::field("error", sent.error().message)});
      co_return Ended::kDropped;
    }
  }
  co_return std::nullopt;
}

// One connection: messages both ways until it ends.
asio::awaitable<Ended> serve_connection(std::shared_ptr<WsClient> ws, std::shared_ptr<crdt::Awareness> awareness,
                                        std::shared_ptr<SessionLink> link, std::shared_ptr<OutgoingUpdates> out) {
  std::minstd_rand coin(std::random_device{}());
  HeldPings held(link);
  // What the join carried (the edits made while the session was down).
  if (!co_await held.ask(ws)) co_return Ended::kDropped;
  while (!link->closed()) {
    Turn turn = co_await next_turn(ws, out, (coin() & 1) != 0);
    if (auto* local = std::get_if<1>(&turn)) {
      if (!*local) co_return Ended::kForGood;  // closed: no observer
      if (!co_await send_update(ws, link, std::move(**local))) co_return Ended::kDropped;
      if (auto diff = out->take_overflow(awareness->doc())) {
        if (!co_await send_update(ws, link, std::move(*diff))) co_return Ended::kDropped;
      }
      // One round trip for a burst: after the last update queued.
      if (out->idle() && !co_await held.ask(ws)) co_return Ended::kDropped;
      continue;
    }
    Received& item = std::get<0>(turn);
    if (!item) {
      trace::event(trace::Level::Warn, kMpTarget, "WS receive error", {trace::field("error", item.error().message)});
      co_return Ended::kDropped;
    }
    if (!*item || (*item)->kind == WsMessage::Kind::kClose) {
      trace::event(trace::Level::Info, kMpTarget, "mp: WS connection closed");
      co_return Ended::kDropped;
    }
    if ((*item)->kind == WsMessage::Kind::kPong) held.answered((*item)->data);
    if ((*item)->kind != WsMessage::Kind::kBinary) continue;
    if (auto ended = co_await handle_binary(ws, awareness, std::move((*item)->data))) co_return *ended;
  }
  co_return Ended::kForGood;
}

// Completes when the connection stopped carrying bytes: a ping that could
// not be written within kPingStall, or one whose pong did not come within
// kPongWithin. Also completes when a ping fails (the connection ended).
asio::awaitable<void> keepalive(std::shared_ptr<WsClient> ws, SessionTiming timing) {
  for (;;) {
    co_await rt::sleep(timing.ping_every);
    const std::uint64_t seen = ws->pongs();
    auto pinged = co_await rt::timeout(timing.ping_stall, ws->ping());
    if (!pinged) {
      trace::event(trace::Level::Warn, kMpTarget, "mp: a ping could not be sent, dropping the connection");
      co_return;
    }
    if (!*pinged) co_return;
    co_await rt::sleep(timing.pong_within);
    if (ws->pongs() == seen) {
      trace::event(trace::Level::Warn, kMpTarget, "mp: no pong in time, dropping the connection");
      co_return;
    }
  }
}

asio::awaitable<Ended> run_connection(std::shared_ptr<WsClient> ws, std::shared_ptr<crdt::Awareness> awareness,
                                      std::shared_ptr<SessionLink> link, std::shared_ptr<OutgoingUpdates> out,
                                      SessionTiming timing) {
  auto r = co_await rt::select(serve_connection(ws, awareness, link, out), keepalive(ws, timing));
  if (r.index() == 0) co_return std::get<0>(r);
  co_return Ended::kDropped;
}

// Joins the session again, waiting longer after each failed attempt; none
// when the link closed, the session refused the connection (it is over or
// the token is no longer valid), or attempts failed for `timing.rejoin_for`.
asio::awaitable<std::shared_ptr<WsClient>> rejoin_with_backoff(std::shared_ptr<SessionLink> link, Rejoin rejoin,
                                                               SessionTiming timing) {
  const rt::Clock::time_point give_up_at = rt::Clock::now() + timing.rejoin_for;
  // Without a budget of its own: the attempts' failures end it.
  rt::RetryState pauses(rt::RetrySchedule{.first = timing.first_backoff, .cap = timing.max_backoff});
  while (co_await pauses.pause()) {
    if (link->closed()) co_return nullptr;
    // Each attempt within what is left of the budget (at least a moment),
    // so that one that hangs (a connection set-up nobody answers) cannot
    // keep the session from ending.
    const auto left = std::max<rt::Clock::duration>(give_up_at - rt::Clock::now(), timing.first_backoff);
    auto attempt = co_await rt::timeout(left, rejoin());
    if (!attempt) {
      trace::event(trace::Level::Warn, kMpTarget, "mp: the session cannot be joined again, closing it",
                   {trace::field("error", "no answer to the join within the rejoin budget")});
      co_return nullptr;
    }
    auto joined = std::move(*attempt);
    if (joined) {
      trace::event(trace::Level::Info, kMpTarget, "mp: joined the session again");
      co_return std::move(*joined);
    }
    const bool refused = joined.error().get_if<SessionError>() != nullptr &&
                         joined.error().get_if<SessionError>()->holds<SessionError::Refused>();
    if (refused || rt::Clock::now() >= give_up_at) {
      trace::event(trace::Level::Warn, kMpTarget, "mp: the session cannot be joined again, closing it",
                   {trace::display_field("error", joined.error())});
      co_return nullptr;
    }
    trace::event(trace::Level::Debug, kMpTarget, "mp: joining the session again failed, retrying",
                 {trace::display_field("error", joined.error())});
  }
  co_return nullptr;  // cancelled in a pause
}

// Closes the session for good when the task ends, also when its frame is
// destroyed without running to its end (an aborted task, a runtime going
// away; then without a log event).
struct CloseAtEnd {
  std::shared_ptr<SessionLink> link;
  std::shared_ptr<OutgoingUpdates> out;
  bool ran_to_end = false;
  ~CloseAtEnd() {
    if (link->close() && ran_to_end)
      trace::event(trace::Level::Warn, kMpTarget, "mp: sync loop ended, multiplayer session closed");
    out->close();
  }
};

}  // namespace

asio::awaitable<void> ws_sync_loop(std::shared_ptr<WsClient> ws, std::shared_ptr<crdt::Awareness> awareness,
                                   std::shared_ptr<SessionLink> link, std::shared_ptr<OutgoingUpdates> out,
                                   bool sub_active, Rejoin rejoin, SessionTiming timing) {
  CloseAtEnd at_end{link, out};
  trace::event(trace::Level::Debug, kMpTarget, "mp: ws_sync_loop started", {trace::field("sub_active", sub_active)});
  while (ws) {
    const Ended ended = co_await run_connection(ws, awareness, link, out, timing);
    ws->close();
    ws.reset();
    if (ended == Ended::kForGood || link->closed() || !rejoin) break;
    // The document stays; the peers are no longer known until the rejoin.
    out->disconnected();
    awareness->forget_all();
    trace::event(trace::Level::Warn, kMpTarget, "mp: connection lost, joining the session again");
    ws = co_await rejoin_with_backoff(link, rejoin, timing);
  }
  at_end.ran_to_end = true;
}

std::uint32_t count_peers(const crdt::Awareness& awareness) {
  return static_cast<std::uint32_t>(awareness.with_state());
}

void PeerCount::update(std::uint32_t peers) {
  auto count = count_.lock();
  if (count->closed || count->last == peers) return;
  count->last = peers;
  events_->send(MpEvent(MpEvent::PeersChanged{peers}));
}

void PeerCount::close() {
  auto count = count_.lock();
  if (count->closed) return;
  count->closed = true;
  // Also when the count is 0 already: subscribers tell the end from a
  // rejoin by it.
  count->last = 0;
  events_->send(MpEvent(MpEvent::PeersChanged{0}));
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
