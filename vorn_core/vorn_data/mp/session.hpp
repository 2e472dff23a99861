// Opening of a multiplayer session: connect the WebSocket to the session's
// URL (session_url.hpp), create the session's document and awareness, send
// the opening (a SyncStep1 of the empty document and the awareness update,
// back to back in one binary message) and run the initial sync: every
// binary message from the server is handed to the protocol handler and its
// replies are sent, until the server's SyncStep2 (its answer to our
// SyncStep1) has been applied, so the session's files are there when the
// session is handed out. The initial sync fails when no byte arrives for 15
// seconds, or when the document makes no progress for 15 seconds (a server
// that talks but does not answer); bytes of a message still arriving are
// progress, so a large document on a slow link is waited for as long as it
// flows. A close message or the end of the stream ends it at once (as a
// failure).
//
// Every failure is a DataError holding a SessionError that names the session
// URI, never the token or the URL that carries it.
//
// `open_session` completes on the awaiting coroutine's executor; the
// connection's own tasks run on `io`. The clock (time and sleep) can be
// replaced, so tests reach the 15-second limit without waiting for it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/crdt/awareness.hpp"
#include "platform/crdt/doc.hpp"
#include "platform/rt/time.hpp"
#include "platform/trace/secret.hpp"
#include "platform/ws/ws_client.hpp"
#include "vorn_core/errors/data_error.hpp"

namespace vorn::core::mp {

// Log target of every multiplayer session event.
inline constexpr std::string_view kMpTarget = "vorn_core::vorn_data::mp_backend";

// The origin of the document transactions that apply what the server sent.
// Updates with this origin are the server's own and are never sent back.
inline constexpr std::string_view kRemoteOrigin = "vorn:mp:remote";

// Where the initial sync reads the time and waits. Empty members mean the
// steady clock and a timer.
struct SessionClock {
  std::function<platform::rt::Clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(platform::rt::Clock::duration)> sleep;
};

// A session after its initial sync: the document and awareness hold what
// the server sent, and the connection is open.
struct OpenedSession {
  std::shared_ptr<platform::crdt::Doc> doc;
  std::shared_ptr<platform::crdt::Awareness> awareness;
  std::shared_ptr<platform::ws::WsClient> ws;
  std::size_t files = 0;  // live keys of the root map "fs" after the initial sync
};

// Failures (DataError::Session):
//   Refused       the handshake was answered by HTTP (status, reason, body)
//   Unreachable   any other connection failure, or a URI we refuse
//   Broken        the opening or a reply could not be sent, or receiving failed
//   BadData       the protocol handler rejected a message
//   Closed        a close message or the end of the stream came before the
//                 answer to our SyncStep1
//   Silent        no byte for 15 s
//   Unanswered    bytes, but no progress of the document, for 15 s
// On failure everything created, the connection included, is released.
//
// `rejoin`: the session's own document and awareness, to join again on
// them; the opening then carries the document's state vector, and the
// reply to the server's SyncStep1 carries what the server lacks. Without
// it a new document and awareness are made. `connected` runs once the
// connection is open, before the opening is sent.
struct Rejoining {
  std::shared_ptr<platform::crdt::Awareness> awareness;
  std::function<void(const std::shared_ptr<platform::ws::WsClient>&)> connected;
};
[[nodiscard]] boost::asio::awaitable<Result<OpenedSession, DataError>> open_session(
    boost::asio::any_io_executor io, std::string session_uri, platform::trace::Secret<std::string> token,
    SessionClock clock = {}, Rejoining rejoin = {});

}  // namespace vorn::core::mp
