/*
 * Tests WsClient against the scripted Node server that ScriptedServerTest starts once per suite,
 * reaching ports the server announces. Connections run on a shared two-thread runtime, and each
 * test blocks on them from its own thread through run_awaitable. The client's TLS roots come from
 * SSL_CERT_FILE, which each test points at the suite's CA, with SSL_CERT_DIR unset. The cases
 * cover round trips over ws and wss, control frames, the message size limit, connections cut by
 * the peer or closed locally while sends are in flight, handshake headers and rejections, and
 * failures from bad URLs and TLS.
 */
#include "platform/ws/ws_client.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/this_coro.hpp>

#include <random>

#include "platform/base/tests/node_child.hpp"
#include "platform/base/tests/scoped_env.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/tests/run.hpp"
#include "platform/ws/tests/scripted_server.hpp"

namespace vorn::platform::ws {
namespace {

namespace asio = boost::asio;
using platform::testing::ScopedEnv;
using rt::testing::run_awaitable;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

using Connected = Result<std::shared_ptr<WsClient>, WsError>;

// The connections' I/O runs here; the tests wait for them from their own thread.
rt::Runtime& io() {
  // OpenSSL first: its exit handler then runs after the runtime's threads
  // have ended, and frees their per-thread state.
  static bool ssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
  // The statics initialise once, but the check runs on every call.
  EXPECT_TRUE(ssl_ready);
  // One runtime with two threads serves every test and lives until the process exits.
  static rt::Runtime r("ws-test", 2);
  return r;
}

asio::awaitable<Connected> connect_here(std::string url, std::vector<WsClient::Header> headers = {},
                                        std::uint64_t max_message = kMaxMessage) {
  co_return co_await WsClient::connect(io().executor(), std::move(url), std::move(headers), max_message);
}

// Sends `data` and returns the next item.
asio::awaitable<Result<std::optional<WsMessage>, WsError>> exchange(std::shared_ptr<WsClient> ws, Bytes data) {
  // A failed send is returned as it is, and no receive is attempted.
  auto sent = co_await ws->send(std::move(data));
  if (!sent) co_return Err(sent.error());
  co_return co_await ws->receive();
}

// The client is taken by shared_ptr value so it stays alive for as long as the coroutine runs.
asio::awaitable<Result<std::optional<WsMessage>, WsError>> receive(std::shared_ptr<WsClient> ws) {
  co_return co_await ws->receive();
}

asio::awaitable<Result<void, WsError>> send(std::shared_ptr<WsClient> ws, Bytes data) {
  co_return co_await ws->send(std::move(data));
}

class WsClientTest : public testing::ScriptedServerTest {
 protected:
  static std::string url(const std::string& scheme, const std::string& host, const char* port_key,
                         const std::string& path) {
    return scheme + "://" + host + ":" + port(port_key) + path;
  }

  std::shared_ptr<WsClient> open(const std::string& u, std::vector<WsClient::Header> headers = {}) {
    auto c = run_awaitable(connect_here(u, std::move(headers)));
    EXPECT_TRUE(c) << c.error().message;
    // A null result on failure lets callers stop with ASSERT_TRUE(ws).
    return c ? *c : nullptr;
  }

  static std::string certs() {
    const char* dir = std::getenv("VORN_TEST_CERTS");
    // An unset variable gives "", so the roots path becomes "/ca.crt".
    return dir ? dir : "";
  }
  // Both variables are set for each test and restored when it ends.
  ScopedEnv roots_{"SSL_CERT_FILE", certs() + "/ca.crt"};
  ScopedEnv no_dir_{"SSL_CERT_DIR", std::nullopt};
};

void expect_message(const Result<std::optional<WsMessage>, WsError>& r, WsMessage::Kind kind, const Bytes& data) {
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->has_value()) << "the stream ended";
  EXPECT_EQ((*r)->kind, kind);
  EXPECT_EQ((*r)->data, data);
}

void expect_end(const Result<std::optional<WsMessage>, WsError>& r) {
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->has_value());
}

TEST_F(WsClientTest, BinaryMessagesRoundTripOverPlainAndTls) {
  // These cover a host name against an IP address over TLS, and a query string that parse_url
  // keeps in the request target "/echo?x=1".
  for (const auto& u : {url("ws", "127.0.0.1", "port", "/echo"), url("wss", "localhost", "tls_port", "/echo"),
                        url("wss", "127.0.0.1", "tls_port", "/echo?x=1")}) {
    SCOPED_TRACE(u);
    auto ws = open(u);
    ASSERT_TRUE(ws);
    // 3 << 20 is 3145728 bytes, which the read loop takes in 48 pieces of kReadPiece (65536).
    Bytes big(3 << 20);
    // Byte i is (i * 7) mod 256, for example byte 40 is 24, so misplaced pieces would show.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    // An empty message must also come back as an empty binary message.
    for (const Bytes& b : {Bytes{0, 1, 2}, Bytes{}, big})
      expect_message(run_awaitable(exchange(ws, b)), WsMessage::Kind::kBinary, b);
  }
}

TEST_F(WsClientTest, TextPingAndCloseArriveAsTheirKindsThenTheStreamEnds) {
  auto ws = open(url("ws", "127.0.0.1", "port", "/echo"));
  ASSERT_TRUE(ws);
  expect_message(run_awaitable(exchange(ws, bytes_of("text"))), WsMessage::Kind::kText, bytes_of("hello"));
  expect_message(run_awaitable(exchange(ws, bytes_of("ping"))), WsMessage::Kind::kPing, bytes_of("p"));
  // The client answered the ping and still works.
  expect_message(run_awaitable(exchange(ws, Bytes{9})), WsMessage::Kind::kBinary, Bytes{9});
  // The close frame reaches the queue at once through the control callback. The read loop then
  // stops without queueing a second close and closes the queue, so every later receive reports the
  // end.
  expect_message(run_awaitable(exchange(ws, bytes_of("close"))), WsMessage::Kind::kClose, bytes_of("bye"));
  expect_end(run_awaitable(receive(ws)));
  expect_end(run_awaitable(receive(ws)));
}

// This matches closed_error() in the client, and the tests compare both the message and the whole
// error.
const WsError kClosed{"send: the connection is closed", std::nullopt};

void expect_closed(const Result<void, WsError>& r) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kClosed.message);
  EXPECT_EQ(r.error(), kClosed);
}

// A send that meets the end of the connection fails as closed; any other outcome but success is a fault.
void expect_sent_or_closed(const Result<void, WsError>& r) {
  // Success passes without further checks.
  if (!r) expect_closed(r);
}

// A message as /frames sends it: byte i is i % 251.
Bytes frames_message(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

TEST_F(WsClientTest, AMessageOverTheLimitEndsTheStreamWithAnErrorNamingIt) {
  // The limit goes to read_message_max and applies to a whole message, across all of its frames.
  constexpr std::uint64_t kLimit = 1000;
  struct Case {
    const char* frames;
    std::size_t total;
    bool fits;
  };
  // `frames` lists the sizes of the frames /frames sends, and `total` is their sum; for example
  // "600,401" makes 1001, one byte over.
  for (const Case& c : {Case{"1000", 1000, true}, Case{"600,400", 1000, true}, Case{"1", 1, true},
                        Case{"1001", 1001, false}, Case{"600,401", 1001, false}, Case{"400,400,400", 1200, false},
                        Case{"70000", 70000, false}}) {
    SCOPED_TRACE(c.frames);
    auto connected = run_awaitable(connect_here(url("ws", "127.0.0.1", "port", "/frames"), {}, kLimit));
    ASSERT_TRUE(connected) << connected.error().message;
    auto ws = *connected;
    auto r = run_awaitable(exchange(ws, bytes_of(c.frames)));
    if (c.fits) {
      expect_message(r, WsMessage::Kind::kBinary, frames_message(c.total));
      // The connection goes on.
      expect_message(run_awaitable(exchange(ws, bytes_of("3"))), WsMessage::Kind::kBinary, frames_message(3));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "receive: a message over the limit of 1000 bytes was refused");
    // A refused message carries no HTTP response.
    EXPECT_FALSE(r.error().response);
    // After queueing the error, the read loop closes the queue, so the stream ends.
    expect_end(run_awaitable(receive(ws)));
    // The writer may not yet have met the end, so the send may still succeed.
    expect_sent_or_closed(run_awaitable(send(ws, Bytes{1})));
  }
}

TEST_F(WsClientTest, AConnectionCutByThePeerEndsTheStreamAndLaterSendsFail) {
  auto ws = open(url("ws", "127.0.0.1", "port", "/echo"));
  ASSERT_TRUE(ws);
  // The peer may cut the connection before the send of "drop" has completed.
  expect_sent_or_closed(run_awaitable(send(ws, bytes_of("drop"))));
  expect_end(run_awaitable(receive(ws)));
  // Sends fail as closed both after the peer's cut and after a local close(), which closes the
  // outgoing queue.
  for (bool closed_here : {false, true}) {
    if (closed_here) ws->close();
    expect_closed(run_awaitable(send(ws, Bytes{1})));
  }
}

// Sends in flight while the connection ends (the peer cuts it, or close()
// here) each succeed or fail as closed, whichever of the two comes first.
TEST_F(WsClientTest, SendsRacingTheEndOfTheConnectionSucceedOrFailAsClosed) {
  // A fixed seed makes the sizes and counts repeat from run to run.
  std::mt19937 rng(36);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    auto ws = open(url("ws", "127.0.0.1", "port", "/echo"));
    ASSERT_TRUE(ws);
    // Even rounds let the peer cut the connection; odd rounds close it locally.
    const bool peer_cuts = round % 2 == 0;
    std::vector<rt::JoinHandle<Result<void, WsError>>> sends;
    if (peer_cuts) sends.push_back(io().spawn(send(ws, bytes_of("drop"))));
    const int extra = static_cast<int>(rng() % 6);
    // Zero to five extra sends are made, each 1 to 3000 bytes of value 7.
    for (int i = 0; i < extra; ++i) sends.push_back(io().spawn(send(ws, Bytes(1 + rng() % 3000, 7))));
    if (!peer_cuts) ws->close();
    for (auto& h : sends) {
      auto joined = run_awaitable(std::move(h).join());
      ASSERT_TRUE(joined);
      expect_sent_or_closed(*joined);
    }
    // Echoes of sends that overtook "drop" may come first; then the stream
    // ends (a reset may be reported once on the way).
    for (int items = 0;; ++items) {
      // At most five echoes and one reported reset can arrive before the end, so eight items is a
      // safe bound.
      ASSERT_LT(items, 8);
      auto r = run_awaitable(receive(ws));
      // Only the end of the stream stops the loop; an error item such as a reset is passed over.
      if (r && !r->has_value()) break;
      if (r) {
        EXPECT_EQ((*r)->kind, WsMessage::Kind::kBinary);
      }
    }
    // After the end, a send always fails as closed.
    expect_closed(run_awaitable(send(ws, Bytes{1})));
  }
}

TEST_F(WsClientTest, CloseEndsAPendingReceive) {
  auto ws = open(url("ws", "127.0.0.1", "port", "/echo"));
  ASSERT_TRUE(ws);
  auto body = [](std::shared_ptr<WsClient> ws) -> asio::awaitable<Result<std::optional<WsMessage>, WsError>> {
    auto ex = co_await asio::this_coro::executor;
    // The close is queued on the executor so that it can run while receive() waits. drop() closes
    // the socket, the read loop sees operation_aborted and closes the queue, and receive then
    // reports the end.
    asio::post(ex, [ws] { ws->close(); });
    co_return co_await ws->receive();
  };
  expect_end(run_awaitable(body(ws)));
}

TEST_F(WsClientTest, ExtraHeadersAreSentWithTheHandshake) {
  // /headers replies with the handshake's headers as JSON, and their names arrive in lower case.
  auto ws = open(url("ws", "127.0.0.1", "port", "/headers"), {{"X-Vorn-Test", "one"}});
  ASSERT_TRUE(ws);
  auto r = run_awaitable(receive(ws));
  ASSERT_TRUE(r && r->has_value());
  auto j = nlohmann::json::parse(std::string((*r)->data.begin(), (*r)->data.end()));
  EXPECT_EQ(j["x-vorn-test"], "one");
}

TEST_F(WsClientTest, AHandshakeAnsweredByHttpCarriesTheResponse) {
  auto r = run_awaitable(connect_here(url("ws", "127.0.0.1", "port", "/reject")));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().response.has_value()) << r.error().message;
  // Because the server answered with HTTP instead of upgrading, the error keeps the status, reason
  // and body.
  EXPECT_EQ(*r.error().response, (HttpResponse{401, "Unauthorized", "no token"}));
  EXPECT_EQ(r.error().message, "handshake: The WebSocket handshake was declined by the remote peer");
}

TEST_F(WsClientTest, ConnectionsThatCannotBeMadeFailWithTheirCause) {
  struct Case {
    std::string url;
    std::string message;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1/", "URL is not ws:// or wss://: http://127.0.0.1/"},
      {"ws:///path", "URL has no host"},
      {"ws://[::1/x", "URL has an unclosed IPv6 address"},
      {"ws://u@127.0.0.1/", "URL with user information is not supported"},
      // The server hangs up instead of answering the handshake.
      {url("ws", "127.0.0.1", "port", "/cut"), "handshake: end of stream"},
      // A certificate for another host name.
      {url("wss", "127.0.0.1", "mismatch_port", "/echo"), "TLS handshake: certificate verify failed (SSL routines)"},
      // TLS expected, plain HTTP found.
      {url("wss", "127.0.0.1", "port", "/echo"), "TLS handshake: wrong version number (SSL routines)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = run_awaitable(connect_here(c.url));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    // None of these failures read an HTTP response, so none is attached.
    EXPECT_FALSE(r.error().response.has_value());
  }
}

TEST_F(WsClientTest, TlsTrustsOnlyTheConfiguredRoots) {
  // This replaces the fixture's roots for this test only, so the server's certificate no longer
  // verifies.
  ScopedEnv other("SSL_CERT_FILE", certs() + "/other.crt");
  auto r = run_awaitable(connect_here(url("wss", "localhost", "tls_port", "/echo")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "TLS handshake: certificate verify failed (SSL routines)");
}

}  // namespace
}  // namespace vorn::platform::ws
