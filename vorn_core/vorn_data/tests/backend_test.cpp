/*
 * Tests the Backend interface through two test doubles, each held as a shared_ptr<Backend> so
 * every call goes through the virtual interface. StubBackend fails most data operations with a
 * BackendError and leaves peer_count, take_changes, read_range and file_size to the interface.
 * LiveBackend derives from it and overrides the session hooks: tree caching, peer count, watch and
 * broadcast receivers, queued file changes and range reads. Coroutine operations are driven to
 * completion with run_awaitable. Further tests check how errors render as text and the debug text
 * of the data records.
 */
#include "vorn_core/vorn_data/backend.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"
#include "platform/rt/broadcast.hpp"
#include "platform/rt/tests/run.hpp"
#include "platform/rt/watch.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "sdk/client/vcs_write_types.hpp"
#include "sdk/status.hpp"
#include "vorn/vcs.pb.h"
#include "vorn_core/errors/data_error.hpp"

namespace vorn::core {
namespace {

using platform::debug::debug_text;
using platform::debug::display_text;

using platform::rt::testing::run_awaitable;

// Builds a BackendError whose context names the operation and the resource, and whose status
// carries the code and message. The error test shows it rendering as "op on resource: code: ...,
// message: ...".
BackendError failure(std::string_view op, std::string resource, sdk::Status::Code code, std::string message) {
  return BackendError{SdkContext{op, std::move(resource)}, sdk::Status{code, std::move(message)}};
}

// A backend that fails every operation the way a single-player backend does
// when the service refuses, and keeps every default of the interface.
class StubBackend : public Backend {
 public:
  void debug_fmt(DebugWriter& w) const override { w.debug_struct("StubBackend").finish_non_exhaustive(); }

  // The only stub failure with the Internal code and a non-empty message, so the error test can
  // see both parts of the status in the rendered text.
  Op<sdk::CommitId> get_commit(sdk::CommitId commit) override {
    co_return Err(failure("get_commit", display_text(commit), sdk::Status::Code::Internal, "commit has no tree OID"));
  }
  // Succeeds with an empty vector, which stands for an empty directory; it is not an error.
  Op<std::vector<TreeItem>> list_tree(sdk::CommitId) override { co_return std::vector<TreeItem>{}; }
  Op<Bytes> get_blob(sdk::CommitId blob, std::uint64_t, std::uint64_t) override {
    co_return Err(fail("get_blob", blob));
  }
  Op<std::pair<sdk::ChangeId, sdk::CommitId>> resolve_rev(sdk::Rev) override { co_return Err(fail("resolve_rev")); }
  Op<std::vector<std::string>> list_refs(std::string prefix) override {
    co_return Err(fail("list_refs", "prefix=" + prefix));
  }
  Op<std::vector<std::string>> list_bookmarks() override { co_return Err(fail("list_bookmarks")); }
  Op<std::vector<std::pair<std::string, std::string>>> list_changes(sdk::CommitId, std::uint64_t) override {
    co_return Err(fail("list_changes"));
  }
  Op<sdk::ChangeDetails> get_change(sdk::ChangeId change) override {
    co_return Err(fail("get_change", display_text(change)));
  }
  Op<BookmarkRef> resolve_ref(std::string name) override { co_return Err(fail("resolve_ref", name)); }
  // Metadata operations return a bare VcsError status with no SdkContext, so their rendered text
  // carries only the status and names no operation.
  MetaOp<std::vector<std::string>> set_xattrs(std::string, std::vector<sdk::XattrChange>) override {
    co_return Err(sdk::VcsError(sdk::Status{sdk::Status::Code::Unavailable, ""}));
  }
  Op<ChangeIds> create_from_commit(sdk::CommitId) override { co_return Err(fail("create_change")); }
  Op<ChangeIds> create_from_rev(sdk::Rev, std::optional<std::string>) override { co_return Err(fail("create_change")); }
  Op<void> create_file(sdk::ChangeId, std::string path, Bytes, std::optional<std::uint32_t>) override {
    co_return Err(fail("create_file", path));
  }
  Op<void> modify_file(sdk::ChangeId, std::string path, Bytes) override { co_return Err(fail("modify_file", path)); }
  Op<void> delete_path(sdk::ChangeId, std::string path) override { co_return Err(fail("delete_path", path)); }
  Op<void> move_path(sdk::ChangeId, std::string from, std::string) override { co_return Err(fail("move_path", from)); }
  Op<void> set_symlink(sdk::ChangeId, std::string path, std::string) override {
    co_return Err(fail("set_symlink", path));
  }
  Op<void> set_mode(sdk::ChangeId, std::string path, std::uint32_t) override { co_return Err(fail("set_mode", path)); }
  Op<sdk::CommitId> snapshot(sdk::ChangeId, std::optional<std::string>) override { co_return Err(fail("snapshot")); }
  Op<std::pair<sdk::CommitId, bool>> update_change_metadata(sdk::ChangeId, std::optional<std::string>) override {
    co_return Err(fail("update_change_metadata"));
  }
  Op<void> create_bookmark(std::string name, sdk::CommitId) override { co_return Err(fail("create_bookmark", name)); }
  Op<void> move_bookmark(std::string name, sdk::CommitId, std::uint64_t) override {
    co_return Err(fail("move_bookmark", name));
  }
  MetaOp<std::map<std::string, std::string>> get_xattrs(std::string) override {
    co_return Err(sdk::VcsError(sdk::Status{sdk::Status::Code::NotFound, ""}));
  }
  // Clearing always succeeds with true, unlike the other metadata calls.
  MetaOp<bool> clear_xattrs(std::string) override { co_return true; }

  // Writes to the public atomic so a test can read back what the interface call stored; each call
  // overwrites the last one.
  void set_last_op_id(std::uint64_t op_id) override { last_op_id.store(op_id); }
  bool caches_trees() const override { return true; }
  std::optional<platform::rt::WatchReceiver<std::uint64_t>> remote_updates() const override { return std::nullopt; }
  std::optional<platform::rt::BroadcastReceiver<MpEvent>> subscribe() const override { return std::nullopt; }

  std::atomic<std::uint64_t> last_op_id{0};

 private:
  // Every data failure here is Unavailable with an empty message. The resource defaults to empty
  // for operations that have none to name.
  static BackendError fail(std::string_view op, std::string resource = "") {
    return failure(op, std::move(resource), sdk::Status::Code::Unavailable, "");
  }
  // Formats a commit id with display_text, so the resource reads as the id's display text.
  static BackendError fail(std::string_view op, const sdk::CommitId& id) { return fail(op, display_text(id)); }
};

// A session-like backend: overrides every hook, as a multiplayer backend does.
class LiveBackend : public StubBackend {
 public:
  // Keeps only the senders; the receivers from each pair are dropped. remote_updates and subscribe
  // make a fresh receiver from the sender on every call. The watch starts at generation 0.
  LiveBackend() {
    auto [gen_tx, gen_rx] = platform::rt::make_watch<std::uint64_t>(0);
    generation_ = std::make_unique<platform::rt::WatchSender<std::uint64_t>>(std::move(gen_tx));
    auto [ev_tx, ev_rx] = platform::rt::make_broadcast<MpEvent>(64);
    events_ = std::make_unique<platform::rt::BroadcastSender<MpEvent>>(std::move(ev_tx));
  }

  bool caches_trees() const override { return false; }
  // Ignores op ids, unlike the stub, which stores them.
  void set_last_op_id(std::uint64_t) override {}
  // Each call subscribes anew, so a receiver made after an edit starts at the current value with
  // nothing marked changed.
  std::optional<platform::rt::WatchReceiver<std::uint64_t>> remote_updates() const override {
    return generation_->subscribe();
  }
  std::uint32_t peer_count() const override { return 2; }
  std::optional<platform::rt::BroadcastReceiver<MpEvent>> subscribe() const override { return events_->subscribe(); }
  // Swaps the queue out under the mutex shared with remote_edit, so a second call returns empty
  // until another edit is queued.
  std::vector<FileChange> take_changes() override {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, {});
  }
  // Offsets are ignored. Only "a.txt" yields the bytes "hi"; any other path succeeds with an empty
  // optional.
  Op<std::optional<Bytes>> read_range(std::string path, std::uint64_t, std::uint64_t) override {
    if (path == "a.txt") co_return std::optional<Bytes>(Bytes{'h', 'i'});
    co_return std::optional<Bytes>();
  }

  // Queues the change under the lock and releases the lock before publishing. The new generation
  // goes out on the watch and a RemoteChange on the broadcast; both send results are discarded.
  void remote_edit(std::uint64_t generation, FileChange change) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(change));
    }
    (void)generation_->send(generation);
    (void)events_->send(MpEvent::RemoteChange{generation});
  }

 private:
  std::unique_ptr<platform::rt::WatchSender<std::uint64_t>> generation_;
  std::unique_ptr<platform::rt::BroadcastSender<MpEvent>> events_;
  std::mutex mu_;
  std::vector<FileChange> pending_;
};

// A backend with no session overrides reports zero peers and no receivers. Repeated take_changes
// calls stay empty.
TEST(BackendDefaults, BackendWithoutOverridesAnswersTheInterfaceDefaults) {
  const std::shared_ptr<Backend> backend = std::make_shared<StubBackend>();
  EXPECT_TRUE(backend->caches_trees());
  EXPECT_EQ(backend->peer_count(), 0u);
  EXPECT_FALSE(backend->remote_updates().has_value());
  EXPECT_FALSE(backend->subscribe().has_value());
  EXPECT_TRUE(backend->take_changes().empty());
  EXPECT_TRUE(backend->take_changes().empty());

  // The outer has_value checks the Result and the inner one the optional, so "succeeds with none"
  // is told apart from a failure.
  const auto range = run_awaitable(backend->read_range("a.txt", 0, 0));
  ASSERT_TRUE(range.has_value());  // succeeds ...
  EXPECT_FALSE(range->has_value());  // ... with none
  const auto size = run_awaitable(backend->file_size("a.txt"));
  ASSERT_TRUE(size.has_value());
  EXPECT_FALSE(size->has_value());
}

// The second store overwrites the first, so the atomic reads 3.
TEST(BackendDefaults, SetLastOpIdLastStoreWins) {
  auto stub = std::make_shared<StubBackend>();
  std::shared_ptr<Backend> backend = stub;
  backend->set_last_op_id(7);
  backend->set_last_op_id(3);
  EXPECT_EQ(stub->last_op_id.load(), 3u);
}

// The overrides are reached through the base pointer, not only through the LiveBackend handle.
TEST(BackendOverrides, SessionBackendIsReachedThroughTheSharedHandle) {
  auto live = std::make_shared<LiveBackend>();
  const std::shared_ptr<Backend> backend = live;
  EXPECT_FALSE(backend->caches_trees());
  EXPECT_EQ(backend->peer_count(), 2u);

  // Subscribed before the edit: it borrows 0 and sees no change until remote_edit(1) sends a new
  // generation.
  auto updates = backend->remote_updates();
  ASSERT_TRUE(updates.has_value());
  EXPECT_EQ(updates->borrow(), 0u);
  EXPECT_FALSE(updates->has_changed());
  auto events = backend->subscribe();
  ASSERT_TRUE(events.has_value());

  live->remote_edit(1, FileChange{"src/a.txt", FileChangeKind::Changed});
  EXPECT_TRUE(updates->has_changed());
  // A receiver made after the edit has seen only the current value.
  EXPECT_FALSE(backend->remote_updates()->has_changed());
  // The single queued change comes back once, and the next call finds the queue empty.
  const auto changes = backend->take_changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], (FileChange{"src/a.txt", FileChangeKind::Changed}));
  EXPECT_TRUE(backend->take_changes().empty());

  // Goes to LiveBackend's read_range, which returns the bytes, not the interface default of none.
  const auto live_range = run_awaitable(backend->read_range("a.txt", 0, 0));
  ASSERT_TRUE(live_range.has_value() && live_range->has_value());
  EXPECT_EQ(**live_range, (Bytes{'h', 'i'}));
}

TEST(BackendErrors, OperationFailureShowsContextThenStatus) {
  const std::shared_ptr<Backend> backend = std::make_shared<StubBackend>();
  // Fills every byte with one value so the expected display text of the id is predictable.
  sdk::CommitId::Bytes bytes;
  bytes.fill(0x5a);
  auto r = run_awaitable(backend->get_commit(sdk::CommitId(bytes)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().context.op, "get_commit");
  // Converting to DataError keeps both parts in the display text: the context "op on resource",
  // then the status code and message.
  const DataError e = std::move(r).error();
  EXPECT_EQ(display_text(e),
            "get_commit on 5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a: code: 'Internal error', message: \"commit has no "
            "tree OID\"");

  // Metadata failures carry the status alone.
  auto meta = run_awaitable(backend->get_xattrs("a.txt"));
  // A metadata failure renders only the status code text, with no operation prefix and no message
  // part.
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(display_text(meta.error()), "code: 'Some requested entity was not found'");

  // An empty directory lists as an empty list.
  auto listing = run_awaitable(backend->list_tree(sdk::CommitId()));
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->empty());
}

// Each case pairs a record's debug text with the exact expected string, including the nested id
// text.
TEST(BackendRecords, DebugTexts) {
  sdk::CommitId::Bytes one;
  one.fill(1);
  const sdk::CommitId id(one);
  const std::string id_text = debug_text(id);
  struct Case {
    std::string got;
    std::string want;
  };
  // Two identical adds are both kept, and an empty removes list still prints as "[]".
  TreeItemTarget::Conflict conflict;
  conflict.adds.push_back(id);
  conflict.adds.push_back(id);
  const Case cases[] = {
      {debug_text(TreeItem{"a.txt", TreeItemTarget::Blob{id}, 5, 100644, TreeItemKind::File}),
       "TreeItem { name: \"a.txt\", target: Blob(" + id_text + "), size: 5, mode: 100644, kind: File }"},
      {debug_text(TreeItem{"d", TreeItemTarget::Tree{id}, 0, 40000, TreeItemKind::Directory}),
       "TreeItem { name: \"d\", target: Tree(" + id_text + "), size: 0, mode: 40000, kind: Directory }"},
      {debug_text(TreeItemTarget(conflict)), "Conflict { adds: [" + id_text + ", " + id_text + "], removes: [] }"},
      {debug_text(MpEvent(MpEvent::RemoteChange{3})), "RemoteChange { generation: 3 }"},
      {debug_text(MpEvent(MpEvent::PeersChanged{2})), "PeersChanged { count: 2 }"},
      {debug_text(FileChange{"x", FileChangeKind::Removed}), "FileChange { path: \"x\", kind: Removed }"},
      {debug_text(ChangeIds{sdk::ChangeId(), id, 9}),
       "ChangeIds { change_id: " + debug_text(sdk::ChangeId()) + ", commit_id: " + id_text + ", last_op_id: 9 }"},
  };
  // The trace carries the expected text, so a failing case names the record it came from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace vorn::core
