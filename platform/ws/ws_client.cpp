#include "platform/ws/ws_client.hpp"

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/rt/oneshot.hpp"
#include "platform/rt/queue.hpp"
#include "platform/tls/tls_policy.hpp"

namespace vorn::platform::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

void WsError::debug_fmt(debug::DebugWriter& w) const {
  auto s = w.debug_struct("WsError");
  s.field("message", message);
  if (response) s.field("status", response->status).field("reason", response->reason).field("body", response->body);
  s.finish();
}

namespace {

constexpr std::size_t kIncomingCapacity = 64;
// The most bytes one read of a message takes at a time.
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::size_t kOutgoingCapacity = 64;

WsError error(std::string_view stage, const beast::error_code& ec) {
  return WsError{std::string(stage) + ": " + ec.message(), std::nullopt};
}

WsError closed_error() { return WsError{"send: the connection is closed", std::nullopt}; }

WsError too_big_error(std::uint64_t limit) {
  return WsError{"receive: a message over the limit of " + std::to_string(limit) + " bytes was refused",
                 std::nullopt};
}

// Whether a failed write means only that the connection has ended: the
// peer's close or cut, our own close(), or an end the reader saw first
// (Beast then aborts every later operation). Which of these a send meets
// depends on timing alone, so they all read as a closed connection.
bool connection_ended(const beast::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected ||
         ec == asio::ssl::error::stream_truncated || ec == websocket::error::closed;
}

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

Result<Url, WsError> parse_url(std::string_view url) {
  Url u;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    u.tls = true;
    rest = url.substr(6);
  } else {
    return Err(WsError{"URL is not ws:// or wss://: " + std::string(url), std::nullopt});
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (authority.find('@') != std::string_view::npos)
    return Err(WsError{"URL with user information is not supported", std::nullopt});
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Err(WsError{"URL has an unclosed IPv6 address", std::nullopt});
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return Err(WsError{"URL has a malformed authority", std::nullopt});
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Err(WsError{"URL has no host", std::nullopt});
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.host_header = std::string(authority);
  u.target = path.empty() ? "/" : (path.starts_with("?") ? "/" + std::string(path) : std::string(path));
  return u;
}

// A dynamic buffer over the vector a message is handed on in. Unlike
// asio's vector buffer it never shrinks the vector on commit, so reading a
// large message in many pieces fills its room once, not once per piece.
class GrowingBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  explicit GrowingBuffer(Bytes& bytes) : bytes_(&bytes) {}

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return bytes_->max_size(); }
  std::size_t capacity() const { return bytes_->capacity(); }
  const_buffers_type data() const { return asio::const_buffer(bytes_->data(), size_); }
  mutable_buffers_type prepare(std::size_t n) {
    if (bytes_->size() < size_ + n) bytes_->resize(size_ + n);
    return asio::mutable_buffer(bytes_->data() + size_, n);
  }
  void commit(std::size_t n) { size_ = std::min(size_ + n, bytes_->size()); }
  void consume(std::size_t n) {
    const std::size_t k = std::min(n, size_);
    bytes_->erase(bytes_->begin(), bytes_->begin() + static_cast<std::ptrdiff_t>(k));
    size_ -= k;
  }
  // Leaves the vector holding exactly the committed bytes.
  void finish() { bytes_->resize(size_); }

 private:
  Bytes* bytes_;
  std::size_t size_ = 0;
};

struct Outgoing {
  Bytes data;
  rt::OneShotSender<Result<void, WsError>> done;
  bool ping = false;  // a ping frame (`data` its payload) instead of a message
};

}  // namespace

// The state both tasks and every handle share.
struct WsClient::Conn {
  explicit Conn(Strand s) : strand(std::move(s)) {}
  virtual ~Conn() = default;
  virtual void drop() = 0;  // REQUIRES: on the strand

  Strand strand;
  std::uint64_t max_message = kMaxMessage;
  std::atomic<std::uint64_t> pongs{0};
  // Payload bytes read so far, and those of the message being read.
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> partial{0};
  rt::Queue<Result<WsMessage, WsError>> incoming{kIncomingCapacity};
  rt::Queue<Outgoing> outgoing{kOutgoingCapacity};
  // A wss:// connection's TLS context; released after the stream (a member
  // of the derived type) that uses it.
  std::shared_ptr<void> tls_context;
};

namespace {

template <class Stream>
struct ConnT final : WsClient::Conn, std::enable_shared_from_this<ConnT<Stream>> {
  template <class... A>
  ConnT(Strand s, A&&... a) : Conn(s), ws(std::forward<A>(a)...) {}

  void drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void start() {
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) {
        // Told at once: the closing handshake may wait on the peer.
        close_seen = true;
        (void)incoming.try_send(WsMessage{WsMessage::Kind::kClose, Bytes(payload.begin(), payload.end())});
        return;
      }
      if (kind == websocket::frame_type::pong) pongs.fetch_add(1, std::memory_order_acq_rel);
      WsMessage m{kind == websocket::frame_type::ping ? WsMessage::Kind::kPing : WsMessage::Kind::kPong,
                  Bytes(payload.begin(), payload.end())};
      // A control frame that finds the channel full is dropped, not waited for.
      (void)incoming.try_send(std::move(m));
    });
    auto self = this->shared_from_this();
    asio::co_spawn(strand, read_loop(self), asio::detached);
    asio::co_spawn(strand, write_loop(self), asio::detached);
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<ConnT> self) {
    for (;;) {
      // Read straight into the message's own bytes: a large message is
      // handed on without a second copy.
      Bytes data;
      GrowingBuffer buf(data);
      // In pieces, so that a large message shows its progress.
      beast::error_code ec;
      do {
        auto [rec, n] = co_await self->ws.async_read_some(buf, kReadPiece, asio::as_tuple(asio::use_awaitable));
        ec = rec;
        self->received.fetch_add(n, std::memory_order_acq_rel);
        self->partial.fetch_add(n, std::memory_order_acq_rel);
      } while (!ec && !self->ws.is_message_done());
      self->partial.store(0, std::memory_order_release);
      if (ec == websocket::error::closed) {
        if (self->close_seen) break;
        std::string reason(self->ws.reason().reason.c_str());
        WsMessage close{WsMessage::Kind::kClose, Bytes(reason.begin(), reason.end())};
        co_await self->incoming.send(std::move(close));
        break;
      }
      // The peer's end of the stream (TLS or not), or our own close().
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::operation_aborted)
        break;
      if (ec) {
        Result<WsMessage, WsError> failed =
            Err(ec == websocket::error::message_too_big ? too_big_error(self->max_message) : error("receive", ec));
        co_await self->incoming.send(std::move(failed));
        break;
      }
      // The vector may hold room prepared for bytes that never came.
      buf.finish();
      WsMessage m{self->ws.got_binary() ? WsMessage::Kind::kBinary : WsMessage::Kind::kText, std::move(data)};
      co_await self->incoming.send(std::move(m));
    }
    self->incoming.close();
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<ConnT> self) {
    std::optional<WsError> failed;
    while (auto job = co_await self->outgoing.recv()) {
      if (failed) {
        (void)job->done.send(Err(*failed));
        continue;
      }
      beast::error_code ec;
      if (job->ping) {
        websocket::ping_data payload;
        const std::size_t n = std::min<std::size_t>(job->data.size(), payload.max_size());
        payload.assign(reinterpret_cast<const char*>(job->data.data()), n);
        auto [pec] = co_await self->ws.async_ping(payload, asio::as_tuple(asio::use_awaitable));
        ec = pec;
      } else {
        self->ws.binary(true);
        auto [wec, n] = co_await self->ws.async_write(asio::buffer(job->data), asio::as_tuple(asio::use_awaitable));
        ec = wec;
      }
      if (ec) failed = connection_ended(ec) ? closed_error() : error("send", ec);
      (void)job->done.send(ec ? Result<void, WsError>(Err(*failed)) : Result<void, WsError>());
    }
  }

  websocket::stream<Stream> ws;
  bool close_seen = false;  // on the strand
};

template <class Conn>
asio::awaitable<Result<void, WsError>> handshake(Conn& c, const Url& u, const std::vector<WsClient::Header>& headers) {
  c.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  auto decorate = [headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  };
  c.ws.set_option(websocket::stream_base::decorator(decorate));
  c.ws.read_message_max(c.max_message);
  c.ws.auto_fragment(false);
  websocket::response_type res;
  auto [ec] = co_await c.ws.async_handshake(res, u.host_header, u.target, asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return Result<void, WsError>();
  // Errors of the WebSocket category come from checking a response that was
  // read (a status other than 101, missing upgrade headers); the others
  // (end of stream, HTTP parse errors) leave no response to report.
  if (ec.category() == websocket::make_error_code(websocket::error::upgrade_declined).category()) {
    WsError e = error("handshake", ec);
    e.response = HttpResponse{res.result_int(), std::string(res.reason()), res.body()};
    co_return Err(std::move(e));
  }
  co_return Err(error("handshake", ec));
}

asio::awaitable<Result<tcp::resolver::results_type, WsError>> resolve(Strand strand, Url u) {
  tcp::resolver resolver(strand);
  auto [ec, results] = co_await resolver.async_resolve(u.host, u.port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(error("resolve " + u.host, ec));
  co_return results;
}

// Small frames (a ping after an update, whose pong confirms it) go out at
// once instead of waiting for the peer's acknowledgement of the last one.
void no_delay(tcp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<WsClient>, WsError>> WsClient::connect(asio::any_io_executor io, std::string url,
                                                                               std::vector<Header> headers,
                                                                               std::uint64_t max_message) {
  VORN_CO_TRY(Url u, parse_url(url));
  Strand strand = asio::make_strand(io);
  VORN_CO_TRY(tcp::resolver::results_type endpoints, co_await resolve(strand, u));

  if (!u.tls) {
    auto c = std::make_shared<ConnT<beast::tcp_stream>>(strand, strand);
    c->max_message = max_message;
    auto [ec, ep] =
        co_await beast::get_lowest_layer(c->ws).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err(error("connect", ec));
    no_delay(beast::get_lowest_layer(c->ws).socket());
    VORN_CO_TRY_VOID(co_await handshake(*c, u, headers));
    c->start();
    co_return std::make_shared<WsClient>(std::move(c));
  }

  // The context lives as long as the connection that uses it.
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  if (auto r = tls::configure_client_context(ctx->native_handle()); !r)
    co_return Err(WsError{"TLS setup: " + r.error().message, std::nullopt});
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  auto c = std::make_shared<ConnT<TlsStream>>(strand, strand, *ctx);
  c->tls_context = ctx;
  c->max_message = max_message;
  if (auto r = tls::configure_client_connection(c->ws.next_layer().native_handle(), u.host); !r)
    co_return Err(WsError{"TLS setup: " + r.error().message, std::nullopt});
  auto [ec, ep] =
      co_await beast::get_lowest_layer(c->ws).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err(error("connect", ec));
  no_delay(beast::get_lowest_layer(c->ws).socket());
  auto [hec] = co_await c->ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
  if (hec) co_return Err(error("TLS handshake", hec));
  VORN_CO_TRY_VOID(co_await handshake(*c, u, headers));
  c->start();
  co_return std::make_shared<WsClient>(std::move(c));
}

WsClient::~WsClient() { close(); }

void WsClient::close() {
  conn_->outgoing.close();
  auto c = conn_;
  asio::post(c->strand, [c] { c->drop(); });
}

asio::awaitable<Result<void, WsError>> WsClient::send(Bytes data) { return write(std::move(data), false); }

asio::awaitable<Result<void, WsError>> WsClient::ping() { return write(Bytes{}, true); }

asio::awaitable<Result<void, WsError>> WsClient::ping(Bytes payload) { return write(std::move(payload), true); }

std::uint64_t WsClient::pongs() const { return conn_->pongs.load(std::memory_order_acquire); }

WsClient::Progress WsClient::progress() const {
  return Progress{conn_->received.load(std::memory_order_acquire), conn_->partial.load(std::memory_order_acquire)};
}

asio::awaitable<Result<void, WsError>> WsClient::write(Bytes data, bool ping) {
  auto [tx, rx] = rt::make_oneshot<Result<void, WsError>>();
  auto c = conn_;
  Outgoing job{std::move(data), std::move(tx), ping};
  auto queued = co_await c->outgoing.send(std::move(job));
  if (!queued) co_return Err(closed_error());
  auto r = co_await rx.recv();
  if (!r) co_return Err(closed_error());
  co_return std::move(*r);
}

asio::awaitable<Result<std::optional<WsMessage>, WsError>> WsClient::receive() {
  auto c = conn_;
  auto item = co_await c->incoming.recv();
  if (!item) co_return std::optional<WsMessage>();
  if (!*item) co_return Err(std::move(item->error()));
  co_return std::optional<WsMessage>(std::move(**item));
}

}  // namespace vorn::platform::ws
