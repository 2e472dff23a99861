// MpBackend::connect against the session server package with JavaScript
// peers: a working backend over the synced document, remote files reported
// with their generation, our edits reaching the peers, presence events, and
// the session's end.
#include "vorn_core/vorn_data/mp/mp_backend.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/base/tests/eventually.hpp"
#include "platform/rt/time.hpp"
#include "sdk/client/vorn_client.hpp"
#include "vorn_core/vorn_data/mp/tests/session_server.hpp"

namespace vorn::core {
namespace {

namespace rt = platform::rt;
using namespace std::chrono_literals;
using mp::testing::SessionServerTest;
using platform::testing::eventually;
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
  // The next peer count published, past remote-change events.
  static std::optional<MpEvent> next_peers(rt::BroadcastReceiver<MpEvent>& rx) {
    for (;;) {
      std::optional<MpEvent> e = next_event(rx);
      if (!e || e->holds<MpEvent::PeersChanged>()) return e;
    }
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
  // The server ends the session: it cannot be joined again.
  command({{"cmd", "end"}, {"room", "c3"}});
  auto link = (*b)->link();
  EXPECT_TRUE(eventually([&] { return link->closed(); }));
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

// Blocks the calling runtime thread until `release` is set.
boost::asio::awaitable<void> hold_thread(std::atomic<bool>* started, std::atomic<bool>* release) {
  started->store(true);
  while (!release->load()) std::this_thread::sleep_for(1ms);
  co_return;
}

// Regression: edits resolved before their update was sent, and those still
// queued when the connection dropped were lost without a word; then an edit
// refused as closed stayed in the document; then edits waiting at the close
// resolved though the server never had them.
TEST_F(SessionConnect, EditsResolveOnceTheirUpdateLeftAndTheSessionsCloseRefusesOnlyLaterOnes) {
  command({{"cmd", "join"}, {"peer", "a"}, {"room", "c4"}});
  command({{"cmd", "file"}, {"peer", "a"}, {"path", "seed"}, {"text", "s"}});
  // The session's tasks run on a runtime of one thread that the test holds.
  rt::Runtime slow("mp-slow", 1);
  auto joined = slow.block_on(MpBackend::connect(slow, base() + "/room/c4", Secret<std::string>("tok"), idle_sp()));
  ASSERT_TRUE(joined && *joined);
  std::shared_ptr<MpBackend> mp = std::move(**joined);
  const std::shared_ptr<mp::SessionLink> link = mp->link();

  constexpr int kEdits = 8;
  struct Round {
    std::atomic<int> done{0};
    std::array<std::optional<Result<void, BackendError>>, kEdits> results;
  };
  auto edit = [](std::shared_ptr<MpBackend> b, Round* round, int i, std::string path) -> boost::asio::awaitable<void> {
    auto r = co_await b->create_file(sdk::ChangeId{}, path, bytes(path), std::nullopt);
    round->results[static_cast<std::size_t>(i)] = std::move(r);
    round->done.fetch_add(1);
  };
  // The edits run only when the test polls this context: each poll takes
  // every edit as far as it can go without another thread.
  boost::asio::io_context edits;
  auto poll_edits = [&] {
    edits.restart();  // a poll that found no work left the context stopped
    edits.poll();
  };
  auto run_edits = [&](Round& round) {
    return eventually([&] {
      poll_edits();
      return round.done.load() == kEdits;
    });
  };
  // Starts kEdits edits while the session's thread is held, and runs them
  // until each waits for its update, which only that thread can send: they
  // have committed (numbered on the link), and none may have resolved.
  auto start_round = [&](Round& round, const std::string& prefix, std::atomic<bool>& release) {
    std::atomic<bool> started{false};
    slow.spawn(hold_thread(&started, &release));
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    const std::uint64_t before = link->counted();
    for (int i = 0; i < kEdits; ++i)
      boost::asio::co_spawn(edits, edit(mp, &round, i, prefix + std::to_string(i)), boost::asio::detached);
    poll_edits();
    EXPECT_EQ(link->counted(), before + kEdits);
    EXPECT_EQ(round.done.load(), 0) << "an edit resolved before its update was sent";
  };

  Round sent;
  std::atomic<bool> release_sent{false};
  start_round(sent, "sent-", release_sent);
  release_sent.store(true);
  ASSERT_TRUE(run_edits(sent));
  for (int i = 0; i < kEdits; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(sent.results[static_cast<std::size_t>(i)].has_value());
    EXPECT_TRUE(sent.results[static_cast<std::size_t>(i)]->has_value());
    const std::string path = "sent-" + std::to_string(i);
    EXPECT_EQ(command({{"cmd", "wait_file"}, {"peer", "a"}, {"path", path}, {"text", path}})["ok"], true);
  }

  // Edits that committed before the close are in the document, which a
  // later session of the change carries, but the server never confirmed
  // them: they reject as unconfirmed and stay. One after the close is
  // refused and changes nothing.
  Round committed;
  std::atomic<bool> release_committed{false};
  start_round(committed, "committed-", release_committed);
  mp->close_session();
  const bool all_ended = run_edits(committed);
  release_committed.store(true);
  ASSERT_TRUE(all_ended);
  for (int i = 0; i < kEdits; ++i) {
    SCOPED_TRACE(i);
    auto& r = committed.results[static_cast<std::size_t>(i)];
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().context.refusal, PathRefusal::kSessionUnconfirmed);
    auto read = slow.block_on(mp->read_range("committed-" + std::to_string(i), 0, 0));
    ASSERT_TRUE(read && *read && **read);
  }
  EXPECT_TRUE(link->closed());
  auto refused = slow.block_on(mp->create_file(sdk::ChangeId{}, "refused", bytes("x"), std::nullopt));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  ASSERT_NE(refused->error().source.vcs(), nullptr);
  EXPECT_EQ(refused->error().source.vcs()->status().message, mp::kSessionClosed);
  auto gone = slow.block_on(mp->read_range("refused", 0, 0));
  ASSERT_TRUE(gone && *gone);
  EXPECT_FALSE(**gone);
  mp.reset();
  command({{"cmd", "leave"}, {"peer", "a"}});
}

// Regression: after a drop the peer count kept its old value and nothing
// told the subscribers; and the session was over for good.
TEST_F(SessionConnect, ADroppedConnectionIsJoinedAgainAndEditsOfBothSidesMeanwhileCross) {
  command({{"cmd", "join"}, {"peer", "a"}, {"room", "c5"}});
  command({{"cmd", "aw"}, {"peer", "a"}, {"state", {{"n", "a"}}}});
  auto b = connect("c5");
  ASSERT_TRUE(b) << fault_message(b.error());
  EXPECT_EQ((*b)->peer_count(), 1u);
  auto events = (*b)->subscribe();
  ASSERT_TRUE(events);
  command({{"cmd", "kick"}});
  // The peers are unknown until the rejoin, which counts the peer again.
  EXPECT_EQ(next_peers(*events), MpEvent(MpEvent::PeersChanged{0}));
  // Made while the connection was down or just joined again: both reach
  // the other side.
  auto edit = io().block_on((*b)->create_file(sdk::ChangeId{}, "ours.txt", bytes("ours"), std::nullopt));
  ASSERT_TRUE(edit && *edit);
  command({{"cmd", "file"}, {"peer", "a"}, {"path", "theirs.txt"}, {"text", "theirs"}});
  EXPECT_EQ(next_peers(*events), MpEvent(MpEvent::PeersChanged{1}));
  EXPECT_EQ(command({{"cmd", "wait_file"}, {"peer", "a"}, {"path", "ours.txt"}, {"text", "ours"}})["ok"], true);
  EXPECT_TRUE(eventually([&] {
    auto read = io().block_on((*b)->read_range("theirs.txt", 0, 0));
    return read && *read && **read == bytes("theirs");
  }));
  EXPECT_FALSE((*b)->link()->closed());
  command({{"cmd", "leave"}, {"peer", "a"}});
}

TEST_F(SessionConnect, ASessionThatEndsForGoodEndsItsSubscribersChannel) {
  command({{"cmd", "join"}, {"peer", "a"}, {"room", "c7"}});
  command({{"cmd", "aw"}, {"peer", "a"}, {"state", {{"n", "a"}}}});
  auto b = connect("c7");
  ASSERT_TRUE(b) << fault_message(b.error());
  auto events = (*b)->subscribe();
  ASSERT_TRUE(events);
  command({{"cmd", "end"}, {"room", "c7"}});
  EXPECT_EQ(next_peers(*events), MpEvent(MpEvent::PeersChanged{0}));  // the drop: peers unknown
  // The end: a last count of 0 whatever the count was, then the close.
  EXPECT_EQ(next_peers(*events), MpEvent(MpEvent::PeersChanged{0}));
  auto closed = io().block_on(rt::timeout(20s, events->recv()));
  ASSERT_TRUE(closed && *closed);  // neither aborted nor timed out
  const auto& received = **closed;
  ASSERT_FALSE(received.has_value());
  EXPECT_TRUE(std::holds_alternative<rt::BroadcastClosed>(received.error()));
  EXPECT_TRUE((*b)->link()->closed());
  EXPECT_FALSE((*b)->subscribe().has_value());
  command({{"cmd", "leave"}, {"peer", "a"}});
}

// Regression: a session whose backend was replaced or released kept its
// connection, and applied the session's traffic for nobody.
TEST_F(SessionConnect, ClosingOrReleasingTheBackendEndsItsConnection) {
  auto conns = [this] { return command({{"cmd", "conns"}, {"room", "c6"}})["count"].get<int>(); };
  auto has_conns = [&](int n) { return eventually([&] { return conns() == n; }); };
  auto first = connect("c6");
  auto second = connect("c6");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(has_conns(2));
  (*first)->close_session();
  (*first)->close_session();  // idempotent
  EXPECT_TRUE(has_conns(1));
  EXPECT_EQ((*first)->peer_count(), 0u);
  auto refused = io().block_on((*first)->create_file(sdk::ChangeId{}, "x", bytes("x"), std::nullopt));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  second->reset();
  EXPECT_TRUE(has_conns(0));
  auto msgs = messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "mp: multiplayer session closed"), 2);
}

// The outcome of one edit started on the shared runtime.
struct Pending {
  std::atomic<bool> done{false};
  std::optional<Result<void, BackendError>> result;
};
boost::asio::awaitable<void> create_into(std::shared_ptr<MpBackend> b, std::string path, Pending* out) {
  auto r = co_await b->create_file(sdk::ChangeId{}, path, bytes(path), std::nullopt);
  out->result = std::move(r);
  out->done.store(true);
}

// Regression: an edit resolved once its update was handed to the socket,
// so one on a connection the server no longer read resolved, and was lost
// when the program left the session.
TEST_F(SessionConnect, AnEditResolvesOnlyOnceTheServerHoldsIt) {
  command({{"cmd", "join"}, {"peer", "a"}, {"room", "c8"}});
  auto b = connect("c8");
  ASSERT_TRUE(b) << fault_message(b.error());
  std::shared_ptr<MpBackend> mp = *b;
  EXPECT_EQ(command({{"cmd", "stall"}, {"room", "c8"}})["count"], 1);
  Pending edit;
  boost::asio::co_spawn(io().executor(), create_into(mp, "held.txt", &edit), boost::asio::detached);
  // Handed to the socket, but the server reads nothing: no answer can come.
  ASSERT_TRUE(eventually([&] { return mp->link()->counted() > 0 && mp->link()->sent() >= mp->link()->counted(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(edit.done.load()) << "resolved though the server does not have it";
  command({{"cmd", "resume"}, {"room", "c8"}});
  ASSERT_TRUE(eventually([&] { return edit.done.load(); }));
  ASSERT_TRUE(edit.result && edit.result->has_value());
  EXPECT_EQ(command({{"cmd", "wait_file"}, {"peer", "a"}, {"path", "held.txt"}, {"text", "held.txt"}})["ok"], true);
  command({{"cmd", "leave"}, {"peer", "a"}});
}

// An edit the server does not confirm within the limit rejects as
// unconfirmed; it stays in the document and goes out at the next join.
TEST_F(SessionConnect, AnUnconfirmedEditStaysInTheDocumentAndGoesOutWhenJoinedAgain) {
  command({{"cmd", "join"}, {"peer", "a"}, {"room", "c9"}});
  auto op = MpBackend::connect(io(), base() + "/room/c9", Secret<std::string>("tok"), idle_sp(), 200ms);
  auto joined = io().block_on(std::move(op));
  ASSERT_TRUE(joined && *joined);
  std::shared_ptr<MpBackend> mp = **joined;
  command({{"cmd", "stall"}, {"room", "c9"}});
  auto edit = io().block_on(mp->create_file(sdk::ChangeId{}, "late.txt", bytes("late"), std::nullopt));
  ASSERT_TRUE(edit);
  ASSERT_FALSE(*edit);
  EXPECT_EQ(edit->error().context.refusal, PathRefusal::kSessionUnconfirmed);
  EXPECT_EQ(edit->error().context.resource, "late.txt");
  ASSERT_NE(edit->error().source.vcs(), nullptr);
  EXPECT_EQ(edit->error().source.vcs()->status().message, mp::kSessionUnconfirmed);
  auto read = io().block_on(mp->read_range("late.txt", 0, 0));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, bytes("late"));
  // The server drops the stalled connection; the rejoin carries the edit.
  command({{"cmd", "kick"}});
  EXPECT_EQ(command({{"cmd", "wait_file"}, {"peer", "a"}, {"path", "late.txt"}, {"text", "late"}})["ok"], true);
  EXPECT_FALSE(mp->link()->closed());
  command({{"cmd", "leave"}, {"peer", "a"}});
}

// Leaving a session drops only what was already reported unconfirmed, and
// says which paths.
TEST_F(SessionConnect, LeavingNamesTheEditsTheServerNeverConfirmed) {
  auto op = MpBackend::connect(io(), base() + "/room/c10", Secret<std::string>("tok"), idle_sp(), 200ms);
  auto joined = io().block_on(std::move(op));
  ASSERT_TRUE(joined && *joined);
  std::shared_ptr<MpBackend> mp = **joined;
  auto kept = io().block_on(mp->create_file(sdk::ChangeId{}, "kept.txt", bytes("k"), std::nullopt));
  ASSERT_TRUE(kept && *kept);
  command({{"cmd", "stall"}, {"room", "c10"}});
  auto edit = io().block_on(mp->create_file(sdk::ChangeId{}, "unsent.txt", bytes("u"), std::nullopt));
  ASSERT_TRUE(edit);
  ASSERT_FALSE(*edit);
  capture()->clear();
  mp->close_session();
  int warned = 0;
  for (const auto& e : capture()->events_for(kMpTarget)) {
    if (e.message.find("did not confirm") == std::string::npos &&
        e.message.find("before its server confirmed") == std::string::npos)
      continue;
    ++warned;
    EXPECT_EQ(e.level, platform::trace::Level::Warn);
    std::string fields;
    for (const auto& f : e.fields) fields += platform::debug::debug_text(f);
    EXPECT_NE(fields.find("unsent.txt"), std::string::npos) << fields;
    EXPECT_EQ(fields.find("kept.txt"), std::string::npos) << fields;
  }
  EXPECT_EQ(warned, 1);
  command({{"cmd", "resume"}, {"room", "c10"}});
}

// Regression: a session that ended while no peer was counted sent no last
// count, so a subscriber could not tell the end from a rejoin.
TEST_F(SessionConnect, ASessionThatEndsAloneStillSendsTheLastPeerCount) {
  auto b = connect("c11");
  ASSERT_TRUE(b) << fault_message(b.error());
  auto events = (*b)->subscribe();
  ASSERT_TRUE(events);
  EXPECT_EQ((*b)->peer_count(), 0u);
  command({{"cmd", "end"}, {"room", "c11"}});
  EXPECT_EQ(next_peers(*events), MpEvent(MpEvent::PeersChanged{0}));
}

TEST_F(SessionConnect, AFailedOpeningIsTheConnectFailure) {
  auto op = MpBackend::connect(io(), base() + "/reject", Secret<std::string>("tok"), idle_sp());
  auto b = io().block_on(std::move(op));
  ASSERT_TRUE(b);
  ASSERT_FALSE(*b);
  EXPECT_EQ(session_message(b->error()), "multiplayer session " + base() +
                                             "/reject refused the connection: 401 Unauthorized (body: no token "
                                             "\xEF\xBF\xBD)");
}

}  // namespace
}  // namespace vorn::core
