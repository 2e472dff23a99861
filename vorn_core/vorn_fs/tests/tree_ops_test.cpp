// Path-layer removal against the fake service: the order of a recursive
// removal, forced and refused removals, a removal that stops at a failed
// step; checked against rm -r on a real directory holding the same tree.
#include "vorn_core/vorn_fs/vorn_fs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "vorn_core/vorn_fs/tests/fs_names_test_support.hpp"

namespace vorn::core::testing {
namespace {

const std::map<std::string, std::string> kTree = {
    {"t/a", "a"}, {"t/b", "b"}, {"t/l", "@link:x"}, {"t/x/c", "c"}, {"t/y/e", "e"}, {"keep", "k"}, {"tl", "@link:t"},
};

class TreeOpsTest : public FsNamesTest {
 protected:
  void SetUp() override { write_disk(disk_.path(), kTree); }
  // `rm` with its flags on the real copy; its exit status.
  int rm_on_disk(const std::string& rel, const std::string& flags) {
    const std::string cmd = "rm " + flags + " '" + (disk_.path() / rel).string() + "' 2>/dev/null";
    return std::system(cmd.c_str());
  }

  platform::testing::ScratchDir disk_{"vorn-fs-tree"};
};

TEST_F(TreeOpsTest, RecursiveRemovalTakesFilesAtOnceThenSubdirectoriesLastListedFirst) {
  start(kTree);
  // A link to the tree goes alone, recursive or not; the tree stays.
  EXPECT_EQ(outcome(run(fs_->rm("/acme/site/tl", true, false))), "ok");
  ASSERT_EQ(rm_on_disk("tl", "-r"), 0);
  EXPECT_EQ(outcome(run(fs_->rm("/acme/site/t", true, false))), "ok");
  ASSERT_EQ(rm_on_disk("t", "-r"), 0);
  EXPECT_EQ(writes(), (Strings{"delete_path tl", "snapshot", "delete_path t/a", "snapshot", "delete_path t/b",
                               "snapshot", "delete_path t/l", "snapshot", "delete_path t/y/e", "snapshot",
                               "delete_path t/x/c", "snapshot"}));
  EXPECT_EQ(tree(), on_disk(disk_.path()));
  EXPECT_FALSE(run(fs_->exists("/acme/site/t")));
}

TEST_F(TreeOpsTest, ForceForgivesOnlyAMissingPathAndTopDirectoriesAreRefusedBeforeAnyRemoval) {
  start(kTree);
  struct Case {
    std::string path;
    bool recursive, force;
    std::string want;
  };
  const Case cases[] = {
      {"/acme/site/nope", false, false, "error: path not found: /acme/site/nope"},
      {"/acme/site/nope", false, true, "ok"},
      {"/acme/site/nodir/x", true, true, "ok"},
      {"/acme/site/t/", false, false, "error: path is a directory: /acme/site/t/"},
      {"/acme/site//t", false, true, "error: path is a directory: /acme/site//t"},
      {"/", true, false, "error: invalid argument: cannot remove the root directory"},
      {"/acme", true, false, "error: invalid argument: cannot remove an organisation"},
      {"/acme/site", true, true, "error: invalid argument: cannot remove a repository root"},
      {"/acme/site/t/..", true, false, "error: invalid argument: cannot remove a repository root"},
      {"relative", false, true, "error: invalid argument: path must be absolute, got 'relative'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(run(fs_->rm(c.path, c.recursive, c.force))), c.want);
  }
  // A file in the middle of the path is no missing path: force does not hide it.
  auto below_file = run(fs_->rm("/acme/site/keep/x", false, true));
  EXPECT_EQ(outcome(below_file), "error: path is not a directory: /acme/site/keep");
  EXPECT_EQ(file_ops(), Strings{});
  EXPECT_EQ(tree(), on_disk(disk_.path()));
}

TEST_F(TreeOpsTest, LocalDirectoriesAreRemovedWithNoFileOperation) {
  start(kTree);
  for (const std::string rel : {"e", "t/new"}) {
    ASSERT_EQ(outcome(run(fs_->mkdir("/acme/site/" + rel, false))), "ok");
    std::filesystem::create_directory(disk_.path() / rel);
  }
  // Empty, it is still a directory.
  EXPECT_EQ(outcome(run(fs_->rm("/acme/site/e", false, false))), "error: path is a directory: /acme/site/e");
  EXPECT_EQ(outcome(run(fs_->rm("/acme/site/e", true, false))), "ok");
  ASSERT_EQ(rm_on_disk("e", "-r"), 0);
  EXPECT_FALSE(run(fs_->exists("/acme/site/e")));
  EXPECT_EQ(file_ops(), Strings{});

  EXPECT_EQ(outcome(run(fs_->rm("/acme/site/t", true, false))), "ok");
  ASSERT_EQ(rm_on_disk("t", "-r"), 0);
  EXPECT_FALSE(run(fs_->exists("/acme/site/t")));
  EXPECT_EQ(tree(), on_disk(disk_.path()));
}

TEST_F(TreeOpsTest, TheFirstFailedStepEndsTheRemovalAndWhatWentComesBack) {
  start(kTree);
  svc_->plan({{"method", "ApplyOps"}});
  svc_->plan({{"method", "ApplyOps"}, {"code", 9}, {"message", "no deletes today"}});
  auto removed = run(fs_->rm("/acme/site/t", true, false));
  ASSERT_FALSE(removed.has_value());
  ASSERT_TRUE(removed.error().holds<LlError>()) << outcome(removed);
  // The put-back first snapshots the change to check that t/a is still gone.
  EXPECT_EQ(writes(),
            (Strings{"delete_path t/a", "snapshot", "delete_path t/b", "snapshot", "create_file t/a", "snapshot"}));
  EXPECT_EQ(tree(), on_disk(disk_.path()));
  EXPECT_TRUE(run(fs_->exists("/acme/site/t/a")));
}

}  // namespace
}  // namespace vorn::core::testing
