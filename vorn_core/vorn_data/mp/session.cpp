#include "vorn_core/vorn_data/mp/session.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/uri_text.hpp"
#include "platform/base/utf8.hpp"
#include "platform/crdt/sync.hpp"
#include "platform/rt/time.hpp"
#include "platform/trace/event.hpp"
#include "vorn_core/vorn_data/mp/session_payload.hpp"
#include "vorn_core/vorn_data/mp/session_url.hpp"

namespace vorn::core::mp {

namespace asio = boost::asio;
namespace crdt = platform::crdt;
namespace trace = platform::trace;
using platform::rt::Clock;
using platform::ws::WsClient;
using platform::ws::WsError;
using platform::ws::WsMessage;

namespace {

// The longest silence of the server during the initial sync.
constexpr std::uint32_t kSilenceSeconds = 15;
constexpr Clock::duration kSilenceLimit = std::chrono::seconds(kSilenceSeconds);
// How often a join that waits looks at the bytes arriving.
constexpr Clock::duration kProgressCheck = std::chrono::milliseconds(500);

DataError session_error(SessionError e) { return DataError(std::move(e)); }

// A session's document, whose memory goes back to the system with it: a
// long session leaves the allocator many small free blocks it would keep.
std::shared_ptr<crdt::Doc> session_doc() {
  return std::shared_ptr<crdt::Doc>(new crdt::Doc(), [](crdt::Doc* doc) {
    delete doc;
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
  });
}

// Invalid UTF-8 becomes U+FFFD, one per byte that starts no sequence.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) append_utf8(out, next_code_point(s, i));
  return out;
}

DataError connect_failure(const std::string& uri, const WsError& e) {
  if (e.response) {
    return session_error(SessionError::Refused{uri, e.response->status, e.response->reason,
                                               lossy_utf8(e.response->body)});
  }
  return session_error(SessionError::Unreachable{uri, e.message});
}

asio::awaitable<void> steady_sleep(Clock::duration d) { co_await platform::rt::sleep(d); }

}  // namespace

asio::awaitable<Result<OpenedSession, DataError>> open_session(asio::any_io_executor io, std::string session_uri,
                                                               trace::Secret<std::string> token, SessionClock clock,
                                                               Rejoining rejoin) {
  auto now = clock.now ? clock.now : std::function<Clock::time_point()>(&Clock::now);
  auto sleep = clock.sleep ? clock.sleep : std::function<asio::awaitable<void>(Clock::duration)>(&steady_sleep);

  auto url = session_url(session_uri, token);
  // Messages and records name the session without what may be secret in
  // its URI (user information, query).
  session_uri = platform::uri_for_display(session_uri);
  if (!url) co_return Err(session_error(SessionError::Unreachable{session_uri, url.error()}));
  auto connected = co_await WsClient::connect(io, url->expose());
  if (!connected) co_return Err(connect_failure(session_uri, connected.error()));
  OpenedSession s;
  s.ws = std::move(*connected);
  trace::event(trace::Level::Info, kMpTarget, "mp: WS connected", {trace::field("url", session_uri)});

  const bool rejoining = rejoin.awareness != nullptr;
  if (rejoining) {
    s.awareness = std::move(rejoin.awareness);
    s.doc = s.awareness->doc_handle();
  } else {
    s.doc = session_doc();
    s.awareness = std::make_shared<crdt::Awareness>(s.doc);
  }
  if (rejoin.connected) rejoin.connected(s.ws);

  crdt::Encoder opening;
  {
    crdt::ReadTxn t = s.doc->read();
    crdt::encode_message(crdt::SyncStep1{t.state_vector().encode()}, opening);
  }
  crdt::encode_message(crdt::AwarenessUpdate{s.awareness->encode_update()}, opening);
  crdt::Bytes first = opening.take();
  trace::event(trace::Level::Info, kMpTarget, "mp: sending SyncStep1", {trace::field("len", first.size())});
  auto broken = [&session_uri](const WsError& e) {
    return session_error(SessionError::Broken{session_uri, e.message});
  };
  if (auto sent = co_await s.ws->send(std::move(first)); !sent) co_return Err(broken(sent.error()));

  // Complete once the server's answer to our SyncStep1 has been applied:
  // whatever it sends before (its own SyncStep1, presence, updates) does not
  // end the wait. Two limits, both on time without something: no byte at
  // all (Silent), and no progress of the document (Unanswered): a message
  // arriving in pieces (a large document on a slow link keeps the join
  // going for as long as its bytes flow) or one that adds to the document.
  // Texts, pings, presence and updates that add nothing are talk, which
  // keeps neither limit away. A close ends the join at once.
  Clock::time_point last_byte = now();
  Clock::time_point last_progress = last_byte;
  WsClient::Progress seen = s.ws->progress();
  auto state_of = [&s] { return s.doc->read().state_vector().encode(); };
  bool answered = false;  // our SyncStep2 went out: the server has what it lacked
  for (bool synced = false; !synced;) {
    const Clock::time_point at = now();
    const Clock::time_point limit = std::min(last_byte, last_progress) + kSilenceLimit;
    auto timer = sleep(std::clamp<Clock::duration>(limit - at, Clock::duration::zero(), kProgressCheck));
    auto item = co_await platform::rt::timeout(std::move(timer), s.ws->receive());
    const WsClient::Progress got = s.ws->progress();
    if (got.received != seen.received) {
      last_byte = now();
      if (got.partial > 0) last_progress = last_byte;
    }
    seen = got;
    if (!item) {
      if (now() - last_byte >= kSilenceLimit)
        co_return Err(session_error(SessionError::Silent{session_uri, kSilenceSeconds}));
      if (now() - last_progress >= kSilenceLimit)
        co_return Err(session_error(SessionError::Unanswered{session_uri, kSilenceSeconds}));
      continue;
    }
    if (!*item) co_return Err(broken(item->error()));
    if (!item->value() || item->value()->kind == WsMessage::Kind::kClose)
      co_return Err(session_error(SessionError::Closed{session_uri}));
    WsMessage& m = *item->value();
    if (m.kind != WsMessage::Kind::kBinary) continue;
    trace::event(trace::Level::Debug, kMpTarget, "mp: received initial sync message",
                 {trace::field("len", m.data.size())});
    const crdt::Bytes before = state_of();
    // Moved, not copied: the document keeps ranges of it for large contents.
    auto payload = std::make_shared<const crdt::Bytes>(std::move(m.data));
    HandledPayload handled = handle_session_payload(*s.awareness, std::move(payload), std::string(kRemoteOrigin));
    if (handled.error) co_return Err(session_error(SessionError::BadData{session_uri, handled.error->text()}));
    if (state_of() != before) last_progress = now();
    for (const crdt::Message& reply : handled.replies) {
      answered = answered || std::holds_alternative<crdt::SyncStep2>(reply);
      if (auto sent = co_await s.ws->send(crdt::encode_message(reply)); !sent) co_return Err(broken(sent.error()));
    }
    synced = handled.step2;
  }
  if (rejoining && !answered) {
    // The server did not say what it holds, so our answer did not carry the
    // edits made while the session was down: send them all (what it holds
    // already changes nothing there).
    crdt::Bytes all;
    {
      crdt::ReadTxn t = s.doc->read();
      all = crdt::encode_message(crdt::SyncUpdate{t.encode_state_as_update(crdt::StateVector())});
    }
    if (auto sent = co_await s.ws->send(std::move(all)); !sent) co_return Err(broken(sent.error()));
  }

  {
    crdt::ReadTxn t = s.doc->read();
    auto fs = t.get_map("fs");
    s.files = fs ? fs->len(t) : 0;
  }
  trace::event(trace::Level::Info, kMpTarget, "mp: initial sync complete", {trace::field("files", s.files)});
  co_return s;
}

}  // namespace vorn::core::mp
