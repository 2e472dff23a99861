// The sync loop and presence against the session server package with
// JavaScript peers: edits cross both ways without echoes, peers joining and
// leaving change the count, the loop's end closes the session, and local
// edits made while the loop cannot keep up all arrive.
#include "vorn_core/vorn_data/mp/sync_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/base/tests/eventually.hpp"
#include "platform/crdt/sync.hpp"
#include "platform/rt/tests/run.hpp"
#include "platform/rt/time.hpp"
#include "vorn_core/vorn_data/mp/session.hpp"
#include "vorn_core/vorn_data/mp/tests/session_server.hpp"

namespace vorn::core::mp {
namespace {

namespace asio = boost::asio;
namespace crdt = platform::crdt;
namespace rt = platform::rt;
using namespace std::chrono_literals;
using platform::trace::Secret;
using rt::testing::run_awaitable;

using platform::testing::eventually;

std::optional<std::string> file_text(crdt::Doc& doc, const std::string& path) {
  crdt::ReadTxn t = doc.read();
  auto fs = t.get_map("fs");
  if (!fs) return std::nullopt;
  auto v = fs->get(t, path);
  if (!v || !std::holds_alternative<crdt::MapRef>(*v)) return std::nullopt;
  auto c = std::get<crdt::MapRef>(*v).get(t, "content");
  if (!c || !std::holds_alternative<crdt::Any>(*c)) return std::nullopt;
  const auto* b = std::get_if<crdt::Bytes>(&std::get<crdt::Any>(*c).value);
  if (b == nullptr) return std::nullopt;
  return std::string(b->begin(), b->end());
}

void write_file(crdt::Doc& doc, const std::string& path, const std::string& text) {
  crdt::WriteTxn t = doc.write();
  crdt::MapRef f = t.get_or_create_map("fs").insert_map(t, path);
  f.insert(t, "content", crdt::Any::bytes(crdt::Bytes(text.begin(), text.end())));
  f.insert(t, "mode", crdt::Any::number(100644));
}

class SessionLoop : public testing::SessionServerTest {
 protected:
  // Opens a session on `room` and starts its loop on `runtime`.
  void start(const std::string& room, rt::Runtime& runtime = io()) {
    auto s = run_awaitable(
        open_session(io().executor(), base() + "/room/" + room, Secret<std::string>("tok"), SessionClock{}));
    ASSERT_TRUE(s) << fault_message(s.error());
    session_ = std::move(*s);
    link_ = std::make_shared<SessionLink>();
    local_ = observe_local_updates(*session_.doc, link_);
    local_.out->connected(session_.ws);
    loop_.emplace(runtime.spawn(
        ws_sync_loop(session_.ws, session_.awareness, link_, local_.out, local_.registered)));
    session_.ws.reset();  // the loop owns the connection
  }
  struct ScriptRun {
    std::shared_ptr<SessionLink> link;
    std::shared_ptr<crdt::Doc> doc;
  };
  // Opens a session on the scripted route `query`, then runs its loop until
  // the server ends it; the loop must end cleanly.
  void run_script(const std::string& query, ScriptRun& run) {
    auto s = run_awaitable(
        open_session(io().executor(), base() + "/script?" + query, Secret<std::string>("tok"), SessionClock{}));
    ASSERT_TRUE(s) << fault_message(s.error());
    capture()->clear();
    run.doc = s->doc;
    run.link = std::make_shared<SessionLink>();
    LocalUpdates local = observe_local_updates(*s->doc, run.link);
    local.out->connected(s->ws);
    auto loop = io().spawn(ws_sync_loop(std::move(s->ws), s->awareness, run.link, local.out, true));
    auto joined = io().block_on(rt::timeout(20s, loop.join()));
    ASSERT_TRUE(joined);
    EXPECT_TRUE(*joined);
  }
  int frames(const char* kind) {
    auto k = command({{"cmd", "frames"}})["kinds"];
    return k.contains(kind) ? k[kind].get<int>() : 0;
  }
  void TearDown() override {
    if (loop_) loop_->abort();
  }

  // A test's own runtime outlives the loop's handle (members go in reverse).
  std::unique_ptr<rt::Runtime> own_runtime_;
  OpenedSession session_;
  std::shared_ptr<SessionLink> link_;
  LocalUpdates local_;
  std::optional<rt::JoinHandle<void>> loop_;
};

TEST_F(SessionLoop, EditsCrossBothWaysAndRemoteOnesAreNotSentBack) {
  command({{"cmd", "join"}, {"peer", "a"}, {"room", "edits"}});
  command({{"cmd", "file"}, {"peer", "a"}, {"path", "old.txt"}, {"text", "before"}});
  start("edits");
  // The initial sync brought the existing document.
  EXPECT_EQ(file_text(*session_.doc, "old.txt"), "before");

  write_file(*session_.doc, "ours.txt", "from C++");
  EXPECT_EQ(command({{"cmd", "wait_file"}, {"peer", "a"}, {"path", "ours.txt"}, {"text", "from C++"}})["ok"], true);
  const int updates = frames("sync2");
  EXPECT_EQ(updates, 1);

  command({{"cmd", "file"}, {"peer", "a"}, {"path", "theirs.txt"}, {"text", "from JS"}});
  ASSERT_TRUE(eventually([&] { return file_text(*session_.doc, "theirs.txt") == "from JS"; }));
  // A marker edit after it: had the remote edit been echoed, the echo would
  // have reached the server first.
  write_file(*session_.doc, "marker.txt", "m");
  EXPECT_EQ(command({{"cmd", "wait_file"}, {"peer", "a"}, {"path", "marker.txt"}, {"text", "m"}})["ok"], true);
  EXPECT_EQ(frames("sync2"), updates + 1);
  EXPECT_FALSE(link_->closed());
  command({{"cmd", "leave"}, {"peer", "a"}});
}

TEST_F(SessionLoop, PeersJoiningAndLeavingChangeTheCount) {
  command({{"cmd", "join"}, {"peer", "a"}, {"room", "presence"}});
  command({{"cmd", "aw"}, {"peer", "a"}, {"state", {{"name", "a"}}}});
  start("presence");
  ASSERT_TRUE(eventually([&] { return session_.awareness->size() == 1; }));
  auto [tx, rx] = rt::make_broadcast<MpEvent>(64);
  auto sub = observe_peers(session_.awareness, std::make_shared<PeerCount>(std::make_shared<SessionEvents>(tx),
                                                                           count_peers(*session_.awareness)));
  EXPECT_EQ(count_peers(*session_.awareness), 1u);

  auto next_event = [&rx]() -> std::optional<MpEvent> {
    auto r = io().block_on(rt::timeout(20s, rx.recv()));
    if (!r || !*r || !**r) return std::nullopt;
    return ***r;
  };
  command({{"cmd", "join"}, {"peer", "b"}, {"room", "presence"}});
  command({{"cmd", "aw"}, {"peer", "b"}, {"state", {{"name", "b"}}}});
  EXPECT_EQ(next_event(), MpEvent(MpEvent::PeersChanged{2}));
  command({{"cmd", "leave"}, {"peer", "b"}});
  EXPECT_EQ(next_event(), MpEvent(MpEvent::PeersChanged{1}));
  EXPECT_EQ(count_peers(*session_.awareness), 1u);
  command({{"cmd", "leave"}, {"peer", "a"}});
  EXPECT_EQ(next_event(), MpEvent(MpEvent::PeersChanged{0}));
}

TEST_F(SessionLoop, TheLoopsEndClosesTheSessionOnce) {
  command({{"cmd", "join"}, {"peer", "a"}, {"room", "end"}});
  command({{"cmd", "file"}, {"peer", "a"}, {"path", "f"}, {"text", "x"}});
  start("end");
  command({{"cmd", "kick"}});
  auto joined = io().block_on(rt::timeout(20s, loop_->join()));
  ASSERT_TRUE(joined);
  EXPECT_TRUE(*joined);
  loop_.reset();
  EXPECT_TRUE(link_->closed());
  auto msgs = messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "mp: WS connection closed"), 1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "mp: sync loop ended, multiplayer session closed"), 1);
  for (const auto& e : capture()->events_for(kMpTarget)) {
    if (e.message == "mp: sync loop ended, multiplayer session closed") {
      EXPECT_EQ(e.level, platform::trace::Level::Warn);
    }
  }
  // The document stays usable locally; nothing is queued for anyone.
  write_file(*session_.doc, "late.txt", "local only");
  EXPECT_EQ(file_text(*session_.doc, "late.txt"), "local only");
  command({{"cmd", "leave"}, {"peer", "a"}});
}

// Regression: a rejoin attempt that never completed (a connection set-up
// nobody answered) kept the session from ending for good, and the process
// alive with it.
TEST_F(SessionLoop, ARejoinAttemptThatHangsStillEndsTheSessionWithinItsBudget) {
  auto s = run_awaitable(
      open_session(io().executor(), base() + "/room/hang", Secret<std::string>("tok"), SessionClock{}));
  ASSERT_TRUE(s) << fault_message(s.error());
  auto link = std::make_shared<SessionLink>();
  LocalUpdates local = observe_local_updates(*s->doc, link);
  local.out->connected(s->ws);
  auto hangs = []() -> asio::awaitable<Result<std::shared_ptr<platform::ws::WsClient>, DataError>> {
    co_await rt::sleep(std::chrono::hours(1));
    co_return Err(DataError(Fault::internal("unreachable")));
  };
  SessionTiming timing;
  timing.first_backoff = 10ms;
  timing.rejoin_for = 300ms;
  auto loop =
      io().spawn(ws_sync_loop(std::move(s->ws), s->awareness, link, local.out, local.registered, hangs, timing));
  command({{"cmd", "kick"}});
  auto joined = io().block_on(rt::timeout(20s, loop.join()));
  ASSERT_TRUE(joined) << "the loop did not end";
  EXPECT_TRUE(*joined);
  EXPECT_TRUE(link->closed());
  auto msgs = messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "mp: the session cannot be joined again, closing it"), msgs.end());
}

std::string hex(const crdt::Bytes& b);

// An edit is held once the pong of the ping sent after its update comes
// back; pongs the loop did not ask for (another text, a tag never sent)
// confirm nothing.
TEST_F(SessionLoop, OnlyThePongOfOurOwnPingConfirmsAnEdit) {
  crdt::Doc src(5);
  write_file(src, "a.txt", "a");
  const crdt::Bytes step2 =
      crdt::encode_message(crdt::SyncStep2{src.read().encode_state_as_update(crdt::StateVector{})});
  auto s = run_awaitable(open_session(io().executor(), base() + "/script?send=" + hex(step2) + "&then=held&pongs=none",
                                      Secret<std::string>("tok"), SessionClock{}));
  ASSERT_TRUE(s) << fault_message(s.error());
  auto link = std::make_shared<SessionLink>();
  LocalUpdates local = observe_local_updates(*s->doc, link);
  local.out->connected(s->ws);
  loop_.emplace(io().spawn(ws_sync_loop(std::move(s->ws), s->awareness, link, local.out, local.registered)));
  write_file(*s->doc, "ours.txt", "ours");
  const std::uint64_t seq = link->counted();
  ASSERT_TRUE(eventually([&] { return link->sent() >= seq; }));
  EXPECT_EQ(run_awaitable(link->confirmed(seq, 200ms)), Confirmation::kTimedOut);
  auto held = [&](const std::string& pong) {
    command({{"cmd", "held_send"}, {"pong", pong}});
    return run_awaitable(link->confirmed(seq, 200ms));
  };
  EXPECT_EQ(held(""), Confirmation::kTimedOut);
  EXPECT_EQ(held("vorn-held:2"), Confirmation::kTimedOut);  // never asked
  EXPECT_EQ(held("vorn-held:1x"), Confirmation::kTimedOut);
  EXPECT_EQ(held("vorn-held:-1"), Confirmation::kTimedOut);
  EXPECT_EQ(link->held(), 0u);
  command({{"cmd", "held_send"}, {"pong", "vorn-held:1"}});
  EXPECT_EQ(run_awaitable(link->confirmed(seq, 20000ms)), Confirmation::kHeld);
}

std::string hex(const crdt::Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  }
  return s;
}

TEST_F(SessionLoop, ARefusedMessageLeavesTheLoopRunningAndOtherKindsAreIgnored) {
  crdt::Doc src(5);
  write_file(src, "a.txt", "a");
  const crdt::Bytes step2 =
      crdt::encode_message(crdt::SyncStep2{src.read().encode_state_as_update(crdt::StateVector{})});
  const crdt::Bytes step1 = crdt::encode_message(crdt::SyncStep1{crdt::StateVector{}.encode()});
  const crdt::Bytes nothing_new = crdt::encode_message(crdt::SyncUpdate{{0, 0}});
  // After the initial sync: a text, a ping, a message of an unknown kind, a
  // step one (one reply), an update with nothing new (no reply), a close.
  ScriptRun run;
  ASSERT_NO_FATAL_FAILURE(
      run_script("send=" + hex(step2) + "&later=09," + hex(step1) + "," + hex(nothing_new), run));

  using platform::trace::field;
  using platform::trace::Level;
  struct Seen {
    Level level;
    std::string message;
    std::vector<platform::trace::Field> fields;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const auto& e : capture()->events_for(kMpTarget)) seen.push_back({e.level, e.message, e.fields});
  const std::vector<Seen> expected = {
      {Level::Debug, "mp: ws_sync_loop started", {field("sub_active", true)}},
      {Level::Debug, "mp: WS received binary frame", {field("len", std::uint64_t{1})}},
      {Level::Warn, "y-sync protocol error", {field("error", "unknown message kind: message kind 9")}},
      {Level::Debug, "mp: WS received binary frame", {field("len", step1.size())}},
      {Level::Debug, "mp: protocol produced replies", {field("reply_count", std::uint64_t{1})}},
      {Level::Debug, "mp: WS received binary frame", {field("len", nothing_new.size())}},
      {Level::Debug, "mp: protocol produced replies", {field("reply_count", std::uint64_t{0})}},
      {Level::Info, "mp: WS connection closed", {}},
      {Level::Warn, "mp: sync loop ended, multiplayer session closed", {}},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(expected[i].message);
    EXPECT_EQ(seen[i].level, expected[i].level);
    EXPECT_EQ(seen[i].message, expected[i].message);
    EXPECT_EQ(seen[i].fields, expected[i].fields);
  }
  EXPECT_TRUE(run.link->closed());
}

// Regression: an update the document refused was only a WARN, and the
// session went on without it (and without every later update built on it).
TEST_F(SessionLoop, AnUpdateTheDocumentRefusesEndsTheSessionWithAnError) {
  crdt::Doc src(5);
  write_file(src, "a.txt", "a");
  const crdt::Bytes step2 =
      crdt::encode_message(crdt::SyncStep2{src.read().encode_state_as_update(crdt::StateVector{})});
  // An update that claims five clients and ends.
  const crdt::Bytes refused = {0, 2, 1, 5};
  ScriptRun run;
  ASSERT_NO_FATAL_FAILURE(run_script("send=" + hex(step2) + "&later=" + hex(refused), run));
  EXPECT_TRUE(run.link->closed());

  using platform::trace::Level;
  std::vector<std::pair<Level, std::string>> seen;
  for (const auto& e : capture()->events_for(kMpTarget)) seen.emplace_back(e.level, e.message);
  const std::vector<std::pair<Level, std::string>> expected = {
      {Level::Debug, "mp: ws_sync_loop started"},
      {Level::Debug, "mp: WS received binary frame"},
      {Level::Error, "mp: the document refused an update of the session, closing it"},
      {Level::Warn, "mp: sync loop ended, multiplayer session closed"},
  };
  EXPECT_EQ(seen, expected);
  // The document keeps what it had; the refused update left nothing.
  EXPECT_EQ(file_text(*run.doc, "a.txt"), "a");
}

// Blocks the calling runtime thread until `release` is set.
asio::awaitable<void> hold_thread(std::atomic<bool>* started, std::atomic<bool>* release) {
  started->store(true);
  while (!release->load()) std::this_thread::sleep_for(1ms);
  co_return;
}

TEST_F(SessionLoop, AThousandEditsWhileTheLoopCannotKeepUpAllArrive) {
  command({{"cmd", "join"}, {"peer", "a"}, {"room", "burst"}});
  command({{"cmd", "file"}, {"peer", "a"}, {"path", "seed"}, {"text", "s"}});
  own_runtime_ = std::make_unique<rt::Runtime>("mp-slow", 1);
  rt::Runtime& slow = *own_runtime_;
  start("burst", slow);
  // Let the loop register its observer, then hold its only thread.
  ASSERT_TRUE(eventually([&] {
    auto m = messages();
    return std::find(m.begin(), m.end(), "mp: ws_sync_loop started") != m.end();
  }));
  std::atomic<bool> started{false}, release{false};
  auto hold = slow.spawn(hold_thread(&started, &release));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  for (int i = 0; i < 1000; ++i) write_file(*session_.doc, "f" + std::to_string(i), std::to_string(i));
  release.store(true);
  EXPECT_EQ(command({{"cmd", "wait_count"}, {"peer", "a"}, {"count", 1001}})["ok"], true);
  EXPECT_EQ(command({{"cmd", "wait_file"}, {"peer", "a"}, {"path", "f999"}, {"text", "999"}})["ok"], true);
  // The queue overflowed: the rest went as one diff.
  auto m = messages();
  EXPECT_EQ(std::count(m.begin(), m.end(), "mp: outgoing queue full, folding updates into one diff"), 1);
  // 256 queued messages (and one more when the loop was already waiting for
  // the first), then the diff.
  const int sent = frames("sync2");
  EXPECT_GE(sent, 257);
  EXPECT_LE(sent, 258);
  loop_->abort();
  command({{"cmd", "leave"}, {"peer", "a"}});
}

}  // namespace
}  // namespace vorn::core::mp
