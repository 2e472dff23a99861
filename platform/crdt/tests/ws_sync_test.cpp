// A document kept in sync over the WebSocket client: against the session
// server package with a JavaScript peer, and against a scripted server for
// the byte-level cases.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "platform/base/tests/node_child.hpp"
#include "platform/base/tests/scoped_env.hpp"
#include "platform/crdt/sync.hpp"
#include "platform/crdt/tests/test_bytes.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/tests/run.hpp"
#include "platform/ws/tests/scripted_server.hpp"
#include "platform/ws/ws_client.hpp"

namespace vorn::platform::crdt {
namespace {

namespace asio = boost::asio;
using platform::testing::NodeChild;
using rt::testing::run_awaitable;
using testing::hex;
using testing::unhex;
using ws::WsClient;
using ws::WsMessage;

rt::Runtime& io() {
  // OpenSSL first: its exit handler then runs after the runtime's threads
  // have ended, and frees their per-thread state.
  static bool ssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
  EXPECT_TRUE(ssl_ready);
  static rt::Runtime r("ws-sync-test", 2);
  return r;
}

nlohmann::json command(NodeChild& c, const nlohmann::json& cmd) {
  EXPECT_TRUE(c.write_line(cmd.dump()));
  auto line = c.read_line(std::chrono::seconds(60));
  EXPECT_TRUE(line) << "no answer to " << cmd.dump();
  return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
}

// One side of a session: a document, its awareness and a connection. Local
// updates are queued as sync messages unless they come from applying a
// received payload.
struct Session {
  std::shared_ptr<Doc> doc = std::make_shared<Doc>();
  std::shared_ptr<Awareness> aw = std::make_shared<Awareness>(doc);
  std::shared_ptr<WsClient> ws;
  std::vector<AwarenessChange> changes;
  std::vector<CrdtError> errors;
  std::vector<std::string> texts;
  std::vector<Bytes> local;
  bool applying = false;
  Subscription doc_sub;
  Subscription aw_sub;

  Session() {
    auto s = doc->observe_update_v1([this](const UpdateEvent& ev) {
      if (!applying) local.push_back(encode_message(SyncUpdate{Bytes(ev.update.begin(), ev.update.end())}));
    });
    EXPECT_TRUE(s);
    doc_sub = std::move(*s);
    aw_sub = aw->on_change([this](const AwarenessChange& c) { changes.push_back(c); });
  }

  Bytes opening() const {
    Encoder e;
    encode_message(SyncStep1{doc->read().state_vector().encode()}, e);
    encode_message(AwarenessUpdate{aw->encode_update()}, e);
    return e.take();
  }
};

asio::awaitable<Result<std::shared_ptr<WsClient>, ws::WsError>> connect(std::string url) {
  co_return co_await WsClient::connect(io().executor(), std::move(url));
}

// Handles received messages (sending the replies) until `done` holds or the
// stream ends; false when it ended or failed first.
asio::awaitable<bool> pump(Session* s, std::function<bool()> done) {
  while (!done()) {
    auto item = co_await s->ws->receive();
    if (!item || !item->has_value()) co_return false;
    const WsMessage& m = **item;
    if (m.kind == WsMessage::Kind::kText) s->texts.emplace_back(m.data.begin(), m.data.end());
    if (m.kind != WsMessage::Kind::kBinary) continue;
    s->applying = true;
    auto replies = handle_payload(*s->aw, m.data);
    s->applying = false;
    if (!replies) {
      s->errors.push_back(replies.error());
      continue;
    }
    for (const auto& r : *replies) {
      auto sent = co_await s->ws->send(encode_message(r));
      if (!sent) co_return false;
    }
  }
  co_return true;
}

asio::awaitable<bool> send_all(std::shared_ptr<WsClient> ws, std::vector<Bytes> messages) {
  for (auto& m : messages) {
    auto sent = co_await ws->send(std::move(m));
    if (!sent) co_return false;
  }
  co_return true;
}

std::optional<Any> fs_value(Doc& d, const std::string& key) {
  ReadTxn t = d.read();
  auto m = t.get_map("fs");
  if (!m) return std::nullopt;
  auto v = m->get(t, key);
  if (!v || !std::holds_alternative<Any>(*v)) return std::nullopt;
  return std::get<Any>(*v);
}

TEST(WsSyncWithJsPeer, DocumentsAndPresenceStayInSync) {
  auto child = NodeChild::start("platform/crdt/tests/yws_peer.mjs");
  ASSERT_TRUE(child) << child.error();
  NodeChild& js = **child;
  const std::string url = "ws://127.0.0.1:" + std::to_string(js.first_line()["port"].get<int>()) + "/room";
  std::uint64_t peer = command(js, {{"cmd", "join"}, {"room", "room"}})["client"].get<std::uint64_t>();
  command(js, {{"cmd", "set"}, {"key", "a"}, {"value", 1}});
  command(js, {{"cmd", "set"}, {"key", "b"}, {"value", "two"}});
  // A state set after the peer's first one (clock 0, which newcomers skip, as
  // every peer does) reaches us at once.
  command(js, {{"cmd", "aw"}, {"state", {{"name", "js0"}}}});

  Session s;
  auto c = run_awaitable(connect(url));
  ASSERT_TRUE(c) << c.error().message;
  s.ws = *c;
  Bytes opening = s.opening();
  EXPECT_EQ(hex(opening), "00000100010100");
  ASSERT_TRUE(run_awaitable(send_all(s.ws, {opening})));

  // The peer's document arrives complete; the peer's presence joins.
  ASSERT_TRUE(run_awaitable(pump(&s, [&] { return fs_value(*s.doc, "b").has_value() && !s.changes.empty(); })));
  EXPECT_EQ(fs_value(*s.doc, "a"), Any::number(1));
  EXPECT_EQ(fs_value(*s.doc, "b"), Any::string("two"));
  EXPECT_TRUE(s.errors.empty());
  EXPECT_TRUE(s.local.empty()) << "a remote update was queued as local";
  EXPECT_EQ(command(js, {{"cmd", "first_bytes"}})["hex"], "00000100010100");
  ASSERT_EQ(s.changes.size(), 1u);
  EXPECT_EQ(s.changes[0], (AwarenessChange{{peer}, {}, {}}));

  // Our update reaches the peer.
  {
    WriteTxn t = s.doc->write();
    t.get_or_create_map("fs").insert(t, "c", Any::string("ours"));
  }
  ASSERT_EQ(s.local.size(), 1u);
  ASSERT_TRUE(run_awaitable(send_all(s.ws, std::exchange(s.local, {}))));
  EXPECT_EQ(command(js, {{"cmd", "wait_key"}, {"key", "c"}})["value"], "ours");

  // Presence: a change, a renewal of the same state (no event), a change, a clear.
  s.changes.clear();
  command(js, {{"cmd", "aw"}, {"state", {{"name", "js"}}}});
  ASSERT_TRUE(run_awaitable(pump(&s, [&] { return s.changes.size() == 1; })));
  command(js, {{"cmd", "aw"}, {"state", {{"name", "js"}}}});
  command(js, {{"cmd", "aw"}, {"state", {{"name", "js2"}}}});
  auto js2 = [&] {
    const auto st = s.aw->states().at(peer).state;
    return st && nlohmann::json::parse(*st, nullptr, false) == nlohmann::json{{"name", "js2"}};
  };
  ASSERT_TRUE(run_awaitable(pump(&s, js2)));
  command(js, {{"cmd", "aw"}, {"state", nullptr}});
  ASSERT_TRUE(run_awaitable(pump(&s, [&] { return !s.aw->states().at(peer).state.has_value(); })));
  EXPECT_EQ(s.changes, (std::vector<AwarenessChange>{{{}, {peer}, {}}, {{}, {peer}, {}}, {{}, {}, {peer}}}));
  EXPECT_EQ(s.aw->size(), 1u);
  EXPECT_TRUE(s.errors.empty());
}

class WsSyncScripted : public ws::testing::ScriptedServerTest {
 protected:
  static std::string script(const std::string& send) {
    return "ws://127.0.0.1:" + port("port") + "/script?send=" + send;
  }
};

TEST_F(WsSyncScripted, StepOneAndStepTwoAreAnsweredAsThePeersExpect) {
  // The server asks for everything (an empty state vector), then sends a
  // step two with one entry of client 5.
  Doc src(5);
  {
    WriteTxn t = src.write();
    t.get_or_create_map("fs").insert(t, "k", Any::integer(3));
  }
  Bytes step2 = encode_message(SyncStep2{src.read().encode_state_as_update(StateVector{})});
  Session s;
  auto c = run_awaitable(connect(script("00000100," + hex(step2))));
  ASSERT_TRUE(c) << c.error().message;
  s.ws = *c;
  ASSERT_TRUE(run_awaitable(pump(&s, [&] { return fs_value(*s.doc, "k").has_value() && !s.texts.empty(); })));
  EXPECT_TRUE(s.errors.empty());
  // Our reply to the step one: a step two of an empty document.
  EXPECT_EQ(s.texts, std::vector<std::string>{"got 00010200" "00"});
  EXPECT_EQ(fs_value(*s.doc, "k"), Any::integer(3));
}

TEST_F(WsSyncScripted, AMalformedPayloadIsAnErrorAndTheConnectionStaysUsable) {
  Session s;
  // Unknown message kind, then a truncated update, then a good step one.
  auto c = run_awaitable(connect(script("09,000205aa,00000100")));
  ASSERT_TRUE(c) << c.error().message;
  s.ws = *c;
  ASSERT_TRUE(run_awaitable(pump(&s, [&] { return !s.texts.empty(); })));
  std::vector<CrdtError> expected = {{CrdtError::Kind::UnknownMessage, "message kind 9"},
                                     {CrdtError::Kind::BadLength, "buffer of 5 bytes but only 1 bytes are left"}};
  EXPECT_EQ(s.errors, expected);
  EXPECT_EQ(s.texts, std::vector<std::string>{"got 0001020000"});
  // And it still carries our messages.
  ASSERT_TRUE(run_awaitable(send_all(s.ws, {encode_message(QueryAwareness{})})));
  ASSERT_TRUE(run_awaitable(pump(&s, [&] { return s.texts.size() == 2; })));
  EXPECT_EQ(s.texts[1], "got 03");
}

TEST_F(WsSyncScripted, ATlsServerWithACertificateForAnotherNameIsRefused) {
  platform::testing::ScopedEnv roots("SSL_CERT_FILE", std::string(std::getenv("VORN_TEST_CERTS")) + "/ca.crt");
  const std::string mismatch_port = port("mismatch_port");
  auto c = run_awaitable(connect("wss://127.0.0.1:" + mismatch_port + "/echo"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "TLS handshake: certificate verify failed (SSL routines)");
  // The same server's certificate chain is trusted: only the name is wrong.
  const std::string ok_port = port("tls_port");
  auto ok = run_awaitable(connect("wss://localhost:" + ok_port + "/echo"));
  EXPECT_TRUE(ok) << ok.error().message;
}

}  // namespace
}  // namespace vorn::platform::crdt
