// Rename in the inode layer against the fake service.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "vorn_core/vorn_ll/tests/name_ops_test_support.hpp"

namespace vorn::core::testing {
namespace {

using Strings = std::vector<std::string>;

class RenameTest : public NameOpsTest {
 protected:
  Result<void, LlError> rename(std::uint64_t parent, std::string name, std::uint64_t new_parent,
                               std::string new_name) {
    return run_awaitable(ll_->rename(parent, std::move(name), new_parent, std::move(new_name)));
  }
  void must_rename(std::uint64_t parent, std::string name, std::uint64_t new_parent, std::string new_name) {
    auto renamed = rename(parent, std::move(name), new_parent, std::move(new_name));
    ASSERT_TRUE(renamed.has_value()) << display_text(renamed.error());
  }
};

TEST_F(RenameTest, MovesSendBareRootNamesOrJoinedPathsEachFollowedByASnapshot) {
  start({{"a.txt", "A"}, {"d/x", "x"}, {"e/y", "y"}});
  const std::uint64_t root = at("");
  const std::uint64_t d = at("d");
  const std::uint64_t e = at("e");
  const std::uint64_t a = at("a.txt");
  const SystemTime before = peer(ll_).table().entry(d)->mtime;

  must_rename(root, "a.txt", root, "b.txt");
  must_rename(root, "b.txt", d, "a");
  must_rename(d, "x", e, "x2");
  EXPECT_EQ(writes(), (Strings{"move_path a.txt -> b.txt", "snapshot", "move_path b.txt -> d/a", "snapshot",
                               "move_path d/x -> e/x2", "snapshot"}));
  EXPECT_EQ(committed(), (FlatTree{{"d/a", "file:A"}, {"e/x2", "file:x"}, {"e/y", "file:y"}}));

  // The moved file keeps its number under its new name, and its entry says where it is now.
  EXPECT_EQ(bound(d, "a"), a);
  EXPECT_FALSE(bound(root, "a.txt").has_value());
  EXPECT_FALSE(bound(root, "b.txt").has_value());
  EXPECT_EQ(peer(ll_).table().entry(a)->parent, d);
  EXPECT_EQ(peer(ll_).table().entry(a)->name, "a");
  EXPECT_EQ(at("d/a"), a);
  // Both parents re-pointed at the new commit's trees and stamped.
  auto head = run_awaitable(peer(ll_).vorn_data()->resolve_root_tree("acme", "site"));
  ASSERT_TRUE(head.has_value());
  const std::optional<InodeEntry> root_entry = peer(ll_).table().entry(root);
  const auto* stored = root_entry->backing.get_if<InodeBacking::Stored>();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->object.get_if<StoredObject::Tree>()->id, *head);
  EXPECT_GT(peer(ll_).table().entry(d)->mtime, before);
  EXPECT_GT(peer(ll_).table().entry(e)->mtime, before);
}

TEST_F(RenameTest, DirtyBytesAreUploadedBeforeTheMoveAndLaterFlushesGoToTheNewPath) {
  start({{"f", "old"}, {"d/keep", "k"}});
  const std::uint64_t f = at("f");
  write(f, 0, "new!");
  must_rename(at(""), "f", at("d"), "g");
  EXPECT_EQ(writes(), (Strings{"modify_file f", "snapshot", "move_path f -> d/g", "snapshot"}));
  EXPECT_EQ(committed()["d/g"], "file:new!");

  write(f, 4, "+more");
  ASSERT_TRUE(run_awaitable(peer(ll_).content().fsync(f)).has_value());
  EXPECT_EQ(writes().at(4), "modify_file d/g");
  EXPECT_EQ(committed(), (FlatTree{{"d/g", "file:new!+more"}, {"d/keep", "file:k"}}));
}

TEST_F(RenameTest, RenameOntoAnExistingNameForgetsItFirstAndTheMovedNumberTakesThePair) {
  start({{"a", "A"}, {"b", "B"}});
  const std::uint64_t root = at("");
  const std::uint64_t a = at("a");
  const std::uint64_t b = at("b");
  write(b, 0, "unflushed B");
  notifier_->hold(ll_->acquire_inode(b));
  InodeRef open_b = ll_->acquire_inode(b);  // still pinned afterwards

  must_rename(root, "a", root, "b");
  // The destination: notifier told, write buffer dropped, entry detached.
  const auto forgets = notifier_->forgets();
  ASSERT_EQ(forgets.size(), 1u);
  EXPECT_EQ(forgets[0].addr, b);
  EXPECT_FALSE(peer(ll_).file_wal()->state(b).has_value());
  EXPECT_TRUE(peer(ll_).table().entry(b)->detached);
  // The moved number is bound to the pair.
  EXPECT_EQ(bound(root, "b"), a);
  EXPECT_FALSE(bound(root, "a").has_value());
  EXPECT_EQ(peer(ll_).table().entry(a)->name, "b");

  write(a, 0, "A2");
  ASSERT_TRUE(run_awaitable(peer(ll_).content().fsync(a)).has_value());
  // B's unflushed bytes never reached the service.
  EXPECT_EQ(writes(), (Strings{"move_path a -> b", "snapshot", "modify_file b", "snapshot"}));
  EXPECT_EQ(committed(), (FlatTree{{"b", "file:A2"}}));
}

// A destination name first looked up while the move waits at the service
// is the one the move replaces: afterwards the name is the moved file's.
TEST_F(RenameTest, ADestinationBoundWhileTheMoveIsInFlightIsReplacedByTheMovedNumber) {
  start({{"a", "A"}, {"b", "B"}});
  const std::uint64_t root = at("");
  const std::uint64_t a = at("a");
  // Held at the service until the lookup is done.
  svc_->plan({{"method", "SnapshotChange"}, {"delay_ms", 60000}});
  auto moving = runtime_->spawn(ll_->rename(root, "a", root, "b"));
  Loop loop;
  ASSERT_TRUE(poll_until(loop, [&] { return calls_of("SnapshotChange") > 0; }));
  EXPECT_NE(at("b"), 0u);  // bound (and pinned) now, after the move began
  svc_->release();
  auto moved = run_awaitable(std::move(moving).join());
  ASSERT_TRUE(moved.has_value() && moved->has_value());
  EXPECT_EQ(bound(root, "b"), a);
  EXPECT_FALSE(bound(root, "a").has_value());
  EXPECT_EQ(at("b"), a);
  EXPECT_EQ(peer(ll_).table().entry(a)->name, "b");
}

TEST_F(RenameTest, AcrossRepositoriesIsRefusedBeforeAnythingChanges) {
  start({{"a", "A"}});
  const std::uint64_t site = at("");
  const std::uint64_t a = at("a");
  const std::uint64_t web = at("", "web");
  write(a, 0, "dirty");
  const std::size_t before = log_size();
  auto renamed = rename(site, "a", web, "a");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(display_text(renamed.error()), "invalid argument: cannot rename across repositories");
  EXPECT_EQ(log_size(), before);
  EXPECT_EQ(bound(site, "a"), a);
  EXPECT_TRUE(peer(ll_).file_wal()->state(a)->dirty);
}

TEST_F(RenameTest, ParentChecksComeFirstAndNameTheSourceWhenBothAreRefused) {
  start({{"d/x", "x"}});
  const std::uint64_t root = at("");
  const std::uint64_t d = at("d");
  struct Case {
    std::uint64_t from, to;
    std::string text;
  };
  const Case cases[] = {
      {1, root, "inode 1 is outside any repo interior"},
      {kOrg, root, "inode 2 is outside any repo interior"},
      {root, 1, "inode 1 is outside any repo interior"},
      {root, kOrg, "inode 2 is outside any repo interior"},
      {kOrg, 1, "inode 2 is outside any repo interior"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " from " + std::to_string(c.from));
    auto renamed = rename(c.from, "x", c.to, "y");
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(display_text(renamed.error()), c.text);
  }
  peer(ll_).inodes().forget_child(root, "d");
  auto stale = rename(d, "x", root, "x");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(display_text(stale.error()), "inode " + std::to_string(d) + " is stale (detached)");
  auto stale_to = rename(root, "nothing", d, "x");
  ASSERT_FALSE(stale_to.has_value());
  EXPECT_EQ(display_text(stale_to.error()), "inode " + std::to_string(d) + " is stale (detached)");
  EXPECT_EQ(writes(), Strings{});
}

TEST_F(RenameTest, IgnoredSourcesMoveInTheHeapOnlyAlsoOnAReadOnlyMount) {
  const std::string rules = "*.log\nbuild/\n";
  start({{".gitignore", rules}, {"t.txt", "t"}, {"build/o", "o"}}, AccessMode::ReadOnly);
  const std::uint64_t root = at("");
  auto node = peer(ll_).ephemeral().new_file(bytes_of_text("log"), 0644);
  ASSERT_TRUE(node.has_value());
  ASSERT_TRUE(peer(ll_).ephemeral().repo_root("acme", "site")->insert_child("x.log", *node).has_value());
  const std::uint64_t x = at("x.log");

  // What is tested is the source path as a file, as git would test it; a
  // local file that would end under a tracked name has to be uploaded,
  // which a read-only mount refuses, leaving it where it was.
  struct Case {
    std::string from, to;
  };
  const Case cases[] = {{"x.log", "y.log"}, {"y.log", "plain"}, {"t.txt", "u.txt"}, {"build", "b2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const bool local = git_ignores(rules, c.from) && git_ignores(rules, c.to);
    auto renamed = rename(root, c.from, root, c.to);
    if (local) {
      ASSERT_TRUE(renamed.has_value()) << display_text(renamed.error());
      EXPECT_FALSE(peer(ll_).ephemeral().lookup_path("acme", "site", c.from));
      EXPECT_TRUE(peer(ll_).ephemeral().lookup_path("acme", "site", c.to));
    } else {
      ASSERT_FALSE(renamed.has_value());
      EXPECT_EQ(display_text(renamed.error()), "mount is read-only");
      EXPECT_FALSE(peer(ll_).ephemeral().lookup_path("acme", "site", c.to));
    }
  }
  EXPECT_EQ(writes(), Strings{});
  // The moved local file is still the same inode, named "y.log".
  EXPECT_EQ(bound(root, "y.log"), x);
  EXPECT_TRUE(peer(ll_).ephemeral().lookup_path("acme", "site", "y.log"));
  auto content = run_awaitable(ll_->read(x, 0, 100));
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(text_of_bytes(*content), "log");
}

TEST_F(RenameTest, SameSequenceAsPosixRenameOnARealDirectory) {
  const std::map<std::string, std::string> files = {
      {"a", "A"}, {"b", "B"}, {"d/x", "X"}, {"d/s/deep", "D"}, {"l", "@link:a"}};
  start(files);
  platform::testing::ScratchDir disk("vorn-rename-posix");
  write_disk(disk.path(), files);

  struct Step {
    std::string from_dir, from, to_dir, to;
  };
  const Step steps[] = {
      {"", "a", "d", "a"},      // across directories
      {"", "b", "d", "x"},      // onto an existing file
      {"d", "s", "", "s2"},     // a directory with what is below it
      {"", "l", "s2", "l"},     // a symlink (its relative target kept as text)
      {"d", "a", "d", "a"},     // onto itself
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.from_dir + "/" + s.from + " -> " + s.to_dir + "/" + s.to);
    must_rename(at(s.from_dir), s.from, at(s.to_dir), s.to);
    const auto from = disk.path() / s.from_dir / s.from;
    const auto to = disk.path() / s.to_dir / s.to;
    ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0);
    EXPECT_EQ(committed(), on_disk(disk.path()));
  }
  // Names below a moved directory resolve under its new name.
  EXPECT_EQ(text_of_bytes(*run_awaitable(ll_->read(at("s2/deep"), 0, 10))), "D");
}

}  // namespace
}  // namespace vorn::core::testing
