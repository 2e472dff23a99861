// The sync loop's pieces without a connection: the outgoing updates (echo
// suppression by origin, the diff that replaces an overflowing queue) and
// the peer count with its event.
#include "vorn_core/vorn_data/mp/sync_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "platform/crdt/sync.hpp"
#include "platform/rt/tests/run.hpp"
#include "vorn_core/vorn_data/mp/session.hpp"

namespace vorn::core::mp {
namespace {

namespace crdt = platform::crdt;
namespace rt = platform::rt;
using crdt::Any;
using crdt::Bytes;
using crdt::Doc;
using rt::testing::run_awaitable;

// Applies sync Update messages to `doc`.
void apply_messages(Doc& doc, const std::vector<Bytes>& messages) {
  for (const Bytes& m : messages) {
    auto decoded = crdt::decode_messages(m);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 1u);
    const auto* u = std::get_if<crdt::SyncUpdate>(&decoded->front());
    ASSERT_NE(u, nullptr);
    ASSERT_TRUE(doc.apply_update(u->update));
  }
}

std::vector<std::string> keys(Doc& doc) {
  crdt::ReadTxn t = doc.read();
  auto fs = t.get_map("fs");
  std::vector<std::string> out;
  if (!fs) return out;
  for (auto& [k, v] : fs->entries(t)) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Bytes> drain_closed(OutgoingUpdates& out) {
  out.close();
  std::vector<Bytes> got;
  while (auto m = run_awaitable(out.next())) got.push_back(std::move(m->message));
  return got;
}

TEST(OutgoingUpdates, OnlyUpdatesOfTheRemoteOriginAreSuppressed) {
  Doc doc(1);
  OutgoingUpdates out(std::make_shared<SessionLink>(), 8);
  out.connected({});
  auto sub = doc.observe_update_v1([&](const crdt::UpdateEvent& ev) { out.on_update(ev); });
  ASSERT_TRUE(sub);
  // The server's update, applied as the loop applies it.
  Doc peer(5);
  {
    crdt::WriteTxn t = peer.write();
    t.get_or_create_map("fs").insert(t, "remote", Any::integer(1));
  }
  ASSERT_TRUE(doc.apply_update(peer.read().encode_state_as_update(crdt::StateVector{}), std::string(kRemoteOrigin)));
  {
    crdt::WriteTxn t = doc.write("some other origin");
    t.get_or_create_map("fs").insert(t, "local", Any::integer(2));
  }
  {
    crdt::WriteTxn t = doc.write();
    t.get_or_create_map("fs").insert(t, "plain", Any::integer(3));
  }
  std::vector<Bytes> sent = drain_closed(out);
  ASSERT_EQ(sent.size(), 2u);
  // What was sent carries the local keys and not the remote one.
  Doc server(9);
  apply_messages(server, sent);
  EXPECT_EQ(keys(server), (std::vector<std::string>{"local", "plain"}));
}

TEST(OutgoingUpdates, AFullQueueFoldsLaterUpdatesIntoOneDiffSentAfterTheQueue) {
  Doc doc(1);
  auto link = std::make_shared<SessionLink>();
  OutgoingUpdates out(link, 2);
  out.connected({});
  auto sub = doc.observe_update_v1([&](const crdt::UpdateEvent& ev) { out.on_update(ev); });
  ASSERT_TRUE(sub);
  auto set = [&](const std::string& key) {
    crdt::WriteTxn t = doc.write();
    t.get_or_create_map("fs").insert(t, key, Any::string(key));
  };
  for (int i = 0; i < 6; ++i) set("k" + std::to_string(i));
  {
    // A deletion among the overflowed updates travels in the diff's delete set.
    crdt::WriteTxn t = doc.write();
    t.get_or_create_map("fs").remove(t, "k0");
  }
  // No diff while queued messages wait: they go first.
  EXPECT_FALSE(out.take_overflow(doc));
  // Every update is numbered in commit order; the diff carries the number
  // of the last update it covers.
  EXPECT_EQ(link->counted(), 7u);
  std::vector<Bytes> sent;
  for (std::uint64_t seq : {1u, 2u}) {
    auto queued = run_awaitable(out.next());
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->seq, seq);
    sent.push_back(std::move(queued->message));
    if (seq == 1) {
      EXPECT_FALSE(out.take_overflow(doc));
    }
  }
  auto diff = out.take_overflow(doc);
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->seq, 7u);
  // Once taken, there is no second diff, and updates are queued again.
  EXPECT_FALSE(out.take_overflow(doc));
  set("k6");
  auto next = run_awaitable(out.next());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 8u);
  std::vector<Bytes> after{std::move(next->message)};
  EXPECT_TRUE(drain_closed(out).empty());

  // The server, given the queued messages and then the diff, has every edit.
  Doc server(9);
  apply_messages(server, sent);
  EXPECT_EQ(keys(server), (std::vector<std::string>{"k0", "k1"}));
  apply_messages(server, {diff->message});
  EXPECT_EQ(keys(server), (std::vector<std::string>{"k1", "k2", "k3", "k4", "k5"}));
  apply_messages(server, after);
  EXPECT_EQ(keys(server), (std::vector<std::string>{"k1", "k2", "k3", "k4", "k5", "k6"}));
  {
    crdt::ReadTxn a = doc.read();
    crdt::ReadTxn b = server.read();
    EXPECT_EQ(a.state_vector(), b.state_vector());
  }
}

// While the connection is down nothing is queued: the next join's sync
// steps carry the whole document, and an edit waits for the server to hold
// it (here past its limit, since nothing joins).
TEST(OutgoingUpdates, WhileDownUpdatesAreLeftToTheNextJoin) {
  Doc doc(1);
  auto link = std::make_shared<SessionLink>();
  OutgoingUpdates out(link, 8);
  auto sub = doc.observe_update_v1([&](const crdt::UpdateEvent& ev) { out.on_update(ev); });
  ASSERT_TRUE(sub);
  auto set = [&](const std::string& key) {
    crdt::WriteTxn t = doc.write();
    t.get_or_create_map("fs").insert(t, key, Any::string(key));
  };
  out.connected({});
  set("queued");
  out.disconnected();  // the queued message goes too
  set("down");
  EXPECT_EQ(link->counted(), 2u);
  EXPECT_EQ(link->sent(), 2u);  // left to the join
  EXPECT_EQ(run_awaitable(link->confirmed(2, std::chrono::milliseconds(20))), Confirmation::kTimedOut);
  // The join: the server gets the whole document by the sync steps.
  Doc server(9);
  ASSERT_TRUE(server.apply_update(doc.read().encode_state_as_update(crdt::StateVector{})));
  out.connected({});
  set("up");
  std::vector<Bytes> sent = drain_closed(out);
  ASSERT_EQ(sent.size(), 1u);
  apply_messages(server, sent);
  EXPECT_EQ(keys(server), (std::vector<std::string>{"down", "queued", "up"}));
}

TEST(OutgoingUpdates, UpdatesAfterCloseAreDroppedWithoutADiff) {
  Doc doc(1);
  OutgoingUpdates out(std::make_shared<SessionLink>(), 2);
  auto sub = doc.observe_update_v1([&](const crdt::UpdateEvent& ev) { out.on_update(ev); });
  ASSERT_TRUE(sub);
  out.close();
  crdt::WriteTxn t = doc.write();
  t.get_or_create_map("fs").insert(t, "late", Any::integer(1));
  t.commit();
  EXPECT_FALSE(out.take_overflow(doc));
  EXPECT_FALSE(run_awaitable(out.next()));
}

// Awareness update bytes: (client, clock, JSON state text) entries.
Bytes awareness_update(std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> entries) {
  crdt::Encoder e;
  e.write_var_uint(entries.size());
  for (auto& [client, clock, state] : entries) {
    e.write_var_uint(client);
    e.write_var_uint(clock);
    e.write_var_string(state);
  }
  return e.take();
}

TEST(Peers, TheCountIsEntriesHoldingAStateAndChangesArePublished) {
  auto doc = std::make_shared<Doc>(1);
  auto aw = std::make_shared<crdt::Awareness>(doc);
  auto [tx, rx] = rt::make_broadcast<MpEvent>(64);
  EXPECT_EQ(count_peers(*aw), 0u);
  auto sub = observe_peers(aw, std::make_shared<PeerCount>(std::make_shared<SessionEvents>(tx), 0));
  auto events = [&rx] {
    std::vector<MpEvent> got;
    while (auto e = rx.try_recv()) got.push_back(*e);
    return got;
  };
  struct Step {
    const char* what;
    Bytes update;
    std::uint32_t peers;
    std::vector<MpEvent> events;
  };
  const std::vector<Step> steps = {
      {"one client", awareness_update({{10, 1, R"({"a":1})"}}), 1, {MpEvent::PeersChanged{1}}},
      {"a second", awareness_update({{11, 1, R"({"b":1})"}}), 2, {MpEvent::PeersChanged{2}}},
      {"a third", awareness_update({{12, 1, R"({"c":1})"}}), 3, {MpEvent::PeersChanged{3}}},
      {"a state change keeps the count", awareness_update({{12, 2, R"({"c":2})"}}), 3, {}},
      {"a cleared state no longer counts", awareness_update({{11, 2, "null"}}), 2, {MpEvent::PeersChanged{2}}},
      {"it comes back", awareness_update({{11, 3, R"({"b":2})"}}), 3, {MpEvent::PeersChanged{3}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(aw->apply_update(s.update));
    EXPECT_EQ(count_peers(*aw), s.peers);
    EXPECT_EQ(events(), s.events);
  }
  EXPECT_EQ(aw->size(), 3u);
}

TEST(Peers, TheFirstEventComparesWithTheCountAtRegistration) {
  auto doc = std::make_shared<Doc>(1);
  auto aw = std::make_shared<crdt::Awareness>(doc);
  ASSERT_TRUE(aw->apply_update(awareness_update({{10, 1, "{}"}, {11, 1, "{}"}, {12, 1, "{}"}})));
  auto [tx, rx] = rt::make_broadcast<MpEvent>(64);
  auto sub = observe_peers(aw, std::make_shared<PeerCount>(std::make_shared<SessionEvents>(tx), count_peers(*aw)));
  ASSERT_TRUE(aw->apply_update(awareness_update({{12, 2, R"({"x":1})"}})));
  EXPECT_FALSE(rx.try_recv());
  ASSERT_TRUE(aw->apply_update(awareness_update({{13, 1, "{}"}})));
  EXPECT_EQ(rx.try_recv(), MpEvent(MpEvent::PeersChanged{4}));
  // Without a receiver the count is still tracked.
  { auto drop = std::move(rx); }
  ASSERT_TRUE(aw->apply_update(awareness_update({{13, 2, "null"}})));
  auto rx2 = tx.subscribe();
  ASSERT_TRUE(aw->apply_update(awareness_update({{12, 3, "null"}})));
  EXPECT_EQ(rx2.try_recv(), MpEvent(MpEvent::PeersChanged{2}));
}

}  // namespace
}  // namespace vorn::core::mp
