// Path-layer mutations that meet local-only content (ignored names, empty
// directories, local copies of committed files), paths through files,
// read-only mounts and names the layer must refuse; the tree is checked
// here and again on a fresh instance over the same change.
#include <gtest/gtest.h>

#include <functional>

#include "vorn_core/vorn_fs/tests/fs_names_test_support.hpp"

namespace vorn::core::testing {
namespace {

const std::map<std::string, std::string> kTree = {
    {".gitignore", "*~\n"}, {"f.txt", "F"}, {"k~", "K"}, {"d/x", "X"}, {"g.txt", "G"},
};
const std::string R = "/acme/site";

class LocalNamesTest : public FsNamesTest {
 protected:
  // The tree as a new instance over the same change shows it.
  FlatTree fresh_tree() {
    auto head = run(fs_->ll()->current_change("acme", "site"));
    EXPECT_TRUE(head.has_value());
    auto built = create(config());
    EXPECT_TRUE(built.has_value());
    if (!built || !head) return {};
    auto switched = run((*built)->ll()->edit_change("acme", "site", sdk::Rev(sdk::Rev::Change{head->first}), false));
    EXPECT_TRUE(switched.has_value());
    std::shared_ptr<VornFs> kept = std::exchange(fs_, std::move(*built));
    FlatTree out = tree();
    fs_ = std::move(kept);
    return out;
  }
  bool exists(const std::string& rel) { return run(fs_->resolve_no_follow(R + "/" + rel)).has_value(); }
  std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
};

TEST_F(LocalNamesTest, APathThroughAFileIsNotADirectoryWhereverTheFileLives) {
  start(kTree);
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/loc~", bytes("L")))), "ok");
  const Strings before = writes();
  const FlatTree tree_before = tree();
  for (const std::string file : {"f.txt", "k~", "loc~"}) {
    SCOPED_TRACE(file);
    const std::string want = "error: path is not a directory: " + R + "/" + file;
    const std::string below = R + "/" + file + "/x";
    EXPECT_EQ(outcome(run(fs_->read_file(below))), want);
    EXPECT_EQ(outcome(run(fs_->write_file(below, bytes("y")))), want);
    EXPECT_EQ(outcome(run(fs_->append_file(below + "/y", bytes("y")))), want);
    EXPECT_EQ(outcome(run(fs_->mkdir(below, false))), want);
    EXPECT_EQ(outcome(run(fs_->mkdir(below, true))), want);
    EXPECT_EQ(outcome(run(fs_->mkdir(below + "/y", true))), want);
    EXPECT_EQ(outcome(run(fs_->symlink("t", below))), want);
    EXPECT_EQ(outcome(run(fs_->rm(below, false, true))), want);  // force does not hide it
    EXPECT_EQ(outcome(run(fs_->rename(R + "/g.txt", below))), want);
    EXPECT_EQ(outcome(run(fs_->stat(below))), want);
  }
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(tree(), tree_before);
}

TEST_F(LocalNamesTest, ARefusedWriteOnAReadOnlyMountChangesNothingLocally) {
  start(kTree, AccessMode::ReadOnly);
  EXPECT_EQ(outcome(run(fs_->write_file(R + "/f.txt", bytes("changed\n")))), "error: mount is read-only");
  EXPECT_EQ(outcome(run(fs_->append_file(R + "/f.txt", bytes("more\n")))), "error: mount is read-only");
  EXPECT_EQ(outcome(run(fs_->write_file(R + "/d/x", bytes("")))), "error: mount is read-only");
  EXPECT_EQ(tree()["f.txt"], "file:F");
  EXPECT_EQ(tree()["d/x"], "file:X");
  EXPECT_TRUE(peer(fs_->ll()).file_wal()->dirty_inodes().empty());
  // Local content stays writable.
  EXPECT_EQ(outcome(run(fs_->write_file(R + "/n~", bytes("N")))), "ok");
  EXPECT_EQ(tree()["n~"], "file:N");
}

TEST_F(LocalNamesTest, ASymlinkNeverReplacesWhatIsThere) {
  start(kTree);
  ASSERT_EQ(outcome(run(fs_->symlink("nowhere", R + "/dangling"))), "ok");
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/loc~", bytes("L")))), "ok");
  ASSERT_EQ(outcome(run(fs_->mkdir(R + "/e", false))), "ok");
  const Strings before = writes();
  const FlatTree tree_before = tree();
  for (const std::string name : {"f.txt", "k~", "d", "dangling", "loc~", "e"}) {
    EXPECT_EQ(outcome(run(fs_->symlink("t", R + "/" + name))), "error: path already exists: " + R + "/" + name);
  }
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(tree(), tree_before);
  EXPECT_EQ(fresh_tree()["f.txt"], "file:F");
}

TEST_F(LocalNamesTest, BadNamesAreRefusedBeforeAnythingIsMade) {
  start(kTree);
  const Strings before = writes();
  EXPECT_EQ(outcome(run(fs_->mkdir(R + "/a" + std::string(1, '\0') + "b", false))),
            "error: invalid argument: NUL byte in path component");
  EXPECT_EQ(outcome(run(fs_->mkdir(R + "/n" + std::string(1, '\0') + "~/c", true))),
            "error: invalid argument: NUL byte in path component");
  EXPECT_EQ(outcome(run(fs_->symlink("a" + std::string(1, '\0') + "b", R + "/l"))),
            "error: invalid argument: symlink target contains a NUL byte");
  EXPECT_EQ(writes(), before);
  EXPECT_FALSE(exists("l"));
}

// git will not check out a tree that holds ".git" in any letter case: no
// such name is made, tracked or local, directly or through a link.
TEST_F(LocalNamesTest, AGitDirectoryNameIsRefusedBeforeAnythingChanges) {
  start(kTree);
  ASSERT_EQ(outcome(run(fs_->symlink(".git/config", R + "/to-git"))), "ok");  // a target is only text
  ASSERT_EQ(outcome(run(fs_->symlink(".GIT", R + "/to-git-dir~"))), "ok");
  const Strings before = writes();
  const FlatTree tree_before = tree();
  const auto refused = [](const std::string& path) {
    return "error: invalid path " + path + ": '.git' is a reserved name";
  };
  struct Case {
    std::string what;
    std::function<boost::asio::awaitable<Result<void, FsError>>()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"write", [&] { return fs_->write_file(R + "/.git/config", bytes("x")); }, refused(R + "/.git/config")},
      {"write, upper case", [&] { return fs_->write_file(R + "/a/.GIT/x", bytes("x")); }, refused(R + "/a/.GIT/x")},
      {"write of an ignored name", [&] { return fs_->write_file(R + "/.Git/x~", bytes("x")); },
       refused(R + "/.Git/x~")},
      {"append", [&] { return fs_->append_file(R + "/d/.git", bytes("x")); }, refused(R + "/d/.git")},
      {"write through a link", [&] { return fs_->write_file(R + "/to-git", bytes("x")); },
       refused("/acme/site/.git/config/")},
      {"mkdir", [&] { return fs_->mkdir(R + "/.git", false); }, refused(R + "/.git")},
      {"mkdir -p", [&] { return fs_->mkdir(R + "/n~/.gIt/objects", true); }, refused(R + "/n~/.gIt/objects")},
      {"mkdir -p through a link", [&] { return fs_->mkdir(R + "/to-git-dir~/x", true); }, refused("/acme/site/.GIT/x")},
      {"symlink", [&] { return fs_->symlink("f.txt", R + "/.git"); }, refused(R + "/.git")},
      {"rename of a file", [&] { return fs_->rename(R + "/f.txt", R + "/.git"); }, refused(R + "/.git")},
      {"rename of an ignored file", [&] { return fs_->rename(R + "/k~", R + "/d/.GIT"); }, refused(R + "/d/.GIT")},
      {"rename of a directory", [&] { return fs_->rename(R + "/d", R + "/.git"); }, refused(R + "/.git")},
      {"copy", [&] { return fs_->cp(R + "/f.txt", R + "/.git/f", false); }, refused(R + "/.git/f")},
      {"copy of a tree", [&] { return fs_->cp(R + "/d", R + "/.git", true); }, refused(R + "/.git")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(run(c.call())), c.want);
  }
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(tree(), tree_before);
  // Near names are ordinary.
  for (const std::string name : {".git~", ".gitx", "git", ".git.d"}) {
    EXPECT_EQ(outcome(run(fs_->write_file(R + "/" + name, bytes("n")))), "ok") << name;
  }
}

TEST_F(LocalNamesTest, LocalOnlyMistakesFailAsNodeDoesAndChangeNothing) {
  start(kTree);
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/t~/c/data", bytes("D")))), "ok");
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/e/only~", bytes("O")))), "ok");
  ASSERT_EQ(outcome(run(fs_->mkdir(R + "/empty", false))), "ok");
  const Strings before = file_ops();
  const FlatTree tree_before = tree();
  struct Case {
    std::string from, to, want;
  };
  const Case cases[] = {
      {"t~", "t~/c/t~", "error: invalid argument: cannot move a directory into itself"},
      {"d", "d/sub", "error: invalid argument: cannot move a directory into itself"},
      {"g.txt", "e", "error: path is a directory: " + R + "/e"},
      {"g.txt", "empty", "error: path is a directory: " + R + "/empty"},
      {"t~", "f.txt", "error: path is not a directory: " + R + "/f.txt"},
      {"empty", "k~", "error: path is not a directory: " + R + "/k~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(outcome(run(fs_->rename(R + "/" + c.from, R + "/" + c.to))), c.want);
  }
  // A directory only replaces an empty one; one above the source holds it.
  const Case full[] = {
      {"t~", "e", ""}, {"d/x", "d", ""}, {"t~/c/data", "t~", ""}, {"t~/c", "t~", ""}, {"e/only~", "e", ""}};
  for (const Case& c : full) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    auto moved = run(fs_->rename(R + "/" + c.from, R + "/" + c.to));
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(platform::debug::display_text(moved.error()), "path is not empty: " + R + "/" + c.to);
  }
  EXPECT_EQ(outcome(run(fs_->mkdir(R + "/k~/sub", false))), "error: path is not a directory: " + R + "/k~");
  EXPECT_EQ(file_ops(), before);
  EXPECT_EQ(tree(), tree_before);
  EXPECT_TRUE(exists("empty"));
}

TEST_F(LocalNamesTest, AMoveThatWouldReachPastTheDepthLimitIsRefusedBeforeAnythingChanges) {
  start(kTree);
  // A directory whose deepest name sits exactly at the limit (4095 names
  // below the repository root), all local: an ignored directory keeps the
  // set-up quick.
  std::string chain = "deep~";
  for (int i = 0; i < 4093; ++i) chain += "/x";
  // Making 4094 directories is slow in the sanitizer builds.
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/" + chain + "/f~", bytes("F")), std::chrono::minutes(10))), "ok");
  ASSERT_EQ(outcome(run(fs_->mkdir(R + "/b/c", true))), "ok");
  const Strings before = writes();
  for (const std::string to : {"b/deep~", "b/c/deep~"}) {
    SCOPED_TRACE(to);
    const std::string want = to == "b/deep~" ? "4096" : "4097";
    EXPECT_EQ(outcome(run(fs_->rename(R + "/deep~", R + "/" + to))), "error: name too long: " + want + " > 4095");
    EXPECT_FALSE(exists(to));
  }
  EXPECT_EQ(writes(), before);
  EXPECT_TRUE(exists(chain + "/f~"));
  // Level moves, and moves up, fit.
  ASSERT_EQ(outcome(run(fs_->rename(R + "/deep~", R + "/level~"))), "ok");
  ASSERT_EQ(outcome(run(fs_->rename(R + "/level~/x", R + "/b/up~"))), "ok");
  EXPECT_TRUE(exists("b/up~/" + chain.substr(std::string("deep~/x/").size()) + "/f~"));
}

TEST_F(LocalNamesTest, ATrackedDirectoryMovedOutOfAPathRuleUploadsTheFilesItNoLongerIgnores) {
  // Ignored only through the directory's path: below "b" nothing is.
  start({{".gitignore", "*~\na/build/\n"}, {"a/src.txt", "S"}, {"a/build/kept.o", "K"}});
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/a/build/out.o", bytes("O")))), "ok");
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/a/build/kept.o", bytes("K2")))), "ok");  // a local copy
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/a/build/n~", bytes("N")))), "ok");       // still ignored there
  ASSERT_EQ(fresh_tree().count("a/build/out.o"), 0u);

  ASSERT_EQ(outcome(run(fs_->rename(R + "/a", R + "/b"))), "ok");
  const FlatTree here = tree(), stored = fresh_tree();
  for (const auto& [rel, want] : {std::pair<std::string, std::string>{"b/src.txt", "file:S"},
                                  {"b/build/out.o", "file:O"},
                                  {"b/build/kept.o", "file:K2"}}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(here.count(rel) ? here.at(rel) : "<none>", want);
    EXPECT_EQ(stored.count(rel) ? stored.at(rel) : "<none>", want);
  }
  EXPECT_EQ(here.count("b/build/n~") ? here.at("b/build/n~") : "<none>", "file:N");
  EXPECT_EQ(stored.count("b/build/n~"), 0u);
  for (const std::string gone : {"a/src.txt", "a/build/out.o", "a/build/kept.o"})
    EXPECT_EQ(stored.count(gone), 0u) << gone;
  // Written again at its new place, it stays tracked.
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/b/build/out.o", bytes("O2")))), "ok");
  EXPECT_EQ(fresh_tree()["b/build/out.o"], "file:O2");
}

TEST_F(LocalNamesTest, ALinkOrDirectoryMovedOverAnIgnoredCommittedFileIsWhatTheNameShows) {
  start(kTree);
  ASSERT_EQ(outcome(run(fs_->symlink("d", R + "/c~"))), "ok");
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/e~/in", bytes("I")))), "ok");
  const Strings before = writes();
  ASSERT_EQ(outcome(run(fs_->rename(R + "/c~", R + "/k~"))), "ok");
  EXPECT_EQ(tree()["k~"], "link:d");
  auto through = run(fs_->readdir(R + "/k~"));
  ASSERT_TRUE(through.has_value()) << outcome(through);
  ASSERT_EQ(through->size(), 1u);
  EXPECT_EQ((*through)[0].name, "x");

  EXPECT_EQ(writes(), before);  // all local
  EXPECT_EQ(fresh_tree()["k~"], "file:K");
  // A directory over a link is refused, as on any file system.
  ASSERT_EQ(outcome(run(fs_->rename(R + "/e~", R + "/k~"))), "error: path is not a directory: " + R + "/k~");
  ASSERT_EQ(outcome(run(fs_->rm(R + "/k~", false, false))), "ok");
  EXPECT_FALSE(exists("k~"));
  ASSERT_EQ(outcome(run(fs_->rename(R + "/e~", R + "/k~"))), "ok");
  const FlatTree now = tree();
  EXPECT_EQ(now.count("k~/in") ? now.at("k~/in") : "<none>", "file:I");
}

TEST_F(LocalNamesTest, AMovedDirectoryTakesItsLocalPartAlong) {
  start(kTree);
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/new/f.txt", bytes("N")))), "ok");
  ASSERT_EQ(outcome(run(fs_->mkdir(R + "/new/empty/deeper", true))), "ok");
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/new/x~", bytes("I")))), "ok");
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/d/y~", bytes("Y")))), "ok");
  ASSERT_EQ(outcome(run(fs_->mkdir(R + "/lonely", false))), "ok");

  ASSERT_EQ(outcome(run(fs_->rename(R + "/new", R + "/moved"))), "ok");
  ASSERT_EQ(outcome(run(fs_->rename(R + "/d", R + "/moved/d2"))), "ok");
  ASSERT_EQ(outcome(run(fs_->rename(R + "/lonely", R + "/alone"))), "ok");  // never at the service
  for (const std::string gone : {"new", "d", "lonely"}) EXPECT_FALSE(exists(gone)) << gone;
  auto names = run(fs_->readdir(R + "/moved/empty"));
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].name, "deeper");
  EXPECT_TRUE(exists("alone"));

  FlatTree want = {{".gitignore", "file:*~\n"}, {"f.txt", "file:F"},          {"k~", "file:K"},
                   {"g.txt", "file:G"},         {"moved/f.txt", "file:N"},    {"moved/x~", "file:I"},
                   {"moved/d2/x", "file:X"},    {"moved/d2/y~", "file:Y"}};
  EXPECT_EQ(tree(), want);
  // A write below the old name makes a new directory, not the old one back.
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/new/later.txt", bytes("L")))), "ok");
  want["new/later.txt"] = "file:L";
  EXPECT_EQ(tree(), want);
  // Local content is this instance's own; the service holds the rest.
  for (const std::string local : {"moved/x~", "moved/d2/y~"}) want.erase(local);
  EXPECT_EQ(fresh_tree(), want);
}

TEST_F(LocalNamesTest, AMoveAcrossTheIgnoreLineEndsAsAWriteThereWould) {
  start(kTree);
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/a.txt~", bytes("A")))), "ok");
  ASSERT_EQ(outcome(run(fs_->symlink("f.txt", R + "/l~"))), "ok");
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/t~/c/data", bytes("D")))), "ok");
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/t~/keep~", bytes("K")))), "ok");
  ASSERT_EQ(outcome(run(fs_->mkdir(R + "/t~/empty", false))), "ok");
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/k~", bytes("newer")))), "ok");  // local copy of a committed file
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/d/y~", bytes("Y")))), "ok");
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/d/z", bytes("Z")))), "ok");
  // The moved entries are read before and after, so stale ones would show.
  for (const std::string p : {"a.txt~", "t~/c/data", "d/x", "d/z", "g.txt", "k~"}) ASSERT_FALSE(tree()[p].empty()) << p;

  struct Move {
    std::string from, to;
  };
  const Move moves[] = {
      {"a.txt~", "a.txt"},   // local file to a new tracked name
      {"l~", "l"},           // local link
      {"t~", "t"},           // local directory holding both kinds
      {"k~", "k.txt"},       // committed file with a newer local copy
      {"a.txt", "f.txt"},    // onto a tracked file: replaces it
      {"g.txt", "g.txt~"},   // tracked file to an ignored name: moved in the change
      {"d", "d~"},           // tracked directory holding both kinds: alike
  };
  for (const Move& m : moves) {
    ASSERT_EQ(outcome(run(fs_->rename(R + "/" + m.from, R + "/" + m.to))), "ok") << m.from << " -> " << m.to;
  }
  const FlatTree want = {{".gitignore", "file:*~\n"}, {"f.txt", "file:A"},    {"l", "link:f.txt"},
                         {"t/c/data", "file:D"},      {"t/keep~", "file:K"},
                         {"k.txt", "file:newer"},     {"g.txt~", "file:G"},  {"d~/x", "file:X"},
                         {"d~/y~", "file:Y"},         {"d~/z", "file:Z"}};
  EXPECT_EQ(tree(), want);
  EXPECT_TRUE(exists("t/empty"));
  // Tracked content reached the change, whatever its name now; local
  // content did not.
  const FlatTree fresh = {{".gitignore", "file:*~\n"}, {"f.txt", "file:A"},   {"l", "link:f.txt"},
                          {"t/c/data", "file:D"},      {"k.txt", "file:newer"}, {"g.txt~", "file:G"},
                          {"d~/x", "file:X"},          {"d~/z", "file:Z"}};
  EXPECT_EQ(fresh_tree(), fresh);
  // And each stays what it became: a write to a now tracked file is
  // uploaded, one to a committed file under an ignored name is not.
  const Strings before = writes();
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/d~/x", bytes("local")))), "ok");
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/g.txt~", bytes("local")))), "ok");
  EXPECT_EQ(writes(), before);
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/t/c/data", bytes("D2")))), "ok");
  EXPECT_EQ(fresh_tree()["t/c/data"], "file:D2");
}

// A rename never takes content out of the change: files, directories and
// links keep their kind and content here and in a fresh instance, also when
// they replace a committed ignored file or come back from an ignored name.
TEST_F(LocalNamesTest, TrackedContentMovedToAnIgnoredNameStaysInTheChange) {
  start({{".gitignore", "*~\n"}, {"f.txt", "F"}, {"k~", "K"}, {"j~", "J"}, {"d/x", "X"}, {"d/e/y", "Y"}});
  ASSERT_EQ(outcome(run(fs_->symlink("f.txt", R + "/l"))), "ok");  // in the change
  ASSERT_EQ(outcome(run(fs_->symlink("g", R + "/c~"))), "ok");     // here only
  struct Move {
    std::string from, to;
  };
  const Move moves[] = {
      {"f.txt", "f.txt~"},  // a file
      {"d", "d~"},          // a directory, with one below it
      {"l", "k~"},          // a link over a committed ignored file
      {"k~", "back"},       // and on to a tracked name
      {"c~", "j~"},         // a local link over a committed ignored file
      {"j~", "ahead"},      // and on to a tracked name, where it is uploaded
  };
  for (const Move& m : moves) {
    ASSERT_EQ(outcome(run(fs_->rename(R + "/" + m.from, R + "/" + m.to))), "ok") << m.from << " -> " << m.to;
  }
  const FlatTree want = {{".gitignore", "file:*~\n"}, {"f.txt~", "file:F"},   {"d~/x", "file:X"},
                         {"d~/e/y", "file:Y"},         {"back", "link:f.txt"}, {"ahead", "link:g"}};
  EXPECT_EQ(tree(), want);
  EXPECT_EQ(fresh_tree(), want);
  // Under its ignored name a committed file takes writes here only; removed,
  // it leaves the change.
  const Strings before = writes();
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/f.txt~", bytes("here")))), "ok");
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(tree()["f.txt~"], "file:here");
  EXPECT_EQ(fresh_tree()["f.txt~"], "file:F");
  ASSERT_EQ(outcome(run(fs_->rm(R + "/f.txt~", false, false))), "ok");
  ASSERT_EQ(outcome(run(fs_->rm(R + "/d~", true, false))), "ok");
  const FlatTree left = {{".gitignore", "file:*~\n"}, {"back", "link:f.txt"}, {"ahead", "link:g"}};
  EXPECT_EQ(tree(), left);
  EXPECT_EQ(fresh_tree(), left);
}

TEST_F(LocalNamesTest, AMoveAcrossTheIgnoreLineOnAReadOnlyMountChangesNothing) {
  start(kTree, AccessMode::ReadOnly);
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/a.txt~", bytes("A")))), "ok");
  const FlatTree before = tree();
  EXPECT_EQ(outcome(run(fs_->rename(R + "/a.txt~", R + "/a.txt"))), "error: mount is read-only");
  EXPECT_EQ(outcome(run(fs_->rename(R + "/g.txt", R + "/g.txt~"))), "error: mount is read-only");
  EXPECT_EQ(tree(), before);
}

TEST_F(LocalNamesTest, AnIgnoredCommittedFileKeepsItsLocalCopyAndIsRemovedWhereItLives) {
  start(kTree);
  ASSERT_EQ(outcome(run(fs_->write_file(R + "/k~", bytes("local\n")))), "ok");
  EXPECT_EQ(tree()["k~"], "file:local\n");
  ASSERT_EQ(outcome(run(fs_->append_file(R + "/k~", bytes("more\n")))), "ok");
  EXPECT_EQ(tree()["k~"], "file:local\nmore\n");

  // Moved to an ignored name in the change, then removed: gone everywhere.
  ASSERT_EQ(outcome(run(fs_->rename(R + "/f.txt", R + "/f.txt~"))), "ok");
  ASSERT_EQ(outcome(run(fs_->rm(R + "/f.txt~", false, false))), "ok");
  EXPECT_FALSE(exists("f.txt~"));
  EXPECT_FALSE(fresh_tree().contains("f.txt~"));
  // The committed ignored file too, with its local copy.
  ASSERT_EQ(outcome(run(fs_->rm(R + "/k~", false, false))), "ok");
  EXPECT_FALSE(exists("k~"));
  EXPECT_FALSE(fresh_tree().contains("k~"));
}

}  // namespace
}  // namespace vorn::core::testing

namespace vorn::core::testing {
namespace {

sdk::ChangeId change_of_hex(const std::string& hex) {
  sdk::ChangeId::Bytes b{};
  for (std::size_t i = 0; i < b.size(); ++i)
    b[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return sdk::ChangeId(b);
}

class ConflictedFileTest : public LocalNamesTest {
 protected:
  void SetUp() override {
    auto svc = sdk::test::FakeService::shared();
    ASSERT_TRUE(svc.has_value()) << svc.error();
    svc_ = *svc;
    const nlohmann::json conflict = {
        {"path", "c.txt"}, {"adds", {"l1\nA\n", "l1\nB\n"}}, {"removes", {"l1\nO\n"}}};
    info_ = svc_->fixture({{"repo", "acme/site"},
                           {"id", "r-site"},
                           {"files", {{"c.txt", "l1\nO\n"}}},
                           {"changes", {{"wip", {{"from", "main"}, {"conflicts", {conflict}}}}}}});
    build();
  }
  void to_wip(VornFs& fs) {
    const sdk::ChangeId wip = change_of_hex(info_["changes"]["wip"]["id"].get<std::string>());
    ASSERT_TRUE(run(fs.ll()->edit_change("acme", "site", sdk::Rev(sdk::Rev::Change{wip}), false)).has_value());
  }
  std::string text(VornFs& fs, const std::string& rel) {
    auto bytes = run(fs.read_file(R + "/" + rel));
    return bytes ? text_of_bytes(*bytes) : outcome(bytes);
  }
  nlohmann::json info_;
};

TEST_F(ConflictedFileTest, ReadsToTheRenderedEndAndAWriteRetiresTheConflict) {
  ASSERT_NO_FATAL_FAILURE(to_wip(*fs_));
  const std::string rendered = text(*fs_, "c.txt");
  auto st = run(fs_->stat(R + "/c.txt"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(rendered.size(), st->size);
  EXPECT_TRUE(rendered.starts_with("l1\n<<<<<<<")) << rendered;
  EXPECT_NE(rendered.find(">>>>>>>"), std::string::npos) << rendered;
  ASSERT_EQ(outcome(run(fs_->cp(R + "/c.txt", R + "/copy.txt", false))), "ok");
  EXPECT_EQ(text(*fs_, "copy.txt"), rendered);

  ASSERT_EQ(outcome(run(fs_->write_file(R + "/c.txt", bytes("resolved\n")))), "ok");
  // Read again through a new lookup (the file's entry went with its pin).
  EXPECT_EQ(text(*fs_, "c.txt"), "resolved\n");
  ASSERT_EQ(outcome(run(fs_->append_file(R + "/c.txt", bytes("more\n")))), "ok");
  EXPECT_EQ(text(*fs_, "c.txt"), "resolved\nmore\n");
  auto table = peer(fs_->ll()).vorn_data()->change_conflicts("acme", "site");
  EXPECT_TRUE(!table || !table->contains("c.txt"));
}

TEST_F(ConflictedFileTest, ANewChangeFromACleanBookmarkShowsNoOldConflict) {
  ASSERT_NO_FATAL_FAILURE(to_wip(*fs_));
  ASSERT_NE(text(*fs_, "c.txt"), "l1\nO\n");
  ASSERT_TRUE(
      run(fs_->ll()->new_change("acme", "site", sdk::Rev(sdk::Rev::Bookmark{"main"}), std::nullopt)).has_value());
  EXPECT_EQ(text(*fs_, "c.txt"), "l1\nO\n");
  auto table = peer(fs_->ll()).vorn_data()->change_conflicts("acme", "site");
  EXPECT_TRUE(!table || table->empty());
}

}  // namespace
}  // namespace vorn::core::testing
