#include "vorn_core/vorn_data/mp/session.hpp"

#include <fmt/format.h>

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

constexpr Clock::duration kSyncLimit = std::chrono::seconds(15);

DataError fault(std::string message, std::source_location loc = std::source_location::current()) {
  return DataError(Fault::internal(message, loc));
}

// Invalid UTF-8 becomes U+FFFD, one per byte that starts no sequence.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) append_utf8(out, next_code_point(s, i));
  return out;
}

DataError connect_failure(std::string_view uri, const WsError& e) {
  if (e.response) {
    return fault(fmt::format("WS connect to {} failed: {} {} (body: {})", uri, e.response->status, e.response->reason,
                             lossy_utf8(e.response->body)));
  }
  return fault(fmt::format("WS connect to {} failed: {}", uri, e.message));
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
  if (!url) co_return Err(fault(fmt::format("WS connect to {} failed: {}", session_uri, url.error())));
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
  if (auto sent = co_await s.ws->send(std::move(first)); !sent)
    co_return Err(fault(fmt::format("WS send failed: {}", sent.error().message)));

  // Complete once the server's answer to our SyncStep1 has been applied:
  // whatever it sends before (its own SyncStep1, presence, updates) does not
  // end the wait, and a server that keeps sending does not prolong it.
  const Clock::time_point deadline = now() + kSyncLimit;
  for (bool synced = false; !synced;) {
    auto timer = sleep(std::max(Clock::duration::zero(), deadline - now()));
    std::optional<Received> item = co_await receive_within(s.ws, std::move(timer));
    if (!item) co_return Err(fault("initial sync timed out (15s)"));
    if (!*item) co_return Err(fault(fmt::format("WS recv failed: {}", item->error().message)));
    if (!item->value()) co_return Err(fault("WS closed before initial sync"));
    WsMessage& m = *item->value();
    if (m.kind != WsMessage::Kind::kBinary) continue;
    trace::event(trace::Level::Debug, kMpTarget, "mp: received initial sync message",
                 {trace::field("len", m.data.size())});
    // Moved, not copied: the document keeps ranges of it for large contents.
    auto payload = std::make_shared<const crdt::Bytes>(std::move(m.data));
    HandledPayload handled = handle_session_payload(*s.awareness, std::move(payload), std::string(kRemoteOrigin));
    if (handled.error) co_return Err(fault(fmt::format("initial sync handle failed: {}", handled.error->text())));
    for (const crdt::Message& reply : handled.replies) {
      if (auto sent = co_await s.ws->send(crdt::encode_message(reply)); !sent)
        co_return Err(fault(fmt::format("WS send reply failed: {}", sent.error().message)));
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
