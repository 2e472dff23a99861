// Path-layer readlink, symlink and rename against the fake service, checked
// against readlink(2), symlink(2), lstat(2) and rename(2) on a real directory
// holding the same tree.
#include "vorn_core/vorn_fs/vorn_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "vorn_core/vorn_fs/tests/fs_names_test_support.hpp"

namespace vorn::core::testing {
namespace {

namespace fs = std::filesystem;

// Values starting with "@link:" become symlinks whose target is the rest of the text, both here
// and on disk; "up" and "d/inner" point at nothing, and the ignore rule makes any name ending in
// ".log" local-only.
const std::map<std::string, std::string> kTree = {
    {"a.txt", "A"},           {"c.txt", "C"},          {"d/x", "X"}, {"d/inner", "@link:deep/target"},
    {"dirlink", "@link:d"},   {"up", "@link:../x"},    {".gitignore", "*.log\n"},
};

class NameOpsTest : public FsNamesTest {
 protected:
  void SetUp() override {
    // The disk copy is written before any test calls start, so on_disk(disk_.path()) and tree()
    // begin equal and later comparisons show only what each operation changed.
    write_disk(disk_.path(), kTree);
  }
  // Joins a repository-relative name onto the scratch directory, giving the path for the POSIX
  // calls.
  std::string disk(const std::string& rel) const { return (disk_.path() / rel).string(); }

  platform::testing::ScratchDir disk_{"vorn-fs-names"};
};

TEST_F(NameOpsTest, ReadlinkGivesTheTargetTextAsPosixDoesAndRefusesWhatIsNoLink) {
  start(kTree);
  struct Case {
    std::string rel, want;
  };
  const Case cases[] = {
      {"up", "../x"},                     // kept as text, whether or not it names anything
      {"dirlink/inner", "deep/target"},   // only the last name is left unfollowed
      {"a.txt", "error: invalid argument: not a symlink"},
      {"d", "error: invalid argument: not a symlink"},
      {"missing", "error: path not found: /acme/site/missing"},
  };
  // Only successful reads are also checked against read_symlink; failures are checked by message
  // alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    // For "dirlink/inner", dirlink is followed to d and inner is not, so the answer is inner's own
    // target.
    auto target = run(fs_->readlink("/acme/site/" + c.rel));
    EXPECT_EQ(target ? *target : outcome(target), c.want);
    if (target) {
      EXPECT_EQ(*target, fs::read_symlink(disk(c.rel)).string());
    }
  }

  // A stored target that is not UTF-8 (made below the layer, where it stays local).
  auto root = run(fs_->resolve("/acme/site"));
  ASSERT_TRUE(root.has_value());
  // Made through ll() with the root's pin as parent, so the layer's own target check is skipped;
  // ".log" keeps it local.
  ASSERT_TRUE(run(fs_->ll()->symlink(root->pin, "bad.log", "\xff\xfe")).has_value());
  EXPECT_EQ(outcome(run(fs_->readlink("/acme/site/bad.log"))),
            "error: invalid argument: invalid UTF-8 in symlink target");
}

TEST_F(NameOpsTest, SymlinkSendsOneSetSymlinkWithTheBareNameAndStatsAsLstatDoes) {
  start(kTree);
  struct Case {
    std::string target, rel;
  };
  const Case cases[] = {
      {"a.txt", "l"}, {"../a.txt", "d/l2"}, {"nowhere", "dangling"}, {"\xc3\xbc\xe2\x82\xac", "wide"}};
  Strings expected;
  // Each call must add exactly two writes, set_symlink with the repository-relative name ("d/l2",
  // not only "l2") and then snapshot.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    ASSERT_EQ(outcome(run(fs_->symlink(c.target, "/acme/site/" + c.rel))), "ok");
    expected.push_back("set_symlink " + c.rel + " -> " + c.target);
    expected.push_back("snapshot");

    ASSERT_EQ(::symlink(c.target.c_str(), disk(c.rel).c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::lstat(disk(c.rel).c_str(), &st), 0);
    auto attr = run(fs_->lstat("/acme/site/" + c.rel));
    ASSERT_TRUE(attr.has_value()) << outcome(attr);
    EXPECT_EQ(attr->itype, InodeType::Symlink);
    // A link's size is its target's length in bytes, as lstat gives it: "a.txt" gives 5.
    EXPECT_EQ(attr->size, static_cast<std::uint64_t>(st.st_size));
    EXPECT_EQ(attr->perm, st.st_mode & 07777);
    EXPECT_EQ(attr->perm, 0777);
  }
  EXPECT_EQ(writes(), expected);
  EXPECT_EQ(tree(), on_disk(disk_.path()));
}

TEST_F(NameOpsTest, SymlinkTargetIsCheckedBeforeThePathIsResolved) {
  start(kTree);
  struct Case {
    std::string target, path, want;
  };
  // The checks run in a fixed order: a 4097-byte target or one that is not UTF-8 fails on its own
  // even where the parent is missing, and 4096 bytes is still accepted. Only "long" is made, so
  // writes holds one pair.
  const Case cases[] = {
      {std::string(4096, 't'), "/acme/site/long", "ok"},
      {std::string(4097, 't'), "/acme/site/missing/long", "error: name too long: 4097 > 4096"},
      {std::string(2048, '\xc3'), "/acme/site/missing/bad", "error: invalid argument: invalid UTF-8 in symlink target"},
      {"t", "/acme/site/missing/l", "error: path not found: /acme/site/missing"},
      {"t", "/", "error: invalid argument: path has no parent directory"},
      {"t", "/acme/site/d/..", "error: invalid argument: path has no file name component"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(run(fs_->symlink(c.target, c.path))), c.want);
  }
  auto attr = run(fs_->lstat("/acme/site/long"));
  ASSERT_TRUE(attr.has_value());
  EXPECT_EQ(attr->size, 4096u);
  EXPECT_EQ(writes(), (Strings{"set_symlink long -> " + std::string(4096, 't'), "snapshot"}));
}

TEST_F(NameOpsTest, RenameSendsOneMovePathPerCallAndLeavesTheTreeAsPosixRenameDoes) {
  start(kTree);
  struct Step {
    std::string from, to;
  };
  // Each step depends on the one before: b.txt exists only after step one, and "c.txt" lands on
  // e/b.txt because d, holding b.txt, became e.
  const Step steps[] = {
      {"a.txt", "b.txt"},     // within the repository root: bare names
      {"b.txt", "d/b.txt"},   // into a directory
      {"d", "e"},             // a directory with what is below it
      {"c.txt", "e/b.txt"},   // onto an existing file
      {"up", "e/up"},         // a link, its relative target kept as text
  };
  Strings expected;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.from + " -> " + s.to);
    ASSERT_EQ(outcome(run(fs_->rename("/acme/site/" + s.from, "/acme/site/" + s.to))), "ok");
    ASSERT_EQ(std::rename(disk(s.from).c_str(), disk(s.to).c_str()), 0);
    expected.push_back("move_path " + s.from + " -> " + s.to);
    expected.push_back("snapshot");
    // Compared after every step, so a wrong intermediate state is caught where it happens and not
    // only at the end.
    EXPECT_EQ(tree(), on_disk(disk_.path()));
  }
  EXPECT_EQ(writes(), expected);
}

TEST_F(NameOpsTest, RenameFailuresNameTheSourceFirstAndChangeNothing) {
  start(kTree);
  const auto refused = [](std::string what) {
    return "error: invalid argument: cannot " + what + ": only names inside a repository can change";
  };
  struct Case {
    std::string from, to, want;
  };
  // "nope/a" to "gone/b" has both parents missing; the message names the source's. None of these
  // cases touches the disk, so the final tree must still match it.
  const Case cases[] = {
      {"/", "/acme/site/x", "error: invalid argument: path has no parent directory"},
      {"/acme/site/a.txt", "/acme/site/missing/x", "error: path not found: /acme/site/missing"},
      {"/acme/site/nope/a", "/acme/site/gone/b", "error: path not found: /acme/site/nope"},
      {"/acme/site/a.txt", "/acme/web/a.txt", "error: invalid argument: cannot rename across repositories"},
      // Names of organisations and repository roots are not moved, nor is
      // anything moved to their level.
      {"/acme/x", "/acme/site/x", refused("move /acme/x")},
      {"/acme/site", "/acme/site/d/site", refused("move /acme/site")},
      {"/acme/site/a.txt", "/a.txt", refused("move to /a.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(outcome(run(fs_->rename(c.from, c.to))), c.want);
  }
  EXPECT_EQ(writes(), Strings{});
  EXPECT_EQ(tree(), on_disk(disk_.path()));
}

TEST_F(NameOpsTest, IgnoredNamesChangeOnlyLocallyAndWorkOnAReadOnlyMount) {
  // On a read-only mount, names the rules ignore can still be made, moved and removed, while
  // tracked names are refused.
  start(kTree, AccessMode::ReadOnly);
  const std::string rules = kTree.at(".gitignore");
  // Each decision as git makes it for the same rules.
  ASSERT_TRUE(git_ignores(rules, "x.log"));
  ASSERT_FALSE(git_ignores(rules, "u"));
  ASSERT_FALSE(git_ignores(rules, "a.txt"));

  EXPECT_EQ(outcome(run(fs_->symlink("a.txt", "/acme/site/x.log"))), "ok");
  EXPECT_EQ(outcome(run(fs_->rename("/acme/site/x.log", "/acme/site/d/y.log"))), "ok");
  EXPECT_EQ(outcome(run(fs_->readlink("/acme/site/d/y.log"))), "ok");
  EXPECT_EQ(*run(fs_->readlink("/acme/site/d/y.log")), "a.txt");
  // The link is made and removed again, so the net change is none and the tree still matches the
  // untouched disk copy.
  EXPECT_EQ(outcome(run(fs_->rm("/acme/site/d/y.log", false, false))), "ok");
  EXPECT_FALSE(run(fs_->exists("/acme/site/d/y.log")));

  EXPECT_EQ(outcome(run(fs_->symlink("a.txt", "/acme/site/u"))), "error: mount is read-only");
  EXPECT_EQ(outcome(run(fs_->rename("/acme/site/a.txt", "/acme/site/b.txt"))), "error: mount is read-only");
  EXPECT_EQ(outcome(run(fs_->rm("/acme/site/a.txt", false, false))), "error: mount is read-only");
  // Local-only operations never reach the service, so no write is recorded at all.
  EXPECT_EQ(writes(), Strings{});
  EXPECT_EQ(tree(), on_disk(disk_.path()));
}

}  // namespace
}  // namespace vorn::core::testing
