// `WsClient`: a WebSocket client connection (ws:// over TCP, wss:// over TLS
// with the project's TLS policy: the peer's certificate and host name are
// always verified, SNI is sent for names). Messages are sent as binary
// frames; incoming messages up to a limit (kMaxMessage unless the caller
// gives another) are accepted, and a longer one ends the stream with an
// error that names the limit.
//
// Inside, one reader task reads frames into a bounded channel that
// `receive()` takes from, and one writer task writes the messages `send()`
// queues, one at a time; both run on one strand of the executor given to
// `connect`. `send` and `receive` may be used from different tasks at the
// same time (a sender and a receiver); several concurrent senders are
// served in turn. Releasing the last handle, or `close()`, drops the
// connection without a closing handshake.
//
// Example:
//   VORN_CO_TRY(std::shared_ptr<WsClient> ws, co_await WsClient::connect(rt.executor(), "ws://host/doc"));
//   VORN_CO_TRY_VOID(co_await ws->send(bytes));
//   auto item = co_await ws->receive();   // a message, none at the end, or an error
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"

namespace vorn::platform::ws {

using Bytes = std::vector<std::uint8_t>;

// The default limit of an incoming message: a file of the largest size a
// write stores (4,294,967,295 bytes, the byte count's cap; also the largest
// typed array a JavaScript peer makes) with the update's framing around it.
inline constexpr std::uint64_t kMaxMessage = (std::uint64_t{4} << 30) + (std::uint64_t{1} << 20);

// The HTTP response that answered the handshake instead of an upgrade.
struct HttpResponse {
  unsigned status = 0;
  std::string reason;  // the status's reason phrase
  std::string body;    // as received (not checked for UTF-8)
  friend bool operator==(const HttpResponse&, const HttpResponse&) = default;
};

struct WsError {
  std::string message;                  // what failed, then the cause
  std::optional<HttpResponse> response;  // when the handshake was refused by an HTTP response

  void display(std::string& out, bool /*alternate*/) const { out += message; }
  void debug_fmt(debug::DebugWriter& w) const;
  friend bool operator==(const WsError&, const WsError&) = default;
};

struct WsMessage {
  enum class Kind { kBinary, kText, kPing, kPong, kClose };
  Kind kind = Kind::kBinary;
  Bytes data;  // the payload; for a close, the reason text
  friend bool operator==(const WsMessage&, const WsMessage&) = default;
};

class WsClient {
 public:
  struct Conn;
  using Header = std::pair<std::string, std::string>;

  // Resolves, connects (TLS for wss://) and performs the handshake with the
  // extra request `headers`. Errors: WsError for a URL we cannot use, a
  // failed resolution, connection, TLS handshake or certificate check, or a
  // refused upgrade (then `response` holds the server's answer).
  // `max_message`: the longest incoming message accepted, in bytes.
  static boost::asio::awaitable<Result<std::shared_ptr<WsClient>, WsError>> connect(
      boost::asio::any_io_executor io, std::string url, std::vector<Header> headers = {},
      std::uint64_t max_message = kMaxMessage);

  explicit WsClient(std::shared_ptr<Conn> c) : conn_(std::move(c)) {}
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Sends `data` as one binary message and waits until it is written.
  // Errors: "send: the connection is closed" once the connection has ended
  // (the peer closed or cut it, `close()`, or an earlier failure), whether
  // the end came before this send or during it; "send: {cause}" for a write
  // that failed otherwise.
  boost::asio::awaitable<Result<void, WsError>> send(Bytes data);
  // Sends a ping frame and waits until it is written (behind the messages
  // queued before it). Errors as for `send`.
  boost::asio::awaitable<Result<void, WsError>> ping();
  // The same, with `payload` (at most 125 bytes, cut there) in the frame: its
  // pong carries it back, in a message of kind kPong from `receive`.
  boost::asio::awaitable<Result<void, WsError>> ping(Bytes payload);
  // How many pong frames have arrived so far; a pong is counted even when
  // `receive` is not being called.
  std::uint64_t pongs() const;
  // What has arrived: payload bytes of every message so far (also of those
  // not yet taken by `receive`), and those of the message being read now
  // (0 between messages).
  struct Progress {
    std::uint64_t received = 0;
    std::uint64_t partial = 0;
  };
  Progress progress() const;
  // The next incoming message; none once the stream has ended (after a close
  // message, the peer's end of the stream, or `close()`). A close message is
  // delivered as soon as its frame arrives, before the closing handshake
  // ends (which may wait on the peer). An error is
  // reported once, then the stream ends; a message longer than the limit is
  // the error "receive: a message over the limit of {limit} bytes was
  // refused" (the connection is dropped).
  boost::asio::awaitable<Result<std::optional<WsMessage>, WsError>> receive();
  // Drops the connection; pending and later sends fail, receive ends.
  void close();

 private:
  boost::asio::awaitable<Result<void, WsError>> write(Bytes data, bool ping);

  std::shared_ptr<Conn> conn_;
};

}  // namespace vorn::platform::ws
