// Opening of a session and its initial sync against scripted WebSocket
// servers: the timing rows (on a clock the test moves, so the 15-second
// limit is neither waited for nor judged on this machine's speed), the
// failure rows, and the token's travel.
#include "vorn_core/vorn_data/mp/session.hpp"

#include <gtest/gtest.h>

#include "platform/base/uri_text.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/crdt/sync.hpp"
#include "platform/rt/tests/run.hpp"
#include "vorn_core/vorn_data/mp/tests/session_server.hpp"

namespace vorn::core::mp {
namespace {

using platform::uri_for_display;

namespace asio = boost::asio;
namespace crdt = platform::crdt;
namespace rt = platform::rt;
using namespace std::chrono_literals;
using platform::debug::debug_text;
using platform::trace::Secret;
using platform::ws::WsClient;
using rt::Clock;
using rt::testing::run_awaitable;

constexpr const char* kToken = "s3cr3t&tok/en";
constexpr const char* kEncodedToken = "s3cr3t%26tok%2Fen";

// A clock that moves only when the test moves it, in step with what the
// server sent and the join received: the limits are judged on it, never on
// how fast this machine ran the join.
struct ManualClock {
  const Clock::time_point start = Clock::now();
  std::atomic<Clock::rep> passed{0};
  std::atomic<Clock::rep> waiting_since{-1};  // `passed` when the join began its latest wait

  Clock::time_point now() const { return start + Clock::duration(passed.load()); }
  void advance(Clock::duration d) { passed.fetch_add(d.count()); }
  Clock::duration taken() const { return now() - start; }
  SessionClock clock() {
    SessionClock c;
    c.now = [this] { return now(); };
    c.sleep = [this](Clock::duration d) -> asio::awaitable<void> {
      // One reading for both: a step that moves the clock between them
      // would wait for a wait that began before it.
      const Clock::rep at = passed.load();
      waiting_since.store(at);
      const Clock::time_point until = start + Clock::duration(at) + d;
      while (now() < until) co_await rt::sleep(1ms);
    };
    return c;
  }
};

std::string hex(const crdt::Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  }
  return s;
}

// A SyncStep2 that carries "fs" with a file map and a plain value.
crdt::Bytes step2_with_two_keys() {
  crdt::Doc src(5);
  {
    crdt::WriteTxn t = src.write();
    crdt::MapRef fs = t.get_or_create_map("fs");
    crdt::MapRef f = fs.insert_map(t, "a.txt");
    f.insert(t, "content", crdt::Any::bytes({'h', 'i'}));
    fs.insert(t, "odd", crdt::Any::string("not a file"));
  }
  return crdt::encode_message(crdt::SyncStep2{src.read().encode_state_as_update(crdt::StateVector{})});
}

// An empty sync update: a binary message that adds nothing.
constexpr const char* kNothingNew = "0002020000";

class SessionOpen : public testing::SessionServerTest {
 protected:
  Result<OpenedSession, DataError> open(const std::string& uri, SessionClock clock = {}, Rejoining rejoin = {}) {
    return run_awaitable(
        open_session(io().executor(), uri, Secret<std::string>(kToken), std::move(clock), std::move(rejoin)));
  }

  // Joins `uri` (a held route: its server acts only when told) while another
  // thread runs `step(0)`, `step(1)`, ... until the join has ended or
  // `max_steps` have run. A step tells the server what to send (`held`),
  // and moves `clock`.
  Result<OpenedSession, DataError> join_in_steps(const std::string& uri, ManualClock& clock, int max_steps,
                                                 const std::function<void(int)>& step) {
    ended_ = false;
    expected_ = 0;
    std::thread driver([&] {
      // Once connected: the server has made this join's connection the held one.
      if (!wait_for([&] { return connected(); })) ADD_FAILURE() << "the join never connected";
      for (int i = 0; i < max_steps && !ended_; ++i) step(i);
    });
    auto keep = [this](const std::shared_ptr<WsClient>& ws) {
      std::lock_guard lock(mu_);
      ws_ = ws;
    };
    auto s = open(uri, clock.clock(), Rejoining{nullptr, keep});
    ended_ = true;
    driver.join();
    std::lock_guard lock(mu_);
    ws_.reset();
    return s;
  }

  // Sends `cmd` (a held_* command) and waits until the join has received
  // what it sent: whole messages, or with `partial` any of their bytes.
  void held(const nlohmann::json& cmd, bool partial = false) {
    const nlohmann::json r = command(cmd);
    if (!r.is_object() || !r.contains("bytes")) {
      ADD_FAILURE() << "no answer to " << cmd.dump();
      return;
    }
    expected_ += r["bytes"].get<std::uint64_t>();
    if (!wait_for([&] {
          const WsClient::Progress p = progress();
          return p.received >= expected_ && (partial || p.partial == 0);
        }))
      ADD_FAILURE() << "the join never received what " << cmd.dump() << " sent";
  }

  // Moves `clock` on by `d` and waits until the join has judged its limits
  // at the new time: it has begun a wait since, or ended. A step of at
  // least the join's longest wait (500 ms) ends the wait it is in.
  void tick(ManualClock& clock, Clock::duration d) {
    clock.advance(d);
    const Clock::rep now = clock.passed.load();
    if (!wait_for([&] { return clock.waiting_since.load() >= now; })) ADD_FAILURE() << "the join never woke";
  }

  // Sends a binary message and waits until the join has handled it.
  void held_binary(const std::string& hex_bytes) {
    const std::size_t before = handled();
    held({{"cmd", "held_send"}, {"hex", hex_bytes}});
    if (!wait_for([&] { return handled() > before; })) ADD_FAILURE() << "the join never handled " << hex_bytes;
  }

 private:
  // Polls `done` until it holds (true), or the join has ended or a bound
  // that only a stuck test reaches has passed (false, which is a failure
  // only while the join runs).
  bool wait_for(const std::function<bool()>& done) {
    const auto bound = Clock::now() + 30s;
    while (!done()) {
      if (ended_) return true;
      if (Clock::now() > bound) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  bool connected() {
    std::lock_guard lock(mu_);
    return ws_ != nullptr;
  }
  WsClient::Progress progress() {
    std::lock_guard lock(mu_);
    return ws_ ? ws_->progress() : WsClient::Progress{};
  }
  // Binary messages the join has taken during its initial sync.
  static std::size_t handled() {
    const auto m = messages();
    return static_cast<std::size_t>(std::count(m.begin(), m.end(), "mp: received initial sync message"));
  }

  std::atomic<bool> ended_{false};
  std::uint64_t expected_ = 0;  // driver thread: payload bytes the server was told to send
  std::mutex mu_;
  std::shared_ptr<WsClient> ws_;  // guarded by mu_: the join's connection
};

TEST_F(SessionOpen, WithoutBytesOrProgressTheInitialSyncEndsAfterFifteenSeconds) {
  struct Case {
    const char* name;
    bool texts;
    const char* message;  // after "multiplayer session {uri} "
  };
  // Every second a ping, which is no bytes of a message; in the second case
  // also a text, which is bytes, but talk.
  const Case cases[] = {
      {"pings", false, "sent nothing for 15s during its initial sync"},
      {"texts and pings", true, "did not answer the sync for 15s during its initial sync"},
  };
  const std::string uri = base() + "/script?then=held";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto s = join_in_steps(uri, clock, 40, [&](int) {
      held({{"cmd", "held_send"}, {"ping", true}});
      if (c.texts) held({{"cmd", "held_send"}, {"text", "hello"}});
      tick(clock, 500ms);
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(session_message(s.error()), "multiplayer session " + uri_for_display(uri) + " " + c.message);
    EXPECT_GE(clock.taken(), Clock::duration(15s));
    EXPECT_EQ(messages(), (std::vector<std::string>{"mp: WS connected", "mp: sending SyncStep1"}));
    capture()->clear();
  }
}

TEST_F(SessionOpen, TheAnswerToOurStepOneCompletesTheInitialSyncAtOnce) {
  ManualClock clock;  // never moves: the answer alone ends the join
  const std::string path = "/script?send=" + hex(step2_with_two_keys()) + "&then=silent";
  auto s = open(base() + path, clock.clock());
  ASSERT_TRUE(s) << fault_message(s.error());
  EXPECT_EQ(s->files, 2u);  // every live key, files or not
  {
    crdt::ReadTxn t = s->doc->read();
    auto fs = t.get_map("fs");
    ASSERT_TRUE(fs);
    EXPECT_TRUE(fs->get(t, "a.txt").has_value());
  }
  EXPECT_EQ(messages(), (std::vector<std::string>{"mp: WS connected", "mp: sending SyncStep1",
                                                  "mp: received initial sync message", "mp: initial sync complete"}));
  auto events = capture()->events_for(kMpTarget);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].fields, (std::vector<platform::trace::Field>{platform::trace::field("url", base() + "/script")}));
  EXPECT_EQ(events[1].fields, (std::vector<platform::trace::Field>{platform::trace::field("len", std::uint64_t{7})}));
  EXPECT_EQ(events[3].fields, (std::vector<platform::trace::Field>{platform::trace::field("files", std::uint64_t{2})}));
  // The token travelled in the query, encoded, after the URI's own query.
  auto urls = command({{"cmd", "urls"}})["urls"];
  ASSERT_FALSE(urls.empty());
  EXPECT_EQ(urls.back(), path + "&token=" + kEncodedToken);
  EXPECT_FALSE(logged_anywhere("s3cr3t"));
}

// Regression: the initial sync ended 100 ms after the first message (a
// server's own SyncStep1 comes first), so the session was handed out
// without its files; a server that kept sending held it back instead.
TEST_F(SessionOpen, MessagesBeforeTheAnswerDoNotEndOrProlongTheInitialSync) {
  const crdt::Bytes server_step1 = crdt::encode_message(crdt::SyncStep1{crdt::StateVector{}.encode()});
  const std::string step2 = hex(step2_with_two_keys());
  struct Case {
    const char* name;
    std::string path;
  };
  // The answer comes 400 ms after the server's first messages (and a close
  // 200 ms after it).
  const Case cases[] = {
      {"the server's step one first, then silence",
       "/script?send=" + hex(server_step1) + "&then=silent&later=" + step2},
      {"a server that keeps sending", "/script?send=" + hex(server_step1) + "&then=busy&later=" + step2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open(base() + c.path);
    ASSERT_TRUE(s) << fault_message(s.error());
    EXPECT_EQ(s->files, 2u);
    crdt::ReadTxn t = s->doc->read();
    auto fs = t.get_map("fs");
    ASSERT_TRUE(fs);
    EXPECT_TRUE(fs->get(t, "a.txt").has_value());
  }
}

// Regression: the limit restarted only on a whole message, so a document
// sent as one message that took longer than 15 s to arrive could never be
// joined; and a server that kept talking without answering the sync kept
// the join waiting without a bound. The limits count bytes and progress:
// a large answer whose bytes flow for 30 s joins; talk without an answer,
// or talk and then silence, ends the join 15 s after the last progress.
TEST_F(SessionOpen, TheLimitsCountBytesAndProgressNotWholeMessages) {
  struct Case {
    const char* name;
    int steps;
    std::function<void(ManualClock&, int)> step;
    std::optional<std::string> fails;  // the message after "multiplayer session {uri} "
  };
  const std::string answer = hex(step2_with_two_keys());
  const Case cases[] = {
      {"a large answer dripped over 30 s", 40,
       [&](ManualClock& clock, int i) {
         if (i == 0) held({{"cmd", "held_drip"}, {"bytes", 4'000'000}, {"pieces", 40}});
         tick(clock, 750ms);
         held({{"cmd", "held_drip"}}, /*partial=*/true);
       },
       std::nullopt},
      {"talk, and the answer 25 s after the opening", 40,
       [&](ManualClock& clock, int i) {
         if (i < 25) held_binary(kNothingNew);
         if (i == 25) held_binary(answer);
         tick(clock, 500ms);
         tick(clock, 500ms);
       },
       "did not answer the sync for 15s during its initial sync"},
      {"talk for 5 s, then silence", 40,
       [&](ManualClock& clock, int i) {
         if (i < 5) held_binary(kNothingNew);
         tick(clock, 500ms);
         tick(clock, 500ms);
       },
       "did not answer the sync for 15s during its initial sync"},
  };
  const std::string uri = base() + "/script?then=held";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto s = join_in_steps(uri, clock, c.steps, [&](int i) { c.step(clock, i); });
    if (!c.fails) {
      ASSERT_TRUE(s) << debug_text(s.error());
      EXPECT_EQ(s->files, 1u);
      EXPECT_GT(clock.taken(), Clock::duration(20s));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(session_message(s.error()), "multiplayer session " + uri_for_display(uri) + " " + *c.fails);
      EXPECT_GE(clock.taken(), Clock::duration(15s));
    }
  }
}

// Regression: a close frame with the TCP connection left open was waited
// out until the 15-second limit, and then reported as silence.
TEST_F(SessionOpen, ACloseFrameEndsTheInitialSyncAtOnce) {
  ManualClock clock;  // never moves: the close frame alone ends the join
  const std::string uri = base() + "/script?then=closeframe";
  auto s = open(uri, clock.clock());
  ASSERT_FALSE(s);
  EXPECT_EQ(session_message(s.error()),
            "multiplayer session " + uri_for_display(uri) + " closed the connection before its initial sync ended");
}

// Regression: a refused handshake, an unreachable server and a server that
// breaks off or sends what the document refuses read as internal bugs.
TEST_F(SessionOpen, EveryFailureIsASessionErrorThatNamesTheUriAndNeverTheToken) {
  struct Case {
    std::string uri;
    std::string message;  // after "multiplayer session {uri} "
  };
  const std::string b = base();
  const Case cases[] = {
      {b + "/reject", "refused the connection: 401 Unauthorized (body: no token \xEF\xBF\xBD)"},
      {"ws://127.0.0.1:1/s", "could not be reached: connect: Connection refused"},
      {"http://127.0.0.1:1/s", "could not be reached: session URI is not a ws:// or wss:// URL"},
      // A close before the answer to our step one, after a message that
      // needs no reply.
      {b + "/script?send=" + hex(crdt::encode_message(crdt::SyncUpdate{{0, 0}})) + "&then=close",
       "closed the connection before its initial sync ended"},
      {b + "/script?then=close", "closed the connection before its initial sync ended"},
      // A message the protocol handler refuses.
      {b + "/script?send=09", "sent data the document cannot apply: unknown message kind: message kind 9"},
      // Regression: the password and the query were echoed.
      {"ws://alice:pa55word@127.0.0.1:1/room?sig=abc123",
       "could not be reached: URL with user information is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto s = open(c.uri);
    ASSERT_FALSE(s);
    EXPECT_EQ(session_message(s.error()), "multiplayer session " + uri_for_display(c.uri) + " " + c.message);
    EXPECT_EQ(platform::debug::display_text(s.error()),
              "multiplayer session " + uri_for_display(c.uri) + " " + c.message);
    EXPECT_EQ(debug_text(s.error()).find("s3cr3t"), std::string::npos);
    for (const char* secret : {"pa55word", "alice", "sig=", "abc123"})
      EXPECT_EQ(debug_text(s.error()).find(secret), std::string::npos) << secret;
  }
  EXPECT_FALSE(logged_anywhere("s3cr3t"));
}

}  // namespace
}  // namespace vorn::core::mp
