// MpBackend::connect against the session server package with JavaScript
// peers: a working backend over the synced document, remote files reported
// with their generation, our edits reaching the peers, presence events, and
// the session's end.
#include "vorn_core/vorn_data/mp/mp_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/rt/time.hpp"
#include "sdk/client/vorn_client.hpp"
#include "vorn_core/vorn_data/mp/tests/session_server.hpp"

namespace vorn::core {
namespace {

namespace rt = platform::rt;
using namespace std::chrono_literals;
using mp::testing::SessionServerTest;
using platform::trace::Secret;

std::shared_ptr<SpBackend> idle_sp() {
  sdk::VornClientConfig config;
  config.vcs_url = "http://127.0.0.1:9";  // never dialled by these tests
  auto org = sdk::VornClient::create(std::move(config));
  EXPECT_TRUE(org.has_value());
  return std::make_shared<SpBackend>(std::make_shared<const sdk::VcsClient>(org->vcs_client("repo-1")));
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class SessionConnect : public SessionServerTest {
 protected:
  Result<std::shared_ptr<MpBackend>, DataError> connect(const std::string& room) {
    auto op = MpBackend::connect(io(), base() + "/room/" + room, Secret<std::string>("tok"), idle_sp());
    auto joined = io().block_on(std::move(op));
    if (!joined) return Err(DataError(Fault::internal("connect did not finish")));
    return std::move(*joined);
  }
  // The next event (bounded wait).
  static std::optional<MpEvent> next_event(rt::BroadcastReceiver<MpEvent>& rx) {
    auto r = io().block_on(rt::timeout(20s, rx.recv()));
    if (!r || !*r || !**r) return std::nullopt;
    return ***r;
  }
};

TEST_F(SessionConnect, RemoteFilesAreReportedAndLocalEditsReachThePeers) {
  command({{"cmd", "join"}, {"peer", "a"}, {"room", "c1"}});
  command({{"cmd", "file"}, {"peer", "a"}, {"path", "old.txt"}, {"text", "before"}});
  auto b = connect("c1");
  ASSERT_TRUE(b) << fault_message(b.error());
  MpBackend& mp = **b;
  // The initial sync's document is what the backend reads.
  auto size = io().block_on(mp.file_size("old.txt"));
  ASSERT_TRUE(size && *size);
  EXPECT_EQ(**size, 6u);

  auto updates = mp.remote_updates();
  auto events = mp.subscribe();
  ASSERT_TRUE(updates && events);
  command({{"cmd", "file"}, {"peer", "a"}, {"path", "x.txt"}, {"text", "new"}});
  auto changed = io().block_on(rt::timeout(20s, updates->changed()));
  ASSERT_TRUE(changed && *changed && **changed);
  EXPECT_EQ(updates->borrow(), 1u);
  EXPECT_EQ(next_event(*events), MpEvent(MpEvent::RemoteChange{1}));
  EXPECT_EQ(mp.take_changes(), (std::vector<FileChange>{{"x.txt", FileChangeKind::Added}}));
  auto read = io().block_on(mp.read_range("x.txt", 0, 0));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, bytes("new"));

  // Our edit reaches the peer.
  auto created = io().block_on(mp.create_file(sdk::ChangeId{}, "ours.txt", bytes("from C++"), std::nullopt));
  ASSERT_TRUE(created && *created);
  EXPECT_EQ(command({{"cmd", "wait_file"}, {"peer", "a"}, {"path", "ours.txt"}, {"text", "from C++"}})["ok"], true);
  ASSERT_NE(mp.link(), nullptr);
  EXPECT_FALSE(mp.link()->closed());
  command({{"cmd", "leave"}, {"peer", "a"}});
}

TEST_F(SessionConnect, PeersPresentAtConnectAreCountedAndLaterChangesPublished) {
  command({{"cmd", "join"}, {"peer", "a"}, {"room", "c2"}});
  command({{"cmd", "aw"}, {"peer", "a"}, {"state", {{"n", "a"}}}});
  command({{"cmd", "join"}, {"peer", "b"}, {"room", "c2"}});
  command({{"cmd", "aw"}, {"peer", "b"}, {"state", {{"n", "b"}}}});
  auto b = connect("c2");
  ASSERT_TRUE(b) << fault_message(b.error());
  EXPECT_EQ((*b)->peer_count(), 2u);
  auto events = (*b)->subscribe();
  ASSERT_TRUE(events);
  command({{"cmd", "join"}, {"peer", "c"}, {"room", "c2"}});
  command({{"cmd", "aw"}, {"peer", "c"}, {"state", {{"n", "c"}}}});
  // Two were there at connect, a third joins.
  EXPECT_EQ(next_event(*events), MpEvent(MpEvent::PeersChanged{3}));
  EXPECT_EQ((*b)->peer_count(), 3u);
  command({{"cmd", "leave"}, {"peer", "c"}});
  EXPECT_EQ(next_event(*events), MpEvent(MpEvent::PeersChanged{2}));
  // A peer that clears its state no longer counts.
  command({{"cmd", "aw"}, {"peer", "b"}, {"state", nullptr}});
  EXPECT_EQ(next_event(*events), MpEvent(MpEvent::PeersChanged{1}));
  EXPECT_EQ((*b)->peer_count(), 1u);
  command({{"cmd", "leave"}, {"peer", "a"}});
  command({{"cmd", "leave"}, {"peer", "b"}});
}

TEST_F(SessionConnect, TheSessionsEndClosesItsLinkAndReadsKeepWorking) {
  command({{"cmd", "join"}, {"peer", "a"}, {"room", "c3"}});
  command({{"cmd", "file"}, {"peer", "a"}, {"path", "f.txt"}, {"text", "kept"}});
  auto b = connect("c3");
  ASSERT_TRUE(b) << fault_message(b.error());
  command({{"cmd", "kick"}});
  auto link = (*b)->link();
  for (int i = 0; i < 4000 && !link->closed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(link->closed());
  auto read = io().block_on((*b)->read_range("f.txt", 0, 0));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, bytes("kept"));
  // An edit now would reach nobody: it is refused and the file stays.
  auto edit = io().block_on((*b)->modify_file(sdk::ChangeId{}, "f.txt", bytes("lost")));
  ASSERT_TRUE(edit);
  ASSERT_FALSE(*edit);
  ASSERT_NE(edit->error().source.vcs(), nullptr);
  EXPECT_EQ(edit->error().source.vcs()->status().code, sdk::Status::Code::FailedPrecondition);
  EXPECT_EQ(edit->error().source.vcs()->status().message, mp::kSessionClosed);
  read = io().block_on((*b)->read_range("f.txt", 0, 0));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, bytes("kept"));
  // (Sessions of earlier tests are kicked too, so the WARN's count per
  // loop is checked by the loop's own tests.)
  auto msgs = messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "mp: sync loop ended, multiplayer session closed"), msgs.end());
  command({{"cmd", "leave"}, {"peer", "a"}});
}

TEST_F(SessionConnect, AFailedOpeningIsTheConnectFailure) {
  auto op = MpBackend::connect(io(), base() + "/reject", Secret<std::string>("tok"), idle_sp());
  auto b = io().block_on(std::move(op));
  ASSERT_TRUE(b);
  ASSERT_FALSE(*b);
  EXPECT_EQ(fault_message(b->error()), "WS connect to " + base() + "/reject failed: 401 Unauthorized (body: no token \xEF\xBF\xBD)");
}

}  // namespace
}  // namespace vorn::core
