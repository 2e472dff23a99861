// The multiplayer backend over documents a JavaScript peer built: listings,
// blob and path ranges, the errors it makes, snapshot ids and the hooks; its
// edits as the peer reads them back; that the document is free while an
// edit waits for the index; and the forwarded operations against the fake
// VCS service.
#include "vorn_core/vorn_data/mp/mp_backend.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"
#include "platform/rt/tests/run.hpp"
#include "platform/trace/capture_layer.hpp"
#include "sdk/client/tests/vcs_writes_support.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "sdk/client/vcs_write_types.hpp"
#include "sdk/client/vorn_client.hpp"
#include "vorn/vcs.pb.h"
#include "vorn_core/vorn_data/mp/tests/yjs_peer.hpp"

namespace vorn::core {
namespace {

using namespace vorn::core::test;
namespace crdt = platform::crdt;
namespace rt = platform::rt;
using platform::debug::debug_text;
using platform::debug::display_text;
using rt::testing::run_awaitable;
using sdk::CommitId;

// Ids are compared as hex strings so that a failing EXPECT prints a readable value rather than raw
// bytes.
std::string hex(const CommitId& id) { return fmt::format("{}", id); }
// Copies the bytes one to one into a std::string, so blob and range results can be compared with
// string literals.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
// Wraps the error in a DataError and renders its display text. The expected messages below, such
// as "get_blob on <hex>: code: ..., message: ...", are written against this form.
std::string shown(BackendError e) { return display_text(DataError(std::move(e))); }

// A single change id is passed to every edit and snapshot in this file, and no test varies it.
const sdk::ChangeId kChange;
// The displayed prefix of a not-found error. Tests append the quoted message after it, e.g.
// kNotFound + "\"blob not in CRDT\"".
const std::string kNotFound = "code: 'Some requested entity was not found', message: ";

// What a test needs of a session besides the backend: the far ends of its
// channels.
struct Rig {
  // Shared, so the helpers and the forwarding test can hand the same backend around.
  std::shared_ptr<MpBackend> backend;
  // The sending end of the watch whose receiver the backend holds as remote_updates_rx. Keeping it
  // in the Rig keeps the channel open and lets a test publish a new generation.
  rt::WatchSender<std::uint64_t> generation_tx;
  // The client the backend's SpBackend was built over. It is kept so a test can inspect it, e.g.
  // its last_op_id counter.
  std::shared_ptr<const sdk::VcsClient> vcs;
};

// Builds a client for "repo-1" from an organisation client. A failed create is reported through
// EXPECT_TRUE.
std::shared_ptr<const sdk::VcsClient> idle_client() {
  sdk::VornClientConfig config;
  config.vcs_url = "http://127.0.0.1:9";  // never dialled by these tests
  auto org = sdk::VornClient::create(std::move(config));
  EXPECT_TRUE(org.has_value());
  return std::make_shared<const sdk::VcsClient>(org->vcs_client("repo-1"));
}

// A backend over `doc` as `connect` assembles one, without the session
// tasks and observers.
Rig rig(std::shared_ptr<crdt::Doc> doc, std::shared_ptr<const sdk::VcsClient> vcs = idle_client(),
        std::shared_ptr<mp::SessionLink> link = nullptr) {
  // The index is built from the document and installed before the backend exists, so reads answer
  // from the first call without a rebuild.
  auto index = std::make_shared<IndexLock>();
  EXPECT_TRUE(run_awaitable(index->install(index->build(*doc))));
  // The watch starts at generation 0, and tests publish later generations through generation_tx.
  auto [generation_tx, generation_rx] = rt::make_watch<std::uint64_t>(0);
  auto [events_tx, first_rx] = rt::make_broadcast<MpEvent>(MpBackend::kEventCapacity);
  auto awareness = std::make_shared<crdt::Awareness>(doc);
  // The subscriptions and both tasks are left empty, so nothing observes the document. The index
  // then changes only through the backend's own edits or an explicit rebuild_index.
  auto backend = std::make_shared<MpBackend>(MpBackend::Session{
      .doc = doc,
      .awareness = awareness,
      .index = index,
      .sp = std::make_shared<SpBackend>(vcs),
      .remote_updates_rx = std::move(generation_rx),
      .events_tx = std::make_shared<mp::SessionEvents>(std::move(events_tx)),
      .pending_changes = std::make_shared<PendingChanges>(),
      .doc_changed = std::make_shared<rt::Notify>(),
      .doc_subscription = {},
      .awareness_subscription = {},
      .sync_task = std::nullopt,
      .watch_task = std::nullopt,
      .link = std::move(link),
  });
  // generation_tx is moved out with the backend. Dropping it here would close the watch the
  // backend reads.
  return Rig{backend, std::move(generation_tx), vcs};
}

// Builds the document through the JavaScript peer from [key, value] pairs plus keys to delete.
// Without a peer it falls back to an empty document, so the test's expectations fail instead of
// the helper crashing.
Rig rig_of(const json& set, const json& del = json::array()) {
  YjsPeer* peer = YjsPeer::get();
  if (peer == nullptr) return rig(std::make_shared<crdt::Doc>());
  return rig(doc_of(peer->build(set, del)));
}

// A failed listing is flagged by the EXPECT and then treated as an empty list, so the caller's
// comparison fails as well.
std::vector<TreeItem> listing(MpBackend& b, const CommitId& tree) {
  auto items = run_awaitable(b.list_tree(tree));
  EXPECT_TRUE(items.has_value());
  return items.value_or(std::vector<TreeItem>{});
}

// The entry the backend is expected to list for a file. Its blob id is sha1_digest of the content,
// its size is the content length, and its mode holds the octal digits as a decimal number
// (100644).
TreeItem file_item(std::string name, std::string_view content, std::uint32_t mode = 100644,
                   TreeItemKind kind = TreeItemKind::File) {
  return TreeItem{std::move(name), TreeItemTarget::Blob{sha1_digest(text_bytes(content))}, content.size(), mode, kind};
}
// A directory entry's id is dir_oid of the directory's full path, not of its name. So "c" under
// "a" is dir_item("c", "a/c"), with size 0 and mode 40000.
TreeItem dir_item(std::string name, std::string_view path) {
  return TreeItem{std::move(name), TreeItemTarget::Tree{dir_oid(path)}, 0, 40000, TreeItemKind::Directory};
}

// ---------------------------------------------------------------- reads

TEST(MpBackendReads, ListsDirectoriesInPathOrderEachNameOnce) {
  // A symlink as a peer stores one: the target is both the content and symlink_target, and the
  // mode is 120000.
  json link = map_v({{"content", bytes_v("a.txt")}, {"mode", num_v(120000)}, {"symlink_target", str_v("a.txt")}});
  // The keys are given out of path order, so the listings below check that the backend sorts them
  // itself.
  Rig r = rig_of(json::array({
      json::array({"a/c/d.txt", file_v("d")}),
      json::array({"x/y", file_v("y")}),
      json::array({"a.txt", file_v("top", 100755)}),
      json::array({"a/b.txt", file_v("bb")}),
      json::array({"x", file_v("x")}),
      json::array({"link", link}),
  }));
  MpBackend& b = *r.backend;

  // The default id and an unrelated digest give the same root. The id passed in does not change
  // which tree get_commit answers with.
  auto root = run_awaitable(b.get_commit(CommitId()));
  ASSERT_TRUE(root.has_value());
  // The root tree id is pinned, so any change in how tree ids are derived shows here.
  EXPECT_EQ(hex(*root), "81354a82551891ca9645887e4ed318b2010ba20c");
  auto again = run_awaitable(b.get_commit(sha1_digest(text_bytes("abc"))));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *root);

  // "x" is a file and a directory prefix: the file comes first and wins.
  EXPECT_EQ(listing(b, *root), (std::vector<TreeItem>{
                                   file_item("a.txt", "top", 100755),
                                   dir_item("a", "a"),
                                   file_item("link", "a.txt", 120000, TreeItemKind::Symlink),
                                   file_item("x", "x"),
                               }));
  // In the root listing above, "a.txt" precedes the directory "a": directories sort as their name
  // plus "/", and '.' sorts before '/'. The directory id of "a" is pinned here as the root id is.
  EXPECT_EQ(hex(dir_oid("a")), "63092172e4782273f0396ebdfbdd8d70037a5197");
  EXPECT_EQ(listing(b, dir_oid("a")), (std::vector<TreeItem>{file_item("b.txt", "bb"), dir_item("c", "a/c")}));
  EXPECT_EQ(listing(b, dir_oid("a/c")), (std::vector<TreeItem>{file_item("d.txt", "d")}));
  // ... and hides x/y: no replica shows x as a directory, nor reads x/y.
  EXPECT_TRUE(listing(b, dir_oid("x")).empty());
  // A read of a hidden path succeeds with no value: x/y is absent, not an error.
  EXPECT_FALSE(run_awaitable(b.read_range("x/y", 0, 0)).value().has_value());

  // An id that names no directory lists nothing: a blob id, a directory
  // that does not exist, a file path's directory id.
  for (const CommitId& unknown : {sha1_digest(text_bytes("top")), dir_oid("nope"), dir_oid("a.txt"), CommitId()}) {
    // The default id is among these, and for it a listing is empty even though get_commit answers
    // it with the root.
    SCOPED_TRACE(hex(unknown));
    EXPECT_TRUE(listing(b, unknown).empty());
  }
}

TEST(MpBackendReads, BlobAndPathRanges) {
  Rig r = rig_of(json::array({json::array({"f", file_v("0123456789ab")})}));
  MpBackend& b = *r.backend;
  const CommitId blob = sha1_digest(text_bytes("0123456789ab"));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t offset, length;
    std::string expected;
  };
  // Length 0 means "to the end", and ranges are clipped to the 12 bytes. For example, {10, 5}
  // takes bytes 10 and 11, "ab". An offset at or past the end gives "", and {kMax, kMax} must not
  // overflow offset + length.
  const Case cases[] = {
      {0, 0, "0123456789ab"},    {10, 5, "ab"},        {3, 4, "3456"},   {12, 1, ""}, {20, 0, ""},
      {0, kMax, "0123456789ab"}, {5, kMax, "56789ab"}, {kMax, kMax, ""},
  };
  // get_blob by content id and read_range by path must agree on every range.
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("offset {} length {}", c.offset, c.length));
    auto got = run_awaitable(b.get_blob(blob, c.offset, c.length));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(text(*got), c.expected);
    auto ranged = run_awaitable(b.read_range("f", c.offset, c.length));
    ASSERT_TRUE(ranged.has_value() && ranged->has_value());
    EXPECT_EQ(text(**ranged), c.expected);
  }
  auto size = run_awaitable(b.file_size("f"));
  ASSERT_TRUE(size.has_value());
  // file_size answers the byte length of the path's content.
  EXPECT_EQ(*size, std::optional<std::uint64_t>(12));

  // Paths the index has no file for: none, not an error.
  for (const char* path : {"g", "", "f/"}) {
    // "" and "f/" are not normalised to the root or to "f". Like "g", each answers success with no
    // value.
    SCOPED_TRACE(path);
    auto none = run_awaitable(b.read_range(path, 0, 0));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    auto no_size = run_awaitable(b.file_size(path));
    ASSERT_TRUE(no_size.has_value());
    EXPECT_FALSE(no_size->has_value());
  }

  // A digest of content that no file holds.
  const CommitId unknown = sha1_digest(text_bytes("0123"));
  auto missing = run_awaitable(b.get_blob(unknown, 0, 0));
  ASSERT_FALSE(missing.has_value());
  // The error names the operation and, as its resource, the blob id in hex.
  EXPECT_EQ(missing.error().context.op, "get_blob");
  EXPECT_EQ(missing.error().context.resource, hex(unknown));
  EXPECT_EQ(shown(missing.error()), "get_blob on " + hex(unknown) + ": " + kNotFound + "\"blob not in CRDT\"");
}

// The backend's snapshot id as hex ("failed" when it failed).
std::string snap(MpBackend& b) {
  // The helper calls the second argument "ignored". A failure yields "failed", which no hex id can
  // equal, so EXPECT_EQ reports it.
  auto id = run_awaitable(b.snapshot(kChange, std::string("ignored")));
  return id ? hex(*id) : "failed";
}

TEST(MpBackendReads, SnapshotIds) {
  // Path, content and mode (4 bytes, little-endian) of every file in path
  // order, nothing between them.
  Rig empty = rig(std::make_shared<crdt::Doc>());
  // The empty document's id is pinned.
  EXPECT_EQ(snap(*empty.backend), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  // The same two files are made two ways: by the peer, in reverse path order, and by the backend's
  // create_file. Equal ids show that the id depends only on the paths, contents and modes, not on
  // who wrote them or in what order.
  Rig one = rig_of(json::array({json::array({"b/c", file_v("", 100755)}), json::array({"a", file_v("x")})}));
  Rig other = rig(std::make_shared<crdt::Doc>());
  MpBackend& b = *other.backend;
  // No mode given means 100644, which is how the peer wrote "a".
  ASSERT_TRUE(run_awaitable(b.create_file(kChange, "a", text_bytes("x"), std::nullopt)).has_value());
  ASSERT_TRUE(run_awaitable(b.create_file(kChange, "b/c", {}, 100755)).has_value());
  const std::string id = "10da3206d105fd823f15e7ba98a2a5464ad0a1b7";
  EXPECT_EQ(snap(*one.backend), id);
  EXPECT_EQ(snap(b), id);

  // Any change of a mode, a content or a path changes the id.
  ASSERT_TRUE(run_awaitable(b.set_mode(kChange, "b/c", 100644)).has_value());
  // Flipping the mode and then restoring it gives back the same id: the id follows the current
  // state, not its history.
  EXPECT_NE(snap(b), id);
  ASSERT_TRUE(run_awaitable(b.set_mode(kChange, "b/c", 100755)).has_value());
  // Restoring "a" to "x" brings back the original state, so the next step changes only the path.
  // "a" and "A" differ only in case, and that alone changes the id.
  EXPECT_EQ(snap(b), id);
  ASSERT_TRUE(run_awaitable(b.modify_file(kChange, "a", text_bytes("y"))).has_value());
  EXPECT_NE(snap(b), id);
  ASSERT_TRUE(run_awaitable(b.modify_file(kChange, "a", text_bytes("x"))).has_value());
  ASSERT_TRUE(run_awaitable(b.move_path(kChange, "a", "A")).has_value());
  EXPECT_NE(snap(b), id);
}

TEST(MpBackendHooks, AnswerFromTheSession) {
  Rig r = rig(std::make_shared<crdt::Doc>());
  MpBackend& b = *r.backend;
  // The debug form shows no session internals.
  EXPECT_EQ(debug_text(b), "MpBackend { .. }");
  EXPECT_FALSE(b.caches_trees());

  // The operation id given to the MP backend does not reach the shared client's counter, which
  // stays 0.
  b.set_last_op_id(7);
  EXPECT_EQ(r.vcs->last_op_id().load(), 0u);

  // The receiver starts from the channel's first state: a generation
  // published since then shows as a change.
  r.generation_tx.send_replace(1);
  // The receiver is taken after the send, yet still reports a change, because it starts from the
  // channel's first state (0) and not from the current one.
  auto updates = b.remote_updates();
  ASSERT_TRUE(updates.has_value());
  EXPECT_TRUE(updates->has_changed());
  EXPECT_EQ(updates->borrow(), 1u);

  // A fresh session has a working event subscription and no pending file changes.
  EXPECT_TRUE(b.subscribe().has_value());
  EXPECT_TRUE(b.take_changes().empty());
}

// The session is assembled by hand so the test keeps the pending-change list and the event sender.
// The index is never built, which is fine because nothing here reads files.
TEST(MpBackendHooks, TakeChangesDrainsInOrder) {
  YjsPeer* peer = YjsPeer::get();
  ASSERT_NE(peer, nullptr);
  auto doc = std::make_shared<crdt::Doc>();
  auto pending = std::make_shared<PendingChanges>();
  auto [generation_tx, generation_rx] = rt::make_watch<std::uint64_t>(0);
  auto [events_tx, first_rx] = rt::make_broadcast<MpEvent>(MpBackend::kEventCapacity);
  auto awareness = std::make_shared<crdt::Awareness>(doc);
  auto events = std::make_shared<mp::SessionEvents>(events_tx);
  MpBackend b(MpBackend::Session{
      .doc = doc,
      .awareness = awareness,
      .index = std::make_shared<IndexLock>(),
      .sp = std::make_shared<SpBackend>(idle_client()),
      .remote_updates_rx = std::move(generation_rx),
      .events_tx = events,
      .pending_changes = pending,
      .doc_changed = nullptr,
      .doc_subscription = {},
      .awareness_subscription = {},
      .sync_task = std::nullopt,
      .watch_task = std::nullopt,
      .link = nullptr,
  });
  // "b" appears twice, removed then added. take_changes returns the list exactly as queued, with
  // no merging or reordering, and then leaves it empty.
  pending->list = {{"b", FileChangeKind::Removed}, {"a", FileChangeKind::Added}, {"b", FileChangeKind::Added}};
  EXPECT_EQ(b.take_changes(),
            (std::vector<FileChange>{
                {"b", FileChangeKind::Removed}, {"a", FileChangeKind::Added}, {"b", FileChangeKind::Added}}));
  EXPECT_TRUE(b.take_changes().empty());

  // Events: a receiver sees only what is sent after it was made.
  ASSERT_TRUE(events_tx.send(MpEvent::PeersChanged{1}).has_value());
  // The PeersChanged sent before this subscription is not delivered: the first try_recv yields the
  // RemoteChange sent afterwards.
  auto rx = b.subscribe();
  ASSERT_TRUE(rx.has_value());
  ASSERT_TRUE(events_tx.send(MpEvent::RemoteChange{3}).has_value());
  auto got = rx->try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, MpEvent(MpEvent::RemoteChange{3}));

  // Peers: awareness entries holding a state; a cleared entry no longer
  // counts.
  struct Case {
    // Awareness states, one per client, as the peer encodes them. nullptr is a client whose state
    // was cleared.
    json states;
    // The count peer_count must give. An empty object is a state and counts; a cleared entry does
    // not, so {}, null, null gives 1.
    std::uint32_t peers;
  };
  // The cases run from no entries, through all present, to mixes of present and cleared entries.
  const Case cases[] = {
      {json::array(), 0},
      {json::array({json::object()}), 1},
      {json::array({json::object(), {{"user", "b"}}, {{"user", "c"}}}), 3},
      {json::array({json::object(), nullptr, nullptr}), 1},
      {json::array({{{"user", "a"}}, nullptr, {{"user", "c"}}}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.states.dump());
    // Each case gets its own Awareness, filled only from the peer's encoded update. The empty case
    // applies nothing.
    auto aw = std::make_shared<crdt::Awareness>(doc);
    if (!c.states.empty()) {
      ASSERT_TRUE(aw->apply_update(peer->awareness(c.states)).has_value());
    }
    // This Rig only supplies a client and a remote-updates receiver. The backend under test reads
    // the per-case awareness aw.
    Rig r = rig(doc);
    MpBackend counted(MpBackend::Session{
        .doc = doc,
        .awareness = aw,
        .index = std::make_shared<IndexLock>(),
        .sp = std::make_shared<SpBackend>(r.vcs),
        .remote_updates_rx = r.backend->remote_updates().value(),
        .events_tx = events,
        .pending_changes = pending,
        .doc_changed = nullptr,
        .doc_subscription = {},
        .awareness_subscription = {},
        .sync_task = std::nullopt,
        .watch_task = std::nullopt,
        .link = nullptr,
    });
    // peer_count counts entries of aw that hold a state.
    EXPECT_EQ(counted.peer_count(), c.peers);
  }
}

// ---------------------------------------------------------------- edits

// A file map as a peer writes one, with a key this system does not know.
json rich_file() {
  // "extra" is not one of the keys the backend writes. The edit tests check which edits keep it
  // and which drop it.
  return map_v({{"content", bytes_v("old")},
                {"mode", num_v(100755)},
                {"symlink_target", str_v("t")},
                {"extra", str_v("keep?")}});
}
// What the backend writes for a plain file: only content and mode. The mode is a double, because
// the peer holds JavaScript numbers.
json plain(std::string_view content, double mode) {
  return map_v({{"content", bytes_v(content)}, {"mode", num_v(mode)}});
}

// Every test here reads the document back through the JavaScript peer, so SetUp fails the test
// when no peer is available.
class MpBackendEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = YjsPeer::get();
    ASSERT_NE(peer_, nullptr);
  }
  // The peer's view of the backend's document.
  json seen(MpBackend& b) { return peer_->read(*b.doc()); }
  // The backend's own index shows `path` with `content`.
  std::optional<std::string> indexed(MpBackend& b, std::string path) {
    // Length 0 reads the whole file. Both an error and an absent path give nullopt, so tests can
    // compare the result against the expected content or std::nullopt.
    auto got = run_awaitable(b.read_range(std::move(path), 0, 0));
    if (!got.has_value() || !got->has_value()) return std::nullopt;
    return text(**got);
  }
  YjsPeer* peer_ = nullptr;
};

// create_file writes a new map over the old one: "extra" and symlink_target vanish, and a missing
// mode becomes 100644. The largest uint32 mode round-trips as 4294967295.0, which a double holds
// exactly. Creating "d/x" makes "d" a listable directory in the index.
TEST_F(MpBackendEdits, CreateFileReplacesTheWholeValue) {
  Rig r = rig_of(json::array({json::array({"f", rich_file()})}));
  MpBackend& b = *r.backend;
  ASSERT_TRUE(run_awaitable(b.create_file(kChange, "f", text_bytes("new"), std::nullopt)).has_value());
  ASSERT_TRUE(run_awaitable(b.create_file(kChange, "d/x", text_bytes("x"), 100755)).has_value());
  ASSERT_TRUE(run_awaitable(b.create_file(kChange, "big", {}, 4294967295u)).has_value());
  EXPECT_EQ(seen(b),
            (json{{"f", plain("new", 100644)}, {"d/x", plain("x", 100755)}, {"big", plain("", 4294967295.0)}}));
  EXPECT_EQ(indexed(b, "f"), "new");
  EXPECT_EQ(listing(b, dir_oid("d")), (std::vector<TreeItem>{file_item("x", "x", 100755)}));
}

// modify_file replaces only "content": mode 100755, symlink_target and "extra" stay. The key "s"
// holds a string, not a file map, and is left untouched.
TEST_F(MpBackendEdits, ModifyFileKeepsTheOtherKeys) {
  Rig r = rig_of(json::array({json::array({"f", rich_file()}), json::array({"s", str_v("not a map")})}));
  MpBackend& b = *r.backend;
  // The capture is cleared so that events[0] is the first event of this edit, not one left from
  // building the rig.
  auto capture = platform::trace::install_test_capture();
  ASSERT_NE(capture, nullptr);
  capture->clear();
  ASSERT_TRUE(run_awaitable(b.modify_file(kChange, "f", text_bytes("mod"))).has_value());
  json f = rich_file();
  f["map"]["content"] = bytes_v("mod");
  EXPECT_EQ(seen(b), (json{{"f", f}, {"s", str_v("not a map")}}));
  EXPECT_EQ(indexed(b, "f"), "mod");

  // The edit logs its call first, with the path and the content length (3 bytes of "mod"), then
  // the commit. ASSERT_GE leaves room for later events.
  auto events = capture->events_for(kMpTarget);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].level, platform::trace::Level::Debug);
  EXPECT_EQ(events[0].message, "mp: modify_file");
  EXPECT_EQ(events[0].fields, (std::vector<platform::trace::Field>{platform::trace::field("path", "f"),
                                                                   platform::trace::field("len", std::uint64_t{3})}));
  EXPECT_EQ(events[1].message, "mp: CRDT transaction committed");
  EXPECT_EQ(events[1].fields, (std::vector<platform::trace::Field>{platform::trace::field("path", "f")}));
}

// Deleting "a" removes that key only: "a/b" survives, because delete_path is not a directory
// removal here. Deleting an absent key still succeeds.
TEST_F(MpBackendEdits, DeletePathRemovesOneKey) {
  Rig r = rig_of(json::array({json::array({"a", file_v("a")}), json::array({"a/b", file_v("b")})}));
  MpBackend& b = *r.backend;
  ASSERT_TRUE(run_awaitable(b.delete_path(kChange, "a")).has_value());
  ASSERT_TRUE(run_awaitable(b.delete_path(kChange, "absent")).has_value());
  EXPECT_EQ(seen(b), (json{{"a/b", plain("b", 100644)}}));
  EXPECT_EQ(indexed(b, "a"), std::nullopt);
  EXPECT_EQ(indexed(b, "a/b"), "b");
}

// A move is one transaction: a peer that applies its single update holds
// the whole move, directories included.
TEST_F(MpBackendEdits, MovePathMovesAFileOrADirectoryInOneUpdate) {
  // Each case moves one path and checks the peer's view of the whole "fs" map, what the index
  // reads at the new paths, and that the old paths are gone. In the first case the moved file
  // keeps content, mode and symlink_target but loses "extra", and it replaces the existing "g". In
  // the third case only "d" and keys under "d/" move; "d2/x", "d.txt" and "e/d/c" share the prefix
  // but stay.
  const json link = map_v({{"content", bytes_v("../a")}, {"mode", num_v(120000)}, {"symlink_target", str_v("../a")}});
  const json moved_rich = map_v({{"content", bytes_v("old")}, {"mode", num_v(100755)}, {"symlink_target", str_v("t")}});
  struct Case {
    std::string name;
    json set;  // [key, value] pairs
    std::string from, to;
    json after;                                            // the whole "fs" map
    std::vector<std::pair<std::string, std::string>> now;  // indexed path -> content
    std::vector<std::string> gone;                         // no longer indexed
  };
  const std::vector<Case> cases = {
      {"file replaces a file, unknown keys dropped",
       json::array({json::array({"f", rich_file()}), json::array({"g", file_v("replaced")})}),
       "f",
       "g",
       {{"g", moved_rich}},
       {{"g", "old"}},
       {"f"}},
      {"file into a new directory",
       json::array({json::array({"p", file_v("plain")})}),
       "p",
       "dir/p",
       {{"dir/p", plain("plain", 100644)}},
       {{"dir/p", "plain"}},
       {"p"}},
      {"directory with nested files, siblings sharing the prefix stay",
       json::array({json::array({"d/a", file_v("a", 100755)}), json::array({"d/e/b", file_v("b")}),
                    json::array({"d2/x", file_v("x")}), json::array({"d.txt", file_v("t")}),
                    json::array({"e/d/c", file_v("c")})}),
       "d",
       "n/m",
       {{"n/m/a", plain("a", 100755)},
        {"n/m/e/b", plain("b", 100644)},
        {"d2/x", plain("x", 100644)},
        {"d.txt", plain("t", 100644)},
        {"e/d/c", plain("c", 100644)}},
       {{"n/m/a", "a"}, {"n/m/e/b", "b"}, {"d2/x", "x"}, {"d.txt", "t"}},
       {"d/a", "d/e/b"}},
      {"directory with a symlink keeps its target",
       json::array({json::array({"d/l", link}), json::array({"d/a", file_v("a")})}),
       "d",
       "e",
       {{"e/l", link}, {"e/a", plain("a", 100644)}},
       {{"e/l", "../a"}, {"e/a", "a"}},
       {"d/l", "d/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> initial = peer_->build(c.set);
    Rig r = rig(doc_of(initial));
    MpBackend& b = *r.backend;
    // The observer records every update the document emits during the move. sub must stay alive
    // until the move has returned.
    std::vector<std::vector<std::uint8_t>> updates;
    auto sub = b.doc()->observe_update_v1(
        [&updates](const crdt::UpdateEvent& e) { updates.emplace_back(e.update.begin(), e.update.end()); });
    ASSERT_TRUE(sub.has_value());
    ASSERT_TRUE(run_awaitable(b.move_path(kChange, c.from, c.to)).has_value());
    EXPECT_EQ(seen(b), c.after);
    for (const auto& [path, content] : c.now) EXPECT_EQ(indexed(b, path), content) << path;
    for (const std::string& path : c.gone) EXPECT_EQ(indexed(b, path), std::nullopt) << path;

    // Exactly one update was emitted. Applied to a fresh copy of the initial document, it alone
    // reproduces the whole move.
    ASSERT_EQ(updates.size(), 1u);
    std::shared_ptr<crdt::Doc> other = doc_of(initial);
    ASSERT_TRUE(other->apply_update(updates[0]).has_value());
    EXPECT_EQ(peer_->read(*other), c.after);
  }
}

// "dx/a/b" lies below a file, so nothing lives there.
TEST_F(MpBackendEdits, MovePathOfNothingIsNotFound) {
  // "d" is only a prefix of "dx/a": nothing lives at "d" or below it. A key
  // holding no file map is there, and stays.
  Rig r = rig_of(json::array({json::array({"dx/a", file_v("a")}), json::array({"d.txt", file_v("t")}),
                              json::array({"s", str_v("not a map")})}));
  MpBackend& b = *r.backend;
  // Each failed move, and the move of "s" below, must leave the state vector as it was.
  crdt::StateVector before = b.doc()->read().state_vector();
  for (const char* from : {"missing", "d", "dx/a/b"}) {
    SCOPED_TRACE(from);
    auto failed = run_awaitable(b.move_path(kChange, from, "to"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().context.op, "move_path");
    // The displayed error quotes the requested source path, e.g. "move_path on d: ...".
    EXPECT_EQ(shown(failed.error()), fmt::format("move_path on {}: {}\"path not in CRDT\"", from, kNotFound));
    EXPECT_EQ(failed.error().context.refusal, PathRefusal::kNotFound);
  }
  // A key holding no file map is not reported missing: moving "s" succeeds yet writes nothing. The
  // state vector stays equal and "s" is still in place.
  ASSERT_TRUE(run_awaitable(b.move_path(kChange, "s", "t")).has_value());
  EXPECT_EQ(b.doc()->read().state_vector(), before);
  EXPECT_EQ(seen(b), (json{{"dx/a", plain("a", 100644)}, {"d.txt", plain("t", 100644)}, {"s", str_v("not a map")}}));
}

// set_symlink writes a new map: content and symlink_target become the target, the mode becomes
// 120000, and "extra" is dropped.
TEST_F(MpBackendEdits, SetSymlinkWritesTargetAsContent) {
  Rig r = rig_of(json::array({json::array({"l", rich_file()})}));
  MpBackend& b = *r.backend;
  ASSERT_TRUE(run_awaitable(b.set_symlink(kChange, "l", "dest")).has_value());
  EXPECT_EQ(
      seen(b),
      (json{{"l", map_v({{"content", bytes_v("dest")}, {"mode", num_v(120000)}, {"symlink_target", str_v("dest")}})}}));
  // dir_oid("") names the root. The entry is listed as a Symlink with the target as its blob
  // content.
  auto root = listing(b, dir_oid(""));
  EXPECT_EQ(root, (std::vector<TreeItem>{file_item("l", "dest", 120000, TreeItemKind::Symlink)}));
  // The target's bytes are readable by their content id like any file's content.
  auto blob = run_awaitable(b.get_blob(sha1_digest(text_bytes("dest")), 0, 0));
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(text(*blob), "dest");

  // Modifying a symlink keeps its mode and target; creating it anew makes a
  // regular file.
  ASSERT_TRUE(run_awaitable(b.modify_file(kChange, "l", text_bytes("other"))).has_value());
  // modify_file on a symlink changes its content only, so mode 120000 keeps it a Symlink in the
  // listing.
  EXPECT_EQ(listing(b, dir_oid("")), (std::vector<TreeItem>{file_item("l", "other", 120000, TreeItemKind::Symlink)}));
  // create_file replaces the whole map, so "l" becomes a plain 100644 file and its symlink_target
  // is gone.
  ASSERT_TRUE(run_awaitable(b.create_file(kChange, "l", text_bytes("f"), std::nullopt)).has_value());
  EXPECT_EQ(seen(b), (json{{"l", plain("f", 100644)}}));
}

TEST_F(MpBackendEdits, SetModeOfAFileOrNotFound) {
  Rig r = rig_of(json::array({json::array({"f", rich_file()}), json::array({"s", str_v("not a map")})}));
  MpBackend& b = *r.backend;
  // Only "mode" changes; "extra" and symlink_target stay as they were.
  ASSERT_TRUE(run_awaitable(b.set_mode(kChange, "f", 100644)).has_value());
  json f = rich_file();
  f["map"]["mode"] = num_v(100644);
  EXPECT_EQ(seen(b), (json{{"f", f}, {"s", str_v("not a map")}}));

  // Unlike move_path, set_mode refuses "s": a key without a file map counts as no file. Neither
  // refusal may write to the document.
  crdt::StateVector before = b.doc()->read().state_vector();
  for (const char* path : {"missing", "s"}) {
    SCOPED_TRACE(path);
    auto failed = run_awaitable(b.set_mode(kChange, path, 100755));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().context.op, "set_mode");
    EXPECT_EQ(shown(failed.error()), fmt::format("set_mode on {}: {}\"file not in CRDT\"", path, kNotFound));
    EXPECT_EQ(failed.error().context.refusal, PathRefusal::kNotFound);
  }
  EXPECT_EQ(b.doc()->read().state_vector(), before);
}

// Once the sync loop has ended nothing carries an edit to the other clients:
// every edit is refused, the document stays as it was, reads go on.
TEST_F(MpBackendEdits, EditsAreRefusedOnceTheSessionHasClosed) {
  // The link stands for the session's sync loop. The first edit succeeds while it is open, and
  // close returns true once it has closed.
  auto link = std::make_shared<mp::SessionLink>();
  Rig r = rig(doc_of(peer_->build(json::array({json::array({"f", file_v("kept")})}), json::array())), idle_client(),
              link);
  MpBackend& b = *r.backend;
  ASSERT_TRUE(run_awaitable(b.modify_file(kChange, "f", text_bytes("open"))).has_value());
  ASSERT_TRUE(link->close());
  // After the close, no refused edit may move the state vector.
  const crdt::StateVector before = b.doc()->read().state_vector();

  // Each case names the edit and the resource the error must quote.
  struct Case {
    const char* op;
    const char* resource;
    // The edit is built lazily, so each operation starts only when the loop awaits it.
    std::function<Backend::Op<void>()> edit;
  };
  // "n" could be created and "l" does not exist, yet both fail with session closed: the closed
  // session is reported before anything about the path.
  const Case cases[] = {
      {"create_file", "n", [&] { return b.create_file(kChange, "n", text_bytes("x"), std::nullopt); }},
      {"modify_file", "f", [&] { return b.modify_file(kChange, "f", text_bytes("x")); }},
      {"delete_path", "f", [&] { return b.delete_path(kChange, "f"); }},
      {"move_path", "f", [&] { return b.move_path(kChange, "f", "g"); }},
      {"set_symlink", "l", [&] { return b.set_symlink(kChange, "l", "f"); }},
      {"set_mode", "f", [&] { return b.set_mode(kChange, "f", 100755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    auto failed = run_awaitable(c.edit());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().context.op, c.op);
    EXPECT_EQ(shown(failed.error()),
              fmt::format("{} on {}: code: 'The system is not in a state required for the operation's "
                          "execution', message: \"multiplayer session closed\"",
                          c.op, c.resource));
    EXPECT_EQ(failed.error().context.refusal, PathRefusal::kSessionClosed);
  }
  EXPECT_EQ(b.doc()->read().state_vector(), before);
  // Reads still answer, with the content the last successful edit wrote.
  EXPECT_EQ(indexed(b, "f"), "open");
}

// Regression: a write below a key a peer had made a file was taken into the
// document, where no client can see it as a file of a directory. Such an
// edit now changes nothing and says which file is in the way.
TEST_F(MpBackendEdits, EditsBelowAFileChangeNothing) {
  // "d" is a file. Every edit that would put something under "d" must fail.
  Rig r = rig_of(json::array({json::array({"d", file_v("peer's file")}), json::array({"x", file_v("x")})}));
  MpBackend& b = *r.backend;
  // Every refused edit must leave the document's state vector unchanged.
  const crdt::StateVector before = b.doc()->read().state_vector();
  struct Case {
    const char* op;
    std::function<Backend::Op<void>()> edit;
  };
  // The cases include a nested path ("d/e/f") and a move whose destination is below "d".
  const Case cases[] = {
      {"create_file", [&] { return b.create_file(kChange, "d/b.txt", text_bytes("b"), std::nullopt); }},
      {"create_file", [&] { return b.create_file(kChange, "d/e/f", text_bytes("f"), std::nullopt); }},
      {"modify_file", [&] { return b.modify_file(kChange, "d/b.txt", text_bytes("b")); }},
      {"set_symlink", [&] { return b.set_symlink(kChange, "d/l", "x"); }},
      {"move_path", [&] { return b.move_path(kChange, "x", "d/x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    auto failed = run_awaitable(c.edit());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().context.op, c.op);
    // The resource is the file in the way, "d", not the requested path.
    EXPECT_EQ(failed.error().context.resource, "d");
    EXPECT_EQ(failed.error().context.refusal, PathRefusal::kNotADirectory);
    // The refusal carries a VCS status of FailedPrecondition whose message is kNotADirectory.
    ASSERT_NE(failed.error().source.vcs(), nullptr);
    EXPECT_EQ(failed.error().source.vcs()->status().code, sdk::Status::Code::FailedPrecondition);
    EXPECT_EQ(failed.error().source.vcs()->status().message, kNotADirectory);
  }
  // Nothing was written: same state vector, same two files.
  EXPECT_EQ(b.doc()->read().state_vector(), before);
  EXPECT_EQ(seen(b), (json{{"d", plain("peer's file", 100644)}, {"x", plain("x", 100644)}}));
}

// Regression: an append to a file a peer had just removed made it again
// (its old content plus the append), and a write over a name a peer had
// just made a directory put a file beside the directory's files. An edit
// applies to what the document holds now, or changes nothing.
TEST_F(MpBackendEdits, EditsApplyOnlyToWhatTheDocumentHoldsNow) {
  // "d" exists only as the directory prefix of "d/x", and "s" is a key without a file map.
  Rig r = rig_of(json::array({json::array({"d/x", file_v("peer's")}), json::array({"s", str_v("not a map")})}));
  MpBackend& b = *r.backend;
  const crdt::StateVector before = b.doc()->read().state_vector();
  struct Case {
    const char* op;
    const char* path;
    PathRefusal refusal;
    std::function<Backend::Op<void>()> edit;
  };
  // A missing file and a non-map key are both kNotFound for modify_file. Writing a file over "d"
  // is kIsADirectory, whichever edit tries it.
  const Case cases[] = {
      {"modify_file", "gone.txt", PathRefusal::kNotFound,
       [&] { return b.modify_file(kChange, "gone.txt", text_bytes("+")); }},
      {"modify_file", "s", PathRefusal::kNotFound, [&] { return b.modify_file(kChange, "s", text_bytes("+")); }},
      {"modify_file", "d", PathRefusal::kIsADirectory, [&] { return b.modify_file(kChange, "d", text_bytes("+")); }},
      {"create_file", "d", PathRefusal::kIsADirectory,
       [&] { return b.create_file(kChange, "d", text_bytes("f"), std::nullopt); }},
      {"set_symlink", "d", PathRefusal::kIsADirectory, [&] { return b.set_symlink(kChange, "d", "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.path);
    auto failed = run_awaitable(c.edit());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().context.op, c.op);
    // Here the resource is the requested path itself.
    EXPECT_EQ(failed.error().context.resource, c.path);
    EXPECT_EQ(failed.error().context.refusal, c.refusal);
  }
  // None of these refusals may change the document.
  EXPECT_EQ(b.doc()->read().state_vector(), before);
  EXPECT_EQ(seen(b), (json{{"d/x", plain("peer's", 100644)}, {"s", str_v("not a map")}}));
}

// Regression: a read that had the blob id of a file a peer rewrote or
// removed just then failed "blob not in CRDT"; the content it named is
// still answered.
TEST_F(MpBackendEdits, AContentThatJustLeftIsStillRead) {
  // Each content is read by its digest after the document has dropped it: "old" was rewritten and
  // "gone" was deleted.
  Rig r = rig_of(json::array({json::array({"f", file_v("old")}), json::array({"g", file_v("gone")})}));
  MpBackend& b = *r.backend;
  // The rewrite and the delete run before the reads, so the index no longer lists "old" or "gone"
  // at any path.
  ASSERT_TRUE(run_awaitable(b.modify_file(kChange, "f", text_bytes("new"))).has_value());
  ASSERT_TRUE(run_awaitable(b.delete_path(kChange, "g")).has_value());
  // All three contents, including the new one, must read back whole.
  for (const char* content : {"old", "new", "gone"}) {
    SCOPED_TRACE(content);
    auto got = run_awaitable(b.get_blob(sha1_digest(text_bytes(content)), 0, 0));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(text(*got), content);
  }
}

// Regression: reads racing a peer that rewrote many files in one
// transaction failed "blob not in CRDT"; each reads one whole version.
TEST_F(MpBackendEdits, ContentsAPeersTransactionReplacedAreStillReadWhole) {
  // The files are made by the backend, so the index holds each old content's id.
  Rig r = rig(std::make_shared<crdt::Doc>());
  MpBackend& b = *r.backend;
  // Every file gets a distinct content, "old f<i>", so each id names one file's old version.
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_TRUE(run_awaitable(b.create_file(kChange, name, text_bytes("old " + name), std::nullopt)).has_value());
  }
  // The old ids are taken from the root listing, all kFiles of them.
  std::vector<CommitId> old_ids;
  for (const TreeItem& item : listing(b, dir_oid("")))
    old_ids.push_back(item.target.get_if<TreeItemTarget::Blob>()->id);
  ASSERT_EQ(old_ids.size(), static_cast<std::size_t>(kFiles));
  // A peer rewrites every file in one transaction. Updates pass between the
  // documents as bytes, so neither is held while the other is written.
  crdt::Doc peer(77);
  // The whole state is copied into a second document, so the peer starts from what the backend
  // holds.
  const crdt::Bytes ours = b.doc()->read().encode_state_as_update(crdt::StateVector{});
  ASSERT_TRUE(peer.apply_update(ours));
  // The peer's state vector before the rewrite, so the encoded update below carries only the
  // rewrite.
  const crdt::StateVector before = peer.read().state_vector();
  {
    // The block ends the write before peer.read() runs below. insert_map puts a fresh map under
    // each name, holding only content "new".
    crdt::WriteTxn t = peer.write();
    crdt::MapRef fs = t.get_or_create_map("fs");
    for (int i = 0; i < kFiles; ++i) {
      crdt::MapRef f = fs.insert_map(t, "f" + std::to_string(i));
      f.insert(t, "content", crdt::Any::bytes(text_bytes("new")));
    }
  }
  // The difference since before is the rewrite alone: one transaction over all files.
  const crdt::Bytes rewrite = peer.read().encode_state_as_update(before);
  ASSERT_TRUE(b.doc()->apply_update(rewrite));
  // The index is rebuilt after the update, since no observer does it in this rig. The test then
  // counts the old ids that still read their whole old content.
  run_awaitable(b.rebuild_index());
  // A read counts only when it returns content starting "old f", the file's old version, not the
  // new one.
  int whole = 0;
  for (const CommitId& id : old_ids) {
    auto got = run_awaitable(b.get_blob(id, 0, 0));
    if (got && text(*got).starts_with("old f")) ++whole;
  }
  EXPECT_EQ(whole, kFiles);
}

// An edit commits its transaction before it waits for the index lock: while
// a reader holds the index, the document is free and already shows the
// edit, and the index shows it once the edit has returned.
TEST_F(MpBackendEdits, DocumentIsFreeWhileAnEditWaitsForTheIndex) {
  // The backend is held by shared_ptr, because the spawned edit keeps a copy beyond this frame.
  Rig r = rig(std::make_shared<crdt::Doc>());
  std::shared_ptr<MpBackend> b = r.backend;
  // A read guard on the index, held across the edit. The edit's index update must wait for it.
  IndexLock::ReadGuard held = run_awaitable(b->index()->read());

  boost::asio::io_context io;
  bool done = false;
  // The coroutine takes the backend and the flag as parameters rather than captures, because a
  // capturing lambda would end before the coroutine has run.
  auto edit = [](std::shared_ptr<MpBackend> b, bool& done) -> boost::asio::awaitable<void> {
    auto result = co_await b->create_file(kChange, "f", text_bytes("x"), std::nullopt);
    EXPECT_TRUE(result.has_value());
    done = true;
  };
  // detached: any exception is lost, and the edit's outcome is seen only through done and its
  // EXPECT.
  boost::asio::co_spawn(io, edit(b, done), boost::asio::detached);
  // poll runs the edit until it blocks on the index lock. It must not finish while the read guard
  // is held.
  io.poll();
  EXPECT_FALSE(done);

  // Bounded: a document still locked by the edit would block this read
  // (the reading thread is then left behind).
  auto update = std::make_shared<std::promise<Bytes>>();
  std::future<Bytes> read = update->get_future();
  // Detached, so a blocked reader cannot hang the test at a join. The wait below bounds it at 60
  // seconds.
  std::thread([update, doc = b->doc()] {
    auto t = doc->read();
    update->set_value(t.encode_state_as_update(crdt::StateVector()));
  }).detach();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto copy = doc_of(read.get());
  // The read copy already holds the new file, so the edit's transaction was committed before it
  // waited.
  EXPECT_EQ(peer_->read(*copy), (json{{"f", plain("x", 100644)}}));
  // The held guard still shows the index from before the edit: no files.
  EXPECT_TRUE(held->files.empty());

  { IndexLock::ReadGuard release = std::move(held); }
  // Releasing the guard lets the edit resume. The io context is driven in 10 ms steps until done,
  // bounded by the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done);
  // Once the edit has returned, the index shows its content.
  EXPECT_EQ(indexed(*b, "f"), "x");
}

// ---------------------------------------------------------------- forwarding

class MpBackendForwarding : public sdk::test::VcsWritesTest {};

// Turns any backend result into what the test compares: nullopt on success, else the error's
// display text. This overload renders BackendError through shown.
template <class T>
Awaitable<std::optional<std::string>> failure_of(Awaitable<Result<T, BackendError>> op) {
  auto result = co_await std::move(op);
  if (result) co_return std::nullopt;
  co_return shown(std::move(result).error());
}
// The same for operations whose error is sdk::VcsError, rendered directly.
template <class T>
Awaitable<std::optional<std::string>> failure_of(Awaitable<Result<T, sdk::VcsError>> op) {
  auto result = co_await std::move(op);
  if (result) co_return std::nullopt;
  co_return display_text(result.error());
}

// Each forwarded operation, against a service without the repository,
// fails exactly as the single-player backend does, with one call each.
TEST_F(MpBackendForwarding, FailuresAreTheSinglePlayerBackends) {
  using Call = std::function<Awaitable<std::optional<std::string>>(Backend&)>;
  // An arbitrary digest, used as a commit id the service does not have.
  const CommitId commit = sha1_digest(text_bytes("c"));
  // Each case makes one forwarded call through the Backend interface, so the same lambda can run
  // against both the SpBackend and the MP backend.
  const std::pair<const char*, Call> cases[] = {
      {"resolve_rev", [](Backend& b) { return failure_of(b.resolve_rev(sdk::Rev::Bookmark{"main"})); }},
      {"list_refs", [](Backend& b) { return failure_of(b.list_refs("refs/")); }},
      {"list_bookmarks", [](Backend& b) { return failure_of(b.list_bookmarks()); }},
      {"list_changes", [commit](Backend& b) { return failure_of(b.list_changes(commit, 5)); }},
      {"get_change", [](Backend& b) { return failure_of(b.get_change(kChange)); }},
      {"resolve_ref", [](Backend& b) { return failure_of(b.resolve_ref("refs/heads/main")); }},
      {"create_from_commit", [commit](Backend& b) { return failure_of(b.create_from_commit(commit)); }},
      {"create_from_rev", [](Backend& b) { return failure_of(b.create_from_rev(sdk::Rev::EmptyRoot{}, "m")); }},
      {"update_change_metadata", [](Backend& b) { return failure_of(b.update_change_metadata(kChange, "m")); }},
      {"create_bookmark", [commit](Backend& b) { return failure_of(b.create_bookmark("b", commit)); }},
      {"move_bookmark", [commit](Backend& b) { return failure_of(b.move_bookmark("b", commit, 3)); }},
      {"set_xattrs", [](Backend& b) { return failure_of(b.set_xattrs("p", {})); }},
      {"get_xattrs", [](Backend& b) { return failure_of(b.get_xattrs("p")); }},
      {"clear_xattrs", [](Backend& b) { return failure_of(b.clear_xattrs("p")); }},
  };
  // The MP backend and the reference SpBackend share one client over the fake service.
  auto vcs = std::make_shared<const sdk::VcsClient>(client("repo-1"));
  SpBackend sp(vcs);
  Rig r = rig(std::make_shared<crdt::Doc>(), vcs);
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    // The service is reset before each run so that methods() lists only that run's calls.
    svc_->reset();
    // The SpBackend must fail, since the repository is absent, and its text is the expectation.
    auto expected = run_awaitable(call(sp));
    ASSERT_TRUE(expected.has_value());
    // The service methods the single-player call made, in order.
    const std::vector<std::string> sp_methods = methods();
    svc_->reset();
    auto got = run_awaitable(call(*r.backend));
    // Same displayed failure and same method list: the MP backend forwards the call unchanged.
    EXPECT_EQ(got, expected);
    EXPECT_EQ(methods(), sp_methods);
    // A non-empty list shows the call reached the service, so equal empty lists cannot pass by
    // accident.
    EXPECT_FALSE(sp_methods.empty());
  }
}

}  // namespace
}  // namespace vorn::core
