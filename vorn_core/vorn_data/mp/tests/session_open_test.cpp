// Opening of a session and its initial sync against scripted WebSocket
// servers: the timing rows (with the clock replaced, so the 15-second limit
// is not waited for), the failure rows, and the token's travel.
#include "vorn_core/vorn_data/mp/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/crdt/sync.hpp"
#include "platform/rt/tests/run.hpp"
#include "vorn_core/vorn_data/mp/tests/session_server.hpp"

namespace vorn::core::mp {
namespace {

namespace asio = boost::asio;
namespace crdt = platform::crdt;
namespace rt = platform::rt;
using namespace std::chrono_literals;
using platform::debug::debug_text;
using platform::trace::Secret;
using rt::Clock;
using rt::testing::run_awaitable;

constexpr const char* kToken = "s3cr3t&tok/en";
constexpr const char* kEncodedToken = "s3cr3t%26tok%2Fen";

// A clock that runs `speed` times faster than the steady clock (100: the
// 15-second limit passes in 150 ms). Records every sleep asked for.
struct FakeClock {
  explicit FakeClock(int speed = 100) : speed(speed) {}
  const int speed;
  const Clock::time_point start = Clock::now();
  std::mutex mu;
  std::vector<Clock::duration> sleeps;  // guarded by mu

  Clock::time_point now() const { return start + (Clock::now() - start) * speed; }
  SessionClock clock() {
    SessionClock c;
    c.now = [this] { return now(); };
    c.sleep = [this](Clock::duration d) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu);
        sleeps.push_back(d);
      }
      co_await rt::sleep(d / speed);
    };
    return c;
  }
  std::vector<Clock::duration> taken() {
    std::lock_guard lock(mu);
    return sleeps;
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

class SessionOpen : public testing::SessionServerTest {
 protected:
  Result<OpenedSession, DataError> open(const std::string& uri, SessionClock clock = {}) {
    return run_awaitable(open_session(io().executor(), uri, Secret<std::string>(kToken), std::move(clock)));
  }
};

TEST_F(SessionOpen, WithoutBytesOrProgressTheInitialSyncEndsAfterFifteenSeconds) {
  struct Case {
    const char* path;
    const char* message;  // after "multiplayer session {uri} "
  };
  // Pings are no bytes of a message; texts are bytes, but talk.
  const Case cases[] = {
      {"/script?then=silent", "sent nothing for 15s during its initial sync"},
      {"/script?then=text", "did not answer the sync for 15s during its initial sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeClock clock;
    auto s = open(base() + c.path, clock.clock());
    ASSERT_FALSE(s);
    EXPECT_EQ(session_message(s.error()), "multiplayer session " + base() + c.path + " " + c.message);
    EXPECT_GE(clock.now() - clock.start, Clock::duration(15s));
    EXPECT_EQ(messages(), (std::vector<std::string>{"mp: WS connected", "mp: sending SyncStep1"}));
    capture()->clear();
  }
}

TEST_F(SessionOpen, TheAnswerToOurStepOneCompletesTheInitialSyncAtOnce) {
  FakeClock clock;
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
  EXPECT_EQ(events[0].fields, (std::vector<platform::trace::Field>{platform::trace::field("url", base() + path)}));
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
      {"the server's step one first, then silence", "/script?send=" + hex(server_step1) + "&then=silent&later=" + step2},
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
  const crdt::Bytes server_step1 = crdt::encode_message(crdt::SyncStep1{crdt::StateVector{}.encode()});
  const std::string busy = base() + "/script?send=" + hex(server_step1) + "&then=busy";
  // The clock runs 10 times faster: 15 seconds pass in 1.5 s.
  struct Case {
    const char* name;
    std::string uri;
    std::optional<std::string> fails;  // the message after "multiplayer session {uri} "
  };
  const Case cases[] = {
      {"a large answer dripped over 30 s", base() + "/script?then=drip&bytes=4000000&ms=3000", std::nullopt},
      {"talk, and the answer 25 s after the opening", busy + "&later=" + hex(step2_with_two_keys()) + "&at=2500",
       "did not answer the sync for 15s during its initial sync"},
      {"talk for 5 s, then silence", busy + "&for=500", "did not answer the sync for 15s during its initial sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(10);
    auto s = open(c.uri, clock.clock());
    const Clock::duration took = clock.now() - clock.start;
    if (!c.fails) {
      ASSERT_TRUE(s) << debug_text(s.error());
      EXPECT_EQ(s->files, 1u);
      EXPECT_GT(took, Clock::duration(20s));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(session_message(s.error()), "multiplayer session " + c.uri + " " + *c.fails);
      EXPECT_GE(took, Clock::duration(15s));
    }
  }
}

// Regression: a close frame with the TCP connection left open was waited
// out until the 15-second limit, and then reported as silence.
TEST_F(SessionOpen, ACloseFrameEndsTheInitialSyncAtOnce) {
  FakeClock clock(10);
  const std::string uri = base() + "/script?then=closeframe";
  auto s = open(uri, clock.clock());
  ASSERT_FALSE(s);
  EXPECT_EQ(session_message(s.error()),
            "multiplayer session " + uri + " closed the connection before its initial sync ended");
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto s = open(c.uri);
    ASSERT_FALSE(s);
    EXPECT_EQ(session_message(s.error()), "multiplayer session " + c.uri + " " + c.message);
    EXPECT_EQ(platform::debug::display_text(s.error()), "multiplayer session " + c.uri + " " + c.message);
    EXPECT_EQ(debug_text(s.error()).find("s3cr3t"), std::string::npos);
  }
  EXPECT_FALSE(logged_anywhere("s3cr3t"));
}

}  // namespace
}  // namespace vorn::core::mp
