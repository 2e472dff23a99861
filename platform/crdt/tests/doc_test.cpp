/*
 * Exercises the document through its transactions: maps and nested maps are written in write
 * transactions and read back in read transactions, and updates pass between documents as
 * full-state encodings or as updates captured by an observer. Most tests compare the hex of two
 * full-state encodings, so equal bytes are taken as equal state. Threaded tests check that readers
 * share the document while one writer applies updates, that observers run one at a time in commit
 * order, and that registering an observer fails while another thread holds a write transaction.
 * Other tests feed hand-built or very deep updates to check pending dependencies, collection and
 * non-recursive handling.
 */
#include "platform/crdt/doc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "platform/crdt/lib0.hpp"
#include "platform/crdt/tests/test_bytes.hpp"
#include "platform/crdt/update.hpp"

namespace vorn::platform::crdt {
namespace {

using testing::hex;

// Marks the test failed when the key is absent, then returns Undefined for an absent key or a
// non-value entry, so the caller's comparison fails instead of reading a wrong alternative.
Any get_any(const Txn& t, const MapRef& m, std::string_view key) {
  auto v = m.get(t, key);
  EXPECT_TRUE(v.has_value()) << key;
  if (!v || !std::holds_alternative<Any>(*v)) return Any{Undefined{}};
  return std::get<Any>(*v);
}

// Callers expect the key to hold a nested map; the expectation marks the test failed otherwise.
MapRef get_map(const Txn& t, const MapRef& m, std::string_view key) {
  auto v = m.get(t, key);
  EXPECT_TRUE(v && std::holds_alternative<MapRef>(*v)) << key;
  return std::get<MapRef>(*v);
}

// Encoding against an empty state vector yields everything the document holds, so two documents
// whose results are equal as hex hold the same state.
Bytes full_state(Doc& d) { return d.read().encode_state_as_update(StateVector{}); }

// Records every update a document's observer gets.
struct Recorder {
  // Copied into owned bytes, in the order the observer was called.
  std::vector<Bytes> updates;
  // Parallel to updates: origins[i] is the origin of the transaction that produced updates[i].
  std::vector<std::string> origins;
  // Holds the registration; resetting it stops further recording.
  Subscription sub;
  // Registration can fail, as ObserverRegistrationFailsInsideATransaction shows, so the result is
  // checked before the subscription is moved out of it.
  explicit Recorder(Doc& d) {
    // The callback captures this, so a Recorder must stay in place while it is subscribed.
    auto s = d.observe_update_v1([this](const UpdateEvent& ev) {
      updates.emplace_back(ev.update.begin(), ev.update.end());
      origins.emplace_back(ev.origin);
    });
    EXPECT_TRUE(s);
    sub = std::move(*s);
  }
};

// Overwriting "s" and removing "arr" leave five live keys; a second removal of "arr" and a removal
// of a key never set both return false.
TEST(Doc, MapHoldsEveryValueKindAndNestedMaps) {
  Doc d(1);
  {
    WriteTxn t = d.write();
    MapRef fs = t.get_or_create_map("fs");
    fs.insert(t, "i", Any::integer(-4294967296));
    fs.insert(t, "n", Any::number(100644.0));
    fs.insert(t, "s", Any::string("x"));
    fs.insert(t, "b", Any::bytes({1, 2}));
    fs.insert(t, "arr", Any{AnyArray{Any{true}, Any{Null{}}}});
    MapRef f = fs.insert_map(t, "a/b.txt");
    f.insert(t, "mode", Any::integer(120000));
    fs.insert(t, "s", Any::string("y"));
    EXPECT_TRUE(fs.remove(t, "arr"));
    EXPECT_FALSE(fs.remove(t, "arr"));
    EXPECT_FALSE(fs.remove(t, "never"));
  }
  ReadTxn t = d.read();
  MapRef fs = *t.get_map("fs");
  EXPECT_EQ(fs.len(t), 5u);
  EXPECT_EQ(get_any(t, fs, "i"), Any::integer(-4294967296));
  EXPECT_EQ(get_any(t, fs, "n"), Any::number(100644.0));
  EXPECT_EQ(get_any(t, fs, "s"), Any::string("y"));
  EXPECT_EQ(get_any(t, fs, "b"), Any::bytes({1, 2}));
  EXPECT_FALSE(fs.get(t, "arr"));
  EXPECT_EQ(get_any(t, get_map(t, fs, "a/b.txt"), "mode"), Any::integer(120000));
  std::vector<std::string> keys;
  // The keys are sorted, so the check does not depend on the order in which entries yields them.
  for (const auto& [k, v] : fs.entries(t)) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a/b.txt", "b", "i", "n", "s"}));
}

// Only get_or_create_map makes a root map; get_map in a read or write transaction leaves the
// document untouched, so its full state stays empty.
TEST(Doc, RootMapLookupDoesNotCreate) {
  Doc d(1);
  EXPECT_FALSE(d.read().get_map("fs"));
  {
    WriteTxn t = d.write();
    EXPECT_FALSE(t.get_map("fs"));
  }
  EXPECT_FALSE(d.read().get_map("fs"));
  EXPECT_EQ(hex(full_state(d)), "0000");

  // A peer's update that writes into "fs" makes it.
  Doc peer(2);
  {
    WriteTxn t = peer.write();
    t.get_or_create_map("fs").insert(t, "k", Any::number(1));
  }
  // Applying a peer's update that writes into "fs" creates that root map on this side.
  ASSERT_TRUE(d.apply_update(full_state(peer)));
  ReadTxn t = d.read();
  ASSERT_TRUE(t.get_map("fs"));
  EXPECT_EQ(get_any(t, *t.get_map("fs"), "k"), Any::number(1));
}

// Write transactions that change nothing, and read transactions, produce no event, so only the two
// changing commits are recorded, each with its origin.
TEST(Doc, ObserversGetEachCommittedUpdateWithItsOrigin) {
  Doc a(1), b(2);
  Recorder rec(a);
  {
    WriteTxn t = a.write("first");
    MapRef f = t.get_or_create_map("fs").insert_map(t, "f");
    f.insert(t, "content", Any::bytes({7}));
  }
  { WriteTxn t = a.write("nothing"); }
  { ReadTxn t = a.read(); }
  {
    WriteTxn t = a.write("second");
    t.get_or_create_map("fs").remove(t, "f");
  }
  ASSERT_EQ(rec.updates.size(), 2u);
  EXPECT_EQ(rec.origins, (std::vector<std::string>{"first", "second"}));
  // Replaying the recorded updates in order on b reproduces a's state byte for byte.
  ASSERT_TRUE(b.apply_update(rec.updates[0]));
  {
    ReadTxn t = b.read();
    EXPECT_EQ(get_any(t, get_map(t, *t.get_map("fs"), "f"), "content"), Any::bytes({7}));
  }
  ASSERT_TRUE(b.apply_update(rec.updates[1]));
  EXPECT_EQ(hex(full_state(b)), hex(full_state(a)));

  // Dropping the subscription unregisters the observer, so the later commit is not recorded.
  rec.sub.reset();
  {
    WriteTxn t = a.write();
    t.get_or_create_map("fs").insert(t, "x", Any::number(1));
  }
  EXPECT_EQ(rec.updates.size(), 2u);
}

// A second thread holds a write transaction open while the main thread registers; the open and
// done flags make the registration happen strictly while that transaction is live.
TEST(Doc, ObserverRegistrationFailsInsideATransaction) {
  Doc d(1);
  std::atomic<bool> open{false}, done{false};
  std::thread holder([&] {
    WriteTxn t = d.write();
    open = true;
    while (!done) std::this_thread::yield();
  });
  while (!open) std::this_thread::yield();
  auto r = d.observe_update_v1([](const UpdateEvent&) {});
  done = true;
  holder.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CrdtError{CrdtError::Kind::InTransaction, "cannot register an observer now"}));
  // Once the holder has committed and been joined, registration succeeds.
  EXPECT_TRUE(d.observe_update_v1([](const UpdateEvent&) {}));
}

// Three commits reach b in reverse order.
TEST(Doc, UpdatesArrivingOutOfOrderWaitForTheirDependencies) {
  Doc a(1);
  Recorder rec(a);
  {
    WriteTxn t = a.write();
    t.get_or_create_map("fs").insert_map(t, "f");
  }
  {
    WriteTxn t = a.write();
    MapRef fs = t.get_or_create_map("fs");
    get_map(t, fs, "f").insert(t, "mode", Any::integer(100644));
    fs.insert(t, "g", Any::string("v"));
  }
  {
    WriteTxn t = a.write();
    t.get_or_create_map("fs").remove(t, "g");
  }
  ASSERT_EQ(rec.updates.size(), 3u);

  Doc b(2);
  ASSERT_TRUE(b.apply_update(rec.updates[2]));  // a deletion of clocks b lacks
  ASSERT_TRUE(b.apply_update(rec.updates[1]));  // structs that need the first update
  {
    ReadTxn t = b.read();
    // While their dependencies are missing, the structs and the deletion wait as pending: nothing
    // is visible yet and the state vector stays empty.
    EXPECT_TRUE(t.has_pending());
    EXPECT_FALSE(t.get_map("fs") && t.get_map("fs")->get(t, "g"));
    EXPECT_EQ(t.state_vector(), StateVector{});
  }
  // The first update unblocks the pending structs and the deletion, after which b matches a
  // exactly and nothing stays pending.
  ASSERT_TRUE(b.apply_update(rec.updates[0]));
  EXPECT_EQ(hex(full_state(b)), hex(full_state(a)));
  StateVector a_sv = a.read().state_vector();
  ReadTxn t = b.read();
  EXPECT_FALSE(t.has_pending());
  EXPECT_EQ(t.state_vector(), a_sv);
  MapRef fs = *t.get_map("fs");
  EXPECT_FALSE(fs.get(t, "g"));
  EXPECT_EQ(get_any(t, get_map(t, fs, "f"), "mode"), Any::integer(100644));
}

TEST(Doc, ConcurrentSetsOfOneKeyConvergeOnTheHigherClient) {
  Doc low(10), high(20);
  for (Doc* d : {&low, &high}) {
    WriteTxn t = d->write();
    // Each document writes its own client id, so the value that survives the exchange names the
    // winning client.
    t.get_or_create_map("fs").insert(t, "k", Any::integer(static_cast<std::int64_t>(d->client_id())));
  }
  Bytes from_low = full_state(low), from_high = full_state(high);
  ASSERT_TRUE(low.apply_update(from_high));
  ASSERT_TRUE(high.apply_update(from_low));
  for (Doc* d : {&low, &high}) {
    ReadTxn t = d->read();
    EXPECT_EQ(get_any(t, *t.get_map("fs"), "k"), Any::integer(20));
  }
  EXPECT_EQ(hex(full_state(low)), hex(full_state(high)));
}

// After the nested map "f" is removed, its held handle still accepts inserts, but they never
// become visible.
TEST(Doc, ARemovedNestedMapIsCollected) {
  Doc d(1);
  Recorder rec(d);
  MapRef f = [&] {
    WriteTxn t = d.write();
    MapRef m = t.get_or_create_map("fs").insert_map(t, "f");
    m.insert(t, "content", Any::bytes({1}));
    return m;
  }();
  {
    WriteTxn t = d.write();
    t.get_or_create_map("fs").remove(t, "f");
    // Written after the removal in the same transaction: deleted at once.
    f.insert(t, "late", Any::number(1));
    EXPECT_FALSE(f.get(t, "late"));
  }
  {
    WriteTxn t = d.write();
    f.insert(t, "later", Any::number(1));  // contents already collected: dropped
    EXPECT_EQ(f.len(t), 0u);
  }
  // Only the first two commits produced updates; the third, whose insert was dropped, emitted
  // none.
  EXPECT_EQ(rec.updates.size(), 2u);
  // The collected entries read back the same in a peer.
  Doc peer(2);
  ASSERT_TRUE(peer.apply_update(full_state(d)));
  EXPECT_EQ(hex(full_state(peer)), hex(full_state(d)));
  ReadTxn t = peer.read();
  EXPECT_EQ(t.get_map("fs")->len(t), 0u);
}

// Three reader threads loop over read transactions while the main thread applies 200 recorded
// updates; each reader checks that the count of files with content never drops, which holds only
// if every read sees whole updates.
TEST(Doc, ReadersShareWhileAWriterAppliesUpdates) {
  Doc src(1);
  Recorder rec(src);
  for (int i = 0; i < 200; ++i) {
    WriteTxn t = src.write();
    MapRef f = t.get_or_create_map("fs").insert_map(t, "file" + std::to_string(i % 50));
    f.insert(t, "content", Any::bytes(Bytes(16, static_cast<std::uint8_t>(i))));
  }
  Doc d(2);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::size_t last = 0;
      while (!stop) {
        ReadTxn t = d.read();
        auto fs = t.get_map("fs");
        std::size_t n = 0;
        if (fs)
          for (const auto& [k, v] : fs->entries(t)) {
            // Every entry of "fs" is a nested map here, since the source only inserts maps there.
            auto content = std::get<MapRef>(v).get(t, "content");
            n += content.has_value();
          }
        EXPECT_GE(n, last);  // a map only ever gains files here
        last = n;
        ++reads;
      }
    });
  }
  for (const Bytes& u : rec.updates) ASSERT_TRUE(d.apply_update(u));
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(hex(full_state(d)), hex(full_state(src)));
}


// An update can nest maps as deep as its bytes allow; deleting and
// collecting such a tree must not recurse per level.
TEST(Doc, DeeplyNestedMapsDeleteWithoutRecursion) {
  // On the heap: a later test's locks at these stack addresses would read,
  // to ThreadSanitizer, as the same never-destroyed mutexes in another order.
  auto src = std::make_unique<Doc>(1);
  {
    WriteTxn t = src->write();
    MapRef m = t.get_or_create_map("fs").insert_map(t, "top");
    // Each iteration nests a new map one level below the last, building a chain 100,000 maps deep.
    for (int i = 0; i < 100000; ++i) m = m.insert_map(t, "k");
  }
  auto d = std::make_unique<Doc>(2);
  Recorder rec(*d);
  Bytes tree = full_state(*src);
  ASSERT_TRUE(d->apply_update(tree));
  {
    WriteTxn t = d->write();
    EXPECT_TRUE(t.get_or_create_map("fs").remove(t, "top"));
  }
  // Two updates: one from applying the tree, one from the removal, which src then applies to
  // converge.
  ASSERT_EQ(rec.updates.size(), 2u);
  ASSERT_TRUE(src->apply_update(rec.updates[1]));
  EXPECT_EQ(hex(full_state(*src)), hex(full_state(*d)));
}


// Commits from several threads reach the observers one at a time and in
// commit order: replayed in that order, no update waits for a later one.
TEST(Doc, ObserversSeeUpdatesInCommitOrder) {
  Doc d(1);
  Recorder rec(d);  // its vectors are not locked: observers never overlap
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&d, w] {
      for (int i = 0; i < 150; ++i) {
        WriteTxn t = d.write();
        t.get_or_create_map("fs").insert(t, "k" + std::to_string(w), Any::number(i));
      }
    });
  }
  for (auto& th : writers) th.join();
  // Four writers at 150 commits each give 600 updates.
  ASSERT_EQ(rec.updates.size(), 600u);
  Doc replay(2);
  for (const Bytes& u : rec.updates) {
    ASSERT_TRUE(replay.apply_update(u));
    // An update delivered before one it depends on would stay pending here, so this check fails if
    // observer order ever differs from commit order.
    ASSERT_FALSE(replay.read().has_pending());
  }
  EXPECT_EQ(hex(full_state(replay)), hex(full_state(d)));
}


// A map set of client 7 at `clock` in root "fs" (key `key`, origin none)
// holding one `Any` given in its encoded form.
Bytes set_any(std::uint64_t client, std::uint64_t clock, const std::string& key, const Bytes& any) {
  // Builds a one-struct update by hand: one client group holding one struct at the given client
  // and clock, parented to root "fs" under key, holding one encoded value, then no deletions.
  Encoder e;
  e.write_var_uint(1);
  e.write_var_uint(1);
  e.write_var_uint(client);
  e.write_var_uint(clock);
  e.write_u8(0x28);  // any content, with a parent key
  e.write_var_uint(1);
  e.write_var_string("fs");
  e.write_var_string(key);
  e.write_var_uint(1);
  e.write_raw(any);
  e.write_var_uint(0);
  return e.take();
}

// A value nested 100,000 deep (legal for the peers) is taken, re-encodes
// unchanged, and the client's later updates apply at once.
TEST(Doc, AValueNestedDeeperThanTheStackAllowsAppliesAndLaterUpdatesFollow) {
  // Each byte pair opens one more single-entry level, 100,000 in all, and the final byte is the
  // innermost value.
  Bytes deep;
  for (int i = 0; i < 100000; ++i) {
    deep.push_back(0x75);
    deep.push_back(0x01);
  }
  deep.push_back(0x7e);
  Doc d(1);
  ASSERT_TRUE(d.apply_update(set_any(7, 0, "deep", deep)));
  Encoder one;
  one.write_u8(0x7d);
  one.write_var_int(5, false);
  // Clock 1 follows the deep struct at clock 0, so this update depends only on it and must apply
  // at once with nothing pending.
  ASSERT_TRUE(d.apply_update(set_any(7, 1, "next", one.bytes())));
  ReadTxn t = d.read();
  EXPECT_FALSE(t.has_pending());
  MapRef fs = *t.get_map("fs");
  EXPECT_EQ(get_any(t, fs, "next"), Any::number(5));
  // Too deep to keep as a tree, the value is kept as its raw bytes and compares equal to them.
  EXPECT_EQ(get_any(t, fs, "deep"), (Any{AnyRaw{deep}}));
  Doc again(2);
  // A fresh peer fed this state re-encodes it to the same bytes.
  ASSERT_TRUE(again.apply_update(t.encode_state_as_update(StateVector{})));
  EXPECT_EQ(hex(full_state(again)), hex(t.encode_state_as_update(StateVector{})));
}

// Millions of collected ranges from one client cost one struct; many
// clients of one struct each all arrive.
TEST(Doc, ManySmallStructsApplyAsOneRangeEach) {
  constexpr std::uint64_t kRanges = 200000;
  Encoder e;
  // One client group of kRanges structs for client 7 from clock 0, each a collected range of
  // length 1, then no deletions.
  e.write_var_uint(1);
  e.write_var_uint(kRanges);
  e.write_var_uint(7);
  e.write_var_uint(0);
  for (std::uint64_t i = 0; i < kRanges; ++i) {
    e.write_u8(0);
    e.write_var_uint(1);
  }
  e.write_var_uint(0);
  auto u = Update::decode(e.bytes());
  ASSERT_TRUE(u) << u.error().text();
  // Adjacent collected ranges merge on decode, so 200,000 one-clock ranges become one struct of
  // length 200,000.
  ASSERT_EQ(u->clients.at(0).structs.size(), 1u);
  EXPECT_EQ(u->clients[0].structs[0]->len, kRanges);

  Doc d(1);
  ASSERT_TRUE(d.apply_update(e.bytes()));
  Encoder one;
  one.write_u8(0x78);
  // The next struct at clock kRanges continues client 7 without a gap, so the state vector reaches
  // kRanges + 1.
  ASSERT_TRUE(d.apply_update(set_any(7, kRanges, "after", one.bytes())));
  // A thousand more clients, each with one struct at clock 0, add a thousand keys beside "after",
  // 1001 in all.
  for (std::uint64_t c = 100; c < 1100; ++c)
    ASSERT_TRUE(d.apply_update(set_any(c, 0, "k" + std::to_string(c), one.bytes())));
  ReadTxn t = d.read();
  EXPECT_FALSE(t.has_pending());
  EXPECT_EQ(t.state_vector().get(7), kRanges + 1);
  EXPECT_EQ(t.get_map("fs")->len(t), 1001u);
}

// The changed keys name the root-level key below which anything changed,
// for local edits and applied updates alike; a commit that changes nothing
// reports nothing.
TEST(Doc, ChangedKeysNameTheRootKeyOfEveryChange) {
  Doc d(1);
  std::vector<std::set<std::string>> seen;
  Subscription s = d.observe_changes([&](const ChangedKeys& k) {
    auto fs = k.by_root.find("fs");
    // Only the "fs" root is kept; a commit that touched other roots only would record an empty
    // set.
    seen.push_back(fs == k.by_root.end() ? std::set<std::string>{}
                                         : std::set<std::string>(fs->second.begin(), fs->second.end()));
  });
  {
    WriteTxn t = d.write();
    MapRef fs = t.get_or_create_map("fs");
    fs.insert_map(t, "a").insert(t, "content", Any::bytes({1}));
    MapRef deep = fs.insert_map(t, "b");
    for (int i = 0; i < 1000; ++i) deep = deep.insert_map(t, "x");
    deep.insert(t, "leaf", Any::number(1));
  }
  {
    WriteTxn t = d.write();
    MapRef fs = t.get_or_create_map("fs");
    fs.get_map(t, "a")->insert(t, "mode", Any::number(100755));
    // Removing an absent key changes nothing, so this commit reports only "a".
    fs.remove(t, "missing");
  }
  { WriteTxn nothing = d.write(); }
  Doc peer(2);
  ASSERT_TRUE(peer.apply_update(full_state(d)));
  {
    WriteTxn t = peer.write();
    MapRef fs = t.get_or_create_map("fs");
    MapRef deep = *fs.get_map(t, "b");
    for (int i = 0; i < 1000; ++i) deep = *deep.get_map(t, "x");
    // A change 1001 levels down is still reported under its root-level key "b".
    deep.insert(t, "leaf", Any::number(2));
    fs.remove(t, "a");
    t.get_or_create_map("other").insert(t, "z", Any::number(0));
  }
  const StateVector have = d.read().state_vector();
  // Encoding against d's state vector sends only what peer added since, so d's observer sees the
  // leaf change, the removal of "a" and the write to "other".
  const Bytes update = peer.read().encode_state_as_update(have);
  ASSERT_TRUE(d.apply_update(update));
  // The third set comes from the applied update; "other" is absent because only "fs" is kept.
  EXPECT_EQ(seen, (std::vector<std::set<std::string>>{{"a", "b"}, {"a"}, {"a", "b"}}));
}

}  // namespace
}  // namespace vorn::platform::crdt
