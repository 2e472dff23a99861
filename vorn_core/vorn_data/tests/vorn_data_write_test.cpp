/*
 * Tests the write path. `writeable` gives a `WriteHandle` holding the head's upgradable guard.
 * `WriteHandle::change_id` creates a change from the head commit only while the head is inactive,
 * and reuses it afterwards. `snapshot` then moves the head to the new commit and returns that
 * commit's root tree. The cases cover writers served one at a time, readers blocked only while the
 * head changes, failures that leave the head and guard usable for a retry, refusal on a read-only
 * mount, and the fault raised when a handle has lost its guard.
 */
#include "vorn_core/vorn_data/write_handle.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vorn/vcs.pb.h"
#include "vorn_core/vorn_data/tests/vorn_data_test_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::display_text;
namespace asio = boost::asio;

// Builds the text that a failure armed by `FakeBackend::fail` displays; such failures always name
// resource "res".
std::string sdk_text(std::string_view op, std::string_view message) {
  return std::string(op) + " on res: " + display_text(sdk::Status{sdk::Status::Code::Internal, std::string(message)});
}

class WriteTest : public DataFixture {
 protected:
  void SetUp() override {
    backend_ = add_repo("site", cid(1), oid(0x10));
    // Snapshots return commit 0x60 (`next_snapshot`), and mapping it to tree 0x61 lets the
    // root-tree lookup after a snapshot succeed.
    backend_->commit_trees[backend_->next_snapshot] = oid(0x61);
    build();
    ensure("site");
  }

  // One whole write: handle, change, one file edit, snapshot.
  asio::awaitable<Result<sdk::CommitId, DataError>> write_once() {
    auto h = co_await data_->writeable(std::string("acme"), std::string("site"));
    if (!h) co_return Err(std::move(h).error());
    auto w = co_await WriteHandle::change_id(std::move(*h));
    if (!w) co_return Err(std::move(w).error());
    Bytes content{1};
    auto edited = co_await w->handle.backend()->modify_file(w->change_id, std::string("a.txt"), std::move(content));
    if (!edited) co_return Err(DataError(std::move(edited).error()));
    auto tree = co_await w->snapshot();
    co_return tree;
  }

  std::shared_ptr<FakeBackend> backend_;
};

// The rebuild replaces `data_` with a read-only one. "never-ensured" has no state and still gets
// the read-only error, so that check runs before any state lookup.
TEST_F(WriteTest, ReadOnlyMountRefusesEvenWithoutARepositoryState) {
  DataFixture::build(AccessMode::ReadOnly);
  for (const char* repo : {"site", "never-ensured"}) {
    SCOPED_TRACE(repo);
    auto r = run_awaitable(data_->writeable("acme", repo));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_text(r.error()), "mount is read-only");
  }
}

TEST_F(WriteTest, FirstWriteCreatesTheChangeAndLaterWritesReuseIt) {
  auto first = run_awaitable(write_once());
  ASSERT_TRUE(first.has_value()) << display_text(first.error());
  // The head becomes active on cid 0x50 (`next_change`) and commit 0x60; the change's parent is
  // the ensured commit 0x10, and op id 77 comes from `next_change`.
  EXPECT_EQ(*first, oid(0x61));  // the root tree, not the commit
  EXPECT_EQ(head("site"), (RepoHead{true, cid(0x50), oid(0x60)}));
  EXPECT_EQ(backend_->parents, std::vector<sdk::CommitId>{oid(0x10)});
  EXPECT_EQ(backend_->last_op_id, std::optional<std::uint64_t>(77));

  // The head is already active, so the second write skips `create_from_commit` and edits the same
  // change cid 0x50.
  ASSERT_TRUE(run_awaitable(write_once()).has_value());
  EXPECT_EQ(backend_->count("create_from_commit"), 1);
  EXPECT_EQ(backend_->written_to, (std::vector<sdk::ChangeId>{cid(0x50), cid(0x50)}));
}

TEST_F(WriteTest, ConcurrentWritersAreServedOneAfterTheOtherWhileReadersGoOn) {
  // A closed `create_gate` stops writer "a" inside `create_from_commit` after its call is counted.
  backend_->create_gate.close();
  Loop loop;
  std::vector<std::string> log;
  auto writer = [this, &log](std::string name) -> asio::awaitable<void> {
    auto h = co_await data_->writeable(std::string("acme"), std::string("site"));
    log.push_back(name + " has handle");
    EXPECT_TRUE(h.has_value());
    auto w = co_await WriteHandle::change_id(std::move(*h));
    EXPECT_TRUE(w.has_value());
    auto tree = co_await w->snapshot();
    EXPECT_TRUE(tree.has_value());
    log.push_back(name + " done");
  };
  loop.spawn(writer("a"));
  loop.spawn(writer("b"));
  loop.poll();
  // "a" waits inside create_from_commit, holding the write slot.
  EXPECT_EQ(log, std::vector<std::string>{"a has handle"});
  EXPECT_EQ(backend_->count("create_from_commit"), 1);
  // Readers of the head are shut out only while the head changes.
  auto state = data_->repo_state("acme", "site");
  ASSERT_TRUE(state.has_value());
  // While "a" creates the change, no reader can get the head.
  EXPECT_FALSE(state->head->try_read().has_value());
  backend_->create_gate.open();
  loop.poll();
  // Writer "b" gets its handle only after "a" is done. Because the head is then active, "b" reuses
  // the change and the creation count stays 1.
  EXPECT_EQ(log, (std::vector<std::string>{"a has handle", "a done", "b has handle", "b done"}));
  EXPECT_EQ(backend_->count("create_from_commit"), 1);
  EXPECT_TRUE(state->head->try_read().has_value());
}

TEST_F(WriteTest, HeldHandleLetsReadersInButNotASecondWriter) {
  // Mapping the ensured commit 0x10 to tree 0x11 lets the root-tree read succeed while the handle
  // is held.
  backend_->commit_trees[oid(0x10)] = oid(0x11);
  auto state = data_->repo_state("acme", "site");
  ASSERT_TRUE(state.has_value());
  {
    auto h = run_awaitable(data_->writeable("acme", "site"));
    ASSERT_TRUE(h.has_value());
    auto root = run_awaitable(data_->resolve_root_tree("acme", "site"));
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(*root, oid(0x11));
    // The held handle's guard blocks a second upgradable guard until the handle is dropped at the
    // end of the block.
    EXPECT_FALSE(state->head->try_upgradable().has_value());
  }
  EXPECT_TRUE(state->head->try_upgradable().has_value());
}

TEST_F(WriteTest, ChangeCreationWaitsForAReaderOfTheHead) {
  auto state = data_->repo_state("acme", "site");
  ASSERT_TRUE(state.has_value());
  // A held read guard makes change creation wait: nothing is counted until the reader is released.
  std::optional<HeadReadGuard> reader = state->head->try_read();
  ASSERT_TRUE(reader.has_value());
  Loop loop;
  bool done = false;
  auto body = [this, &done]() -> asio::awaitable<void> {
    auto h = co_await data_->writeable(std::string("acme"), std::string("site"));
    auto w = co_await WriteHandle::change_id(std::move(*h));
    EXPECT_TRUE(w.has_value());
    done = true;
  };
  loop.spawn(body());
  loop.poll();
  EXPECT_FALSE(done);
  EXPECT_EQ(backend_->count("create_from_commit"), 0);
  reader.reset();
  loop.poll();
  EXPECT_TRUE(done);
  EXPECT_EQ(backend_->count("create_from_commit"), 1);
}

TEST_F(WriteTest, FailedChangeCreationLeavesTheHeadAndTheNextWriterRetries) {
  backend_->fail("create_from_commit", "refused");
  auto failed = run_awaitable(write_once());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(display_text(failed.error()), sdk_text("create_from_commit", "refused"));
  // The failed creation leaves the head inactive on (cid 1, oid 0x10), and the next write tries
  // creation again, making the count 2.
  EXPECT_EQ(head("site"), (RepoHead{false, cid(1), oid(0x10)}));
  ASSERT_TRUE(run_awaitable(write_once()).has_value());
  EXPECT_EQ(backend_->count("create_from_commit"), 2);
  EXPECT_TRUE(head("site").active);
}

TEST_F(WriteTest, FailedSnapshotLeavesTheHeadAndTheHandleItsGuard) {
  auto h = run_awaitable(data_->writeable("acme", "site"));
  auto w = run_awaitable(WriteHandle::change_id(std::move(*h)));
  ASSERT_TRUE(w.has_value());
  backend_->fail("snapshot", "nope");
  auto failed = run_awaitable(w->snapshot());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(display_text(failed.error()), sdk_text("snapshot", "nope"));
  EXPECT_TRUE(w->handle.has_guard());
  // The change exists but its snapshot failed, so the head sits on 0x51, the commit from
  // `next_change`. Because the handle keeps its guard, the same snapshot can be retried and moves
  // the head to 0x60.
  EXPECT_EQ(head("site").commit_id, oid(0x51));
  ASSERT_TRUE(run_awaitable(w->snapshot()).has_value());
  EXPECT_EQ(head("site").commit_id, oid(0x60));
}

TEST_F(WriteTest, FailedRootTreeLookupAfterSnapshotStillMovesTheHead) {
  // With no commit-to-tree map, the root-tree lookup after the snapshot fails, yet the head has
  // already moved to 0x60.
  backend_->commit_trees.clear();
  auto r = run_awaitable(write_once());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(head("site").commit_id, oid(0x60));
}

TEST_F(WriteTest, DeletePathSnapshotsOnlyAfterASuccessfulDelete) {
  auto h = run_awaitable(data_->writeable("acme", "site"));
  auto w = run_awaitable(WriteHandle::change_id(std::move(*h)));
  ASSERT_TRUE(w.has_value());
  backend_->fail("delete_path", "gone");
  auto failed = run_awaitable(w->delete_path(std::string("x")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(display_text(failed.error()), sdk_text("delete_path", "gone"));
  // A failed delete takes no snapshot. The next successful delete snapshots exactly once and
  // returns root tree 0x61.
  EXPECT_EQ(backend_->count("snapshot"), 0);
  auto tree = run_awaitable(w->delete_path(std::string("dir/y")));
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(*tree, oid(0x61));
  EXPECT_EQ(backend_->deleted, std::vector<std::string>{"dir/y"});
  EXPECT_EQ(backend_->count("snapshot"), 1);
}

TEST_F(WriteTest, HandleWithoutItsGuardIsAFault) {
  auto state = data_->repo_state("acme", "site");
  ASSERT_TRUE(state.has_value());
  auto guard = state->head->try_upgradable();
  ASSERT_TRUE(guard.has_value());
  WriteHandle bare(backend_, std::move(*guard));
  (void)bare.take_guard();
  auto no_guard = run_awaitable(WriteHandle::change_id(std::move(bare)));
  ASSERT_FALSE(no_guard.has_value());
  EXPECT_TRUE(display_text(no_guard.error()).starts_with("internal vorn bug: guard missing (at "));

  auto again = state->head->try_upgradable();
  ASSERT_TRUE(again.has_value());
  ChangeWrite w{WriteHandle(backend_, std::move(*again)), cid(9)};
  (void)w.handle.take_guard();
  auto snap = run_awaitable(w.snapshot());
  ASSERT_FALSE(snap.has_value());
  EXPECT_TRUE(display_text(snap.error()).starts_with("internal vorn bug: guard missing during snapshot (at "));
}

}  // namespace
}  // namespace vorn::core::testing
