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

TEST_F(SessionOpen, WithoutABinaryMessageTheInitialSyncTimesOutAfterFifteenSeconds) {
  const char* cases[] = {"/script?then=silent", "/script?then=text"};
  for (const char* path : cases) {
    SCOPED_TRACE(path);
    FakeClock clock;
    auto s = open(base() + path, clock.clock());
    ASSERT_FALSE(s);
    EXPECT_EQ(session_message(s.error()),
              "multiplayer session " + base() + path + " sent nothing for 15s during its initial sync");
    // Measured from the opening; texts and pings do not count or restart it.
    std::vector<Clock::duration> sleeps = clock.taken();
    ASSERT_FALSE(sleeps.empty());
    EXPECT_GT(sleeps.front(), Clock::duration(14s));
    for (auto d : sleeps) EXPECT_LE(d, Clock::duration(15s));
    EXPECT_EQ(messages(), (std::vector<std::string>{"mp: WS connected", "mp: sending SyncStep1"}));
    capture()->clear();
  }
}

TEST_F(SessionOpen, TheAnswerToOurStepOneCompletesTheInitialSyncAtOnce) {
  FakeClock clock;
  const std::string path = "/script?send=" + hex(step2_with_two_keys()) + "&then=silent";
  auto s = open(base() + path, clock.clock());
  ASSERT_TRUE(s) << fault_message(s.error());
  // One wait, bounded by the 15-second limit; no quiet wait after it.
  std::vector<Clock::duration> sleeps = clock.taken();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_GT(sleeps[0], Clock::duration(14s));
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

// Regression: the 15-second limit covered the whole initial sync, so a
// document that took longer to arrive could never be joined. It counts
// silence: a server that keeps sending (here every 20 ms, for longer than
// 15 seconds) is waited for, and one that then goes silent fails 15 seconds
// after its last message.
TEST_F(SessionOpen, TheLimitCountsSilenceNotTheWholeInitialSync) {
  const crdt::Bytes server_step1 = crdt::encode_message(crdt::SyncStep1{crdt::StateVector{}.encode()});
  const std::string start = base() + "/script?send=" + hex(server_step1) + "&then=busy";
  // The clock runs 10 times faster: 15 seconds pass in 1.5 s, far above the
  // 20 ms between the server's messages on a loaded machine.
  struct Case {
    const char* name;
    std::string uri;
    bool joined;
  };
  const Case cases[] = {
      {"the answer 25 s after the opening", start + "&later=" + hex(step2_with_two_keys()) + "&at=2500", true},
      {"silent after 25 s of messages", start + "&for=2500", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(10);
    auto s = open(c.uri, clock.clock());
    const Clock::duration took = clock.now() - clock.start;
    EXPECT_GT(took, Clock::duration(20s));
    std::vector<Clock::duration> sleeps = clock.taken();
    ASSERT_GE(sleeps.size(), 2u);
    // Every message of the document gives the next wait the whole limit
    // again: no wait shrinks toward the end of a fixed limit.
    EXPECT_GT(*std::min_element(sleeps.begin(), sleeps.end()), Clock::duration(5s));
    if (c.joined) {
      ASSERT_TRUE(s) << debug_text(s.error());
      EXPECT_EQ(s->files, 2u);
    } else {
      ASSERT_FALSE(s);
      ASSERT_TRUE(s.error().holds<SessionError>()) << debug_text(s.error());
      EXPECT_TRUE(s.error().get_if<SessionError>()->holds<SessionError::Silent>());
      EXPECT_GT(took, Clock::duration(35s));  // 15 s after the last message
    }
  }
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
