#include "vorn_core/vorn_data/mp/session.hpp"

#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/utf8.hpp"
#include "platform/crdt/sync.hpp"
#include "platform/rt/select.hpp"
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

DataError session_error(SessionError e) { return DataError(std::move(e)); }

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

// The next item of the connection, or none when `limit` passed first.
using Received = Result<std::optional<WsMessage>, WsError>;
asio::awaitable<std::optional<Received>> receive_within(std::shared_ptr<WsClient> ws,
                                                        asio::awaitable<void> timer) {
  auto r = co_await platform::rt::select(ws->receive(), std::move(timer));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

}  // namespace

asio::awaitable<Result<OpenedSession, DataError>> open_session(asio::any_io_executor io, std::string session_uri,
                                                               trace::Secret<std::string> token, SessionClock clock) {
  auto now = clock.now ? clock.now : std::function<Clock::time_point()>(&Clock::now);
  auto sleep = clock.sleep ? clock.sleep : std::function<asio::awaitable<void>(Clock::duration)>(&steady_sleep);

  auto url = session_url(session_uri, token);
  if (!url) co_return Err(session_error(SessionError::Unreachable{session_uri, url.error()}));
  auto connected = co_await WsClient::connect(io, url->expose());
  if (!connected) co_return Err(connect_failure(session_uri, connected.error()));
  OpenedSession s;
  s.ws = std::move(*connected);
  trace::event(trace::Level::Info, kMpTarget, "mp: WS connected", {trace::field("url", session_uri)});

  s.doc = std::make_shared<crdt::Doc>();
  s.awareness = std::make_shared<crdt::Awareness>(s.doc);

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
  // end the wait. The limit is on silence: every message of the document
  // starts it afresh, so a large document on a slow link still arrives.
  // Texts and pings carry no document and do not.
  Clock::time_point deadline = now() + kSilenceLimit;
  for (bool synced = false; !synced;) {
    auto timer = sleep(std::max(Clock::duration::zero(), deadline - now()));
    std::optional<Received> item = co_await receive_within(s.ws, std::move(timer));
    if (!item) co_return Err(session_error(SessionError::Silent{session_uri, kSilenceSeconds}));
    if (!*item) co_return Err(broken(item->error()));
    if (!item->value()) co_return Err(session_error(SessionError::Closed{session_uri}));
    WsMessage& m = *item->value();
    if (m.kind != WsMessage::Kind::kBinary) continue;
    deadline = now() + kSilenceLimit;
    trace::event(trace::Level::Debug, kMpTarget, "mp: received initial sync message",
                 {trace::field("len", m.data.size())});
    // Moved, not copied: the document keeps ranges of it for large contents.
    auto payload = std::make_shared<const crdt::Bytes>(std::move(m.data));
    HandledPayload handled = handle_session_payload(*s.awareness, std::move(payload), std::string(kRemoteOrigin));
    if (handled.error) co_return Err(session_error(SessionError::BadData{session_uri, handled.error->text()}));
    for (const crdt::Message& reply : handled.replies) {
      if (auto sent = co_await s.ws->send(crdt::encode_message(reply)); !sent) co_return Err(broken(sent.error()));
    }
    synced = handled.step2;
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
