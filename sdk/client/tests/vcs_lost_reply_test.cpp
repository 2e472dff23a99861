// Writes whose reply is lost after the service applied them, and writers
// that race on one change, against the fake service's stateful model: the
// counter must never stay stale, a write the service holds must read as
// done, and a write that did not land must say so.
#include "sdk/client/vcs_client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>

#include "platform/debug/display.hpp"
#include "sdk/client/internal/op_recovery.hpp"
#include "sdk/client/tests/vcs_writes_support.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::sdk {
namespace {

using platform::rt::testing::run_awaitable;
using test::bytes_of;
using test::id_from_hex;

class LostReplyTest : public test::VcsWritesTest {
 protected:
  std::string content_at(VcsClient& vcs, ChangeId change, const std::string& path) {
    auto snap = run_awaitable(vcs.snapshot(change, std::nullopt));
    EXPECT_TRUE(snap.has_value());
    if (!snap) return {};
    auto commit = run_awaitable(vcs.get_commit(id_from_hex<CommitId>(test::hex(snap->commit_oid().value()))));
    EXPECT_TRUE(commit.has_value());
    auto stream = vcs.list_tree(id_from_hex<CommitId>(test::hex(commit->tree_oid().value())));
    while (true) {
      auto item = run_awaitable(stream.next());
      if (!item || !*item) return "<missing>";
      if ((*item)->name() == path) {
        auto blob = run_awaitable(vcs.get_blob(id_from_hex<CommitId>(test::hex((*item)->target_oid().value())), 0, 0));
        EXPECT_TRUE(blob.has_value());
        return blob ? std::string(blob->begin(), blob->end()) : std::string();
      }
    }
  }
};

TEST_F(LostReplyTest, LostApplyOpsReplyThenTenWritesAllSucceed) {
  VcsClient vcs = client("r1");
  const ChangeId change = seed_change(vcs);
  const std::uint64_t start = vcs.last_op_id().load();
  svc_->plan({{"method", "ApplyOps"}, {"lose_reply", true}});

  auto lost = run_awaitable(vcs.modify_file(change, "a.txt", bytes_of("lost\n")));
  ASSERT_TRUE(lost.has_value()) << platform::debug::display_text(lost.error());
  EXPECT_EQ(lost->last_op_id(), start + 1);
  EXPECT_EQ(vcs.last_op_id().load(), start + 1);
  EXPECT_EQ(content_at(vcs, change, "a.txt"), "lost\n");

  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto w = run_awaitable(vcs.modify_file(change, "a.txt", bytes_of(fmt::format("w{}\n", i))));
    ASSERT_TRUE(w.has_value()) << platform::debug::display_text(w.error());
  }
  EXPECT_EQ(content_at(vcs, change, "a.txt"), "w9\n");
  EXPECT_EQ(vcs.last_op_id().load(), start + 11);
}

// Each kind of op is recognised in the change after its reply was lost.
TEST_F(LostReplyTest, EveryOpKindIsRecognisedAfterALostReply) {
  VcsClient vcs = client("r1");
  const ChangeId change = seed_change(vcs);
  using Edit = std::function<VcsAwaitable<vcs::ApplyOpsResponse>()>;
  const std::pair<const char*, Edit> edits[] = {
      {"create", [&] { return vcs.create_file(change, "d/new.txt", bytes_of("n\n"), 100755); }},
      {"modify", [&] { return vcs.modify_file(change, "d/new.txt", bytes_of("m\n")); }},
      {"mode", [&] { return vcs.set_mode(change, "d/new.txt", 100644); }},
      {"move", [&] { return vcs.move_path(change, "d/new.txt", "moved.txt"); }},
      {"link", [&] { return vcs.set_symlink(change, "l", "moved.txt"); }},
      {"delete", [&] { return vcs.delete_path(change, "moved.txt", false); }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    const std::uint64_t before = vcs.last_op_id().load();
    svc_->plan({{"method", "ApplyOps"}, {"lose_reply", true}});
    auto r = run_awaitable(edit());
    ASSERT_TRUE(r.has_value()) << platform::debug::display_text(r.error());
    EXPECT_EQ(vcs.last_op_id().load(), before + 1);
  }
}

// Another writer moved the change on: the write fails with a clear error,
// lands nowhere, and the next write goes through.
TEST_F(LostReplyTest, ConcurrentWriterGivesClearErrorThenWritesSucceed) {
  VcsClient vcs = client("r1");
  const ChangeId change = seed_change(vcs);
  VcsClient other = client("r1");
  other.last_op_id().store(vcs.last_op_id().load());
  ASSERT_TRUE(run_awaitable(other.modify_file(change, "a.txt", bytes_of("other\n"))).has_value());

  auto refused = run_awaitable(vcs.modify_file(change, "a.txt", bytes_of("mine\n")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(is_modified_elsewhere(refused.error().status())) << platform::debug::display_text(refused.error());
  EXPECT_EQ(vcs.last_op_id().load(), other.last_op_id().load());
  EXPECT_EQ(content_at(vcs, change, "a.txt"), "other\n");

  for (int i = 0; i < 3; ++i) {
    auto w = run_awaitable(vcs.modify_file(change, "a.txt", bytes_of(fmt::format("mine{}\n", i))));
    ASSERT_TRUE(w.has_value()) << platform::debug::display_text(w.error());
  }
  EXPECT_EQ(content_at(vcs, change, "a.txt"), "mine2\n");
}

// A lost reply followed by another writer's op: the op count matches, but
// the content is not ours, so the write is reported as not applied.
TEST_F(LostReplyTest, LostReplyWhoseResultWasOverwrittenIsNotReportedAsDone) {
  VcsClient vcs = client("r1");
  const ChangeId change = seed_change(vcs);
  VcsClient other = client("r1");
  // The lost attempt never lands (no model call), while the other writer
  // adds exactly one op meanwhile.
  svc_->plan({{"method", "ApplyOps"}, {"code", 14}, {"message", "down"}});
  other.last_op_id().store(vcs.last_op_id().load());
  ASSERT_TRUE(run_awaitable(other.modify_file(change, "a.txt", bytes_of("other\n"))).has_value());
  // The plan above answers the first ApplyOps, which was the other writer's:
  // queue the fault again for ours.
  svc_->plan({{"method", "ApplyOps"}, {"code", 14}, {"message", "down"}});

  auto r = run_awaitable(vcs.modify_file(change, "a.txt", bytes_of("mine\n")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is_modified_elsewhere(r.error().status())) << platform::debug::display_text(r.error());
  EXPECT_EQ(content_at(vcs, change, "a.txt"), "other\n");
}

// Two writers on one change. What the other writer does before ours goes
// out decides: elsewhere in the change, ours is applied on top of it; on a
// path ours touches, ours is refused and nothing of it lands.
TEST_F(LostReplyTest, SecondWriterIsRefusedOnlyWhenItTouchedThePathsOfTheWrite) {
  using Edit = std::function<VcsAwaitable<vcs::ApplyOpsResponse>(VcsClient&, ChangeId)>;
  struct Case {
    const char* name;
    Edit theirs;
    Edit mine;
    bool refused;
    std::map<std::string, std::string> after;  // path -> content ("<missing>": absent)
  };
  auto modify = [](std::string path, std::string text) -> Edit {
    return [=](VcsClient& c, ChangeId ch) { return c.modify_file(ch, path, bytes_of(text)); };
  };
  auto create = [](std::string path, std::string text) -> Edit {
    return [=](VcsClient& c, ChangeId ch) { return c.create_file(ch, path, bytes_of(text), std::nullopt); };
  };
  auto remove = [](std::string path) -> Edit {
    return [=](VcsClient& c, ChangeId ch) { return c.delete_path(ch, path, false); };
  };
  auto move = [](std::string from, std::string to) -> Edit {
    return [=](VcsClient& c, ChangeId ch) { return c.move_path(ch, from, to); };
  };
  const Case cases[] = {
      {"modify beside a modify", modify("b.txt", "theirs\n"), modify("a.txt", "mine\n"), false,
       {{"a.txt", "mine\n"}, {"b.txt", "theirs\n"}}},
      {"new file beside a modify", create("c.txt", "c\n"), modify("a.txt", "mine\n"), false,
       {{"a.txt", "mine\n"}, {"c.txt", "c\n"}}},
      {"move beside a delete", remove("b.txt"), move("a.txt", "m.txt"), false,
       {{"a.txt", "<missing>"}, {"b.txt", "<missing>"}, {"m.txt", "a0\n"}}},
      {"same path modified", modify("a.txt", "theirs\n"), modify("a.txt", "mine\n"), true, {{"a.txt", "theirs\n"}}},
      {"path deleted under a modify", remove("a.txt"), modify("a.txt", "mine\n"), true, {{"a.txt", "<missing>"}}},
      {"same new file", create("n.txt", "theirs\n"), create("n.txt", "mine\n"), true, {{"n.txt", "theirs\n"}}},
      {"move source modified", modify("a.txt", "theirs\n"), move("a.txt", "m.txt"), true,
       {{"a.txt", "theirs\n"}, {"m.txt", "<missing>"}}},
      {"move target taken", create("m.txt", "theirs\n"), move("a.txt", "m.txt"), true,
       {{"a.txt", "a0\n"}, {"m.txt", "theirs\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    VcsClient vcs = client("r1");
    const ChangeId change = seed_change(vcs, {{"a.txt", "a0\n"}, {"b.txt", "b0\n"}});
    VcsClient other = client("r1");
    other.last_op_id().store(vcs.last_op_id().load());
    ASSERT_TRUE(run_awaitable(c.theirs(other, change)).has_value());

    auto mine = run_awaitable(c.mine(vcs, change));
    if (c.refused) {
      ASSERT_FALSE(mine.has_value());
      EXPECT_TRUE(is_modified_elsewhere(mine.error().status())) << platform::debug::display_text(mine.error());
      EXPECT_EQ(vcs.last_op_id().load(), other.last_op_id().load());
    } else {
      ASSERT_TRUE(mine.has_value()) << platform::debug::display_text(mine.error());
      EXPECT_EQ(mine->last_op_id(), other.last_op_id().load() + 1);
      EXPECT_EQ(vcs.last_op_id().load(), mine->last_op_id());
    }
    for (const auto& [path, text] : c.after) EXPECT_EQ(content_at(vcs, change, path), text) << path;
  }
}

// The other writer lands between each write of ours and its snapshot, and
// again before our next write: every write of ours lands all the same.
TEST_F(LostReplyTest, WritesInterleavedWithAnotherWriterAllLand) {
  VcsClient vcs = client("r1");
  const ChangeId change = seed_change(vcs, {{"f.txt", "f\n"}, {"g.txt", "g\n"}});
  VcsClient other = client("r1");
  // The other writer reads the change's ID before each of its writes.
  auto theirs = [&](std::string text) {
    auto details = run_awaitable(other.get_change(change));
    ASSERT_TRUE(details.has_value());
    other.last_op_id().store(details->change.last_op_id());
    ASSERT_TRUE(run_awaitable(other.modify_file(change, "f.txt", bytes_of(text))).has_value());
  };
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    theirs(fmt::format("f{}\n", i));
    auto mine = run_awaitable(vcs.modify_file(change, "g.txt", bytes_of(fmt::format("g{}\n", i))));
    ASSERT_TRUE(mine.has_value()) << platform::debug::display_text(mine.error());
    theirs(fmt::format("F{}\n", i));
    auto snap = run_awaitable(vcs.snapshot(change, std::nullopt));
    ASSERT_TRUE(snap.has_value()) << platform::debug::display_text(snap.error());
    EXPECT_EQ(vcs.last_op_id().load(), other.last_op_id().load());
  }
  EXPECT_EQ(content_at(vcs, change, "g.txt"), "g5\n");
  EXPECT_EQ(content_at(vcs, change, "f.txt"), "F5\n");
}

// Unrefused writes and snapshots ask nothing more of the service.
TEST_F(LostReplyTest, UnrefusedWritesSendOnlyTheirOwnRequests) {
  VcsClient vcs = client("r1");
  const ChangeId change = seed_change(vcs, {{"a.txt", "a0\n"}});
  const std::size_t before = methods().size();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run_awaitable(vcs.modify_file(change, "a.txt", bytes_of(fmt::format("w{}\n", i)))).has_value());
    ASSERT_TRUE(run_awaitable(vcs.snapshot(change, std::nullopt)).has_value());
  }
  const std::vector<std::string> all = methods();
  const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  const std::vector<std::string> expected = {"ApplyOps", "SnapshotChange", "ApplyOps",
                                             "SnapshotChange", "ApplyOps", "SnapshotChange"};
  EXPECT_EQ(sent, expected);
}

TEST_F(LostReplyTest, RefusalForAnotherReasonIsReturnedUnchanged) {
  VcsClient vcs = client("r1");
  const ChangeId change = seed_change(vcs);
  const std::uint64_t before = vcs.last_op_id().load();
  svc_->plan({{"method", "ApplyOps"}, {"code", 10}, {"message", "locked"}});
  auto r = run_awaitable(vcs.modify_file(change, "a.txt", bytes_of("x\n")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status().message, "locked");
  EXPECT_EQ(vcs.last_op_id().load(), before);
}

TEST_F(LostReplyTest, BookmarkCallsWithLostRepliesSucceed) {
  VcsClient vcs = client("r1");
  auto seeded = svc_->fixture({{"repo", "r1"},
                               {"files", {{"a.txt", "a\n"}}},
                               {"changes", {{"wip", {{"files", {{"a.txt", "b\n"}}}}}}}});
  const CommitId first = id_from_hex<CommitId>(seeded["commits"]["@"].get<std::string>());
  const CommitId second = id_from_hex<CommitId>(seeded["changes"]["wip"]["commit"].get<std::string>());

  svc_->plan({{"method", "CreateBookmark"}, {"lose_reply", true}});
  auto created = run_awaitable(vcs.create_bookmark("feature", first));
  ASSERT_TRUE(created.has_value()) << platform::debug::display_text(created.error());
  ASSERT_TRUE(created->has_value());
  const std::uint64_t seq = (*created)->update_seq();

  svc_->plan({{"method", "MoveBookmark"}, {"lose_reply", true}});
  auto moved = run_awaitable(vcs.move_bookmark("feature", second, seq));
  ASSERT_TRUE(moved.has_value()) << platform::debug::display_text(moved.error());
  ASSERT_TRUE(moved->has_value());
  EXPECT_GT((*moved)->update_seq(), seq);

  // Real conflicts still fail: a bookmark that exists elsewhere, and a
  // stale move to another commit.
  auto taken = run_awaitable(vcs.create_bookmark("feature", first));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().status().code, Status::Code::AlreadyExists);
  auto stale = run_awaitable(vcs.move_bookmark("feature", first, seq));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().status().code, Status::Code::Aborted);
}

}  // namespace
}  // namespace vorn::sdk
