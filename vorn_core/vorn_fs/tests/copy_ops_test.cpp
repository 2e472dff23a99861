// Path-layer copies against the fake service: the order of a tree copy
// (checked against cp -r on a real directory holding the same tree), file
// copies, and copies refused before anything is copied.
#include "vorn_core/vorn_fs/vorn_fs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "vorn_core/vorn_fs/tests/fs_names_test_support.hpp"

namespace vorn::core::testing {
namespace {

const std::map<std::string, std::string> kTree = {
    {"s/a", "a"},        {"s/b", "b"},        {"s/dl", "@link:nowhere"}, {"s/l", "@link:a"},
    {"s/x/c", "c"},      {"s/y/e", "e"},      {"sl", "@link:s"},         {"f", "F"},
    {"fl", "@link:f"},   {"t2/keep", "k"},
};

class CopyOpsTest : public FsNamesTest {
 protected:
  void SetUp() override { write_disk(disk_.path(), kTree); }
  int cp_on_disk(const std::string& from, const std::string& to) {
    const std::string cmd = "cp -r '" + (disk_.path() / from).string() + "' '" + (disk_.path() / to).string() + "'";
    return std::system(cmd.c_str());
  }

  platform::testing::ScratchDir disk_{"vorn-fs-copy"};
};

TEST_F(CopyOpsTest, TreeCopyFillsEachDirectoryThenItsSubdirectoriesLastListedFirstAsCpDoes) {
  start(kTree);
  const std::size_t before = writes().size();
  ASSERT_EQ(outcome(run(fs_->cp("/acme/site/s", "/acme/site/t", true))), "ok");
  ASSERT_EQ(cp_on_disk("s", "t"), 0);
  // Files and links of a directory in listing order, then y before x; links
  // keep their target text, a dangling one too.
  const Strings all = writes();
  Strings copied;
  for (auto it = all.begin() + static_cast<std::ptrdiff_t>(before); it != all.end(); ++it)
    if (*it != "snapshot") copied.push_back(*it);
  EXPECT_EQ(copied, (Strings{"create_file t/a", "create_file t/b", "set_symlink t/dl -> nowhere",
                             "set_symlink t/l -> a", "create_file t/y/e", "create_file t/x/c"}));
  EXPECT_EQ(tree(), on_disk(disk_.path()));
}

TEST_F(CopyOpsTest, AnEmptyDirectoryCopiesAsItsDestinationDirectoryAlone) {
  start(kTree);
  ASSERT_EQ(outcome(run(fs_->mkdir("/acme/site/e", false))), "ok");
  ASSERT_EQ(outcome(run(fs_->cp("/acme/site/e", "/acme/site/e2", true))), "ok");
  auto listed = run(fs_->readdir("/acme/site/e2"));
  ASSERT_TRUE(listed.has_value()) << outcome(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(writes(), Strings{});
}

TEST_F(CopyOpsTest, FileCopiesReadTheWholeSourceThenRewriteTheDestination) {
  start(kTree);
  struct Case {
    std::string from, to;
    bool recursive;
  };
  const Case cases[] = {
      {"f", "new/deeper/g", false},  // missing directories are made
      {"fl", "h", false},            // a link is copied as what it names
      {"s/a", "f", true},            // an existing file is replaced; recursive changes nothing
  };
  FlatTree want = on_disk(disk_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    ASSERT_EQ(outcome(run(fs_->cp("/acme/site/" + c.from, "/acme/site/" + c.to, c.recursive))), "ok");
    const std::string source = want.at(c.from == "fl" ? "f" : c.from);
    want[c.to] = source;
    EXPECT_EQ(tree(), want);
  }
}

TEST_F(CopyOpsTest, RefusedCopiesCopyNothing) {
  start(kTree);
  struct Case {
    std::string from, to;
    bool recursive;
    std::string want;
  };
  const Case cases[] = {
      {"/acme/site/s", "/acme/site/u", false, "error: path is a directory: /acme/site/s"},
      {"/acme/site/sl", "/acme/site/u", false, "error: path is a directory: /acme/site/sl"},
      {"/acme/site/s", "/acme/site/t2", true, "error: path already exists: /acme/site/t2"},
      {"/acme/site/s", "/acme/site/s", true, "error: path already exists: /acme/site/s"},
      {"/acme/site/s", "/acme/site/s/x/in", true, "error: invalid argument: cannot copy a directory into itself"},
      {"/acme/site/sl", "/acme/site/s/in", true, "error: invalid argument: cannot copy a directory into itself"},
      {"/acme/site/s/", "/acme/site/sl/in", true, "error: invalid argument: cannot copy a directory into itself"},
      {"/acme/site/s", "/acme/site/missing/u", true, "error: path not found: /acme/site/missing"},
      {"/acme/site/f", "/acme/site/s/x", false, "error: path is a directory: /acme/site/s/x"},
      {"/acme/site/nope", "/acme/site/u", true, "error: path not found: /acme/site/nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(outcome(run(fs_->cp(c.from, c.to, c.recursive))), c.want);
  }
  EXPECT_EQ(file_ops(), Strings{});
  EXPECT_EQ(tree(), on_disk(disk_.path()));
}

// Read whole before it is rewritten: the file keeps its content and bits.
TEST_F(CopyOpsTest, AFileCopiedOntoItselfIsRewrittenAsItWas) {
  start(kTree);
  for (const auto& [from, to] : {std::pair{"/acme/site/f", "/acme/site/f"}, std::pair{"/acme/site/fl", "/acme/site/f"},
                                 std::pair{"/acme/site/f", "/acme//site/./fl"}}) {
    SCOPED_TRACE(std::string(from) + " -> " + to);
    EXPECT_EQ(outcome(run(fs_->cp(from, to, false))), "ok");
    EXPECT_EQ(tree(), on_disk(disk_.path()));
  }
}

// As Node's fs.cp: the copy gets the source's mode, new or replacing a file,
// here and at the service.
TEST_F(CopyOpsTest, ACopiedFileKeepsItsSourcesExecuteBits) {
  start(kTree);
  const auto perm = [&](VornFs& fs, const std::string& rel) -> int {
    auto st = run(fs.stat("/acme/site/" + rel));
    return st ? st->perm : -1;
  };
  {
    auto f = run(fs_->resolve("/acme/site/f"));
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(run(fs_->ll()->setattr(f->pin, std::nullopt, 0755, std::nullopt, std::nullopt)).has_value());
  }
  struct Case {
    std::string from, to;
    int want;
  };
  const Case cases[] = {
      {"f", "new/g", 0755},  // a new file
      {"f", "s/a", 0755},    // over a plain one
      {"fl", "h", 0755},     // through a link
      {"s/b", "s/a", 0644},  // a plain one over an executable one
      {"s/a", "s/b", 0644},  // alike: the bits stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    ASSERT_EQ(outcome(run(fs_->cp("/acme/site/" + c.from, "/acme/site/" + c.to, false))), "ok");
    EXPECT_EQ(perm(*fs_, c.to), c.want);
  }
  auto head = run(fs_->ll()->current_change("acme", "site"));
  ASSERT_TRUE(head.has_value());
  auto fresh = create(config());
  ASSERT_TRUE(fresh.has_value());
  ASSERT_TRUE(
      run((*fresh)->ll()->edit_change("acme", "site", sdk::Rev(sdk::Rev::Change{head->first}), false)).has_value());
  for (const std::string rel : {"new/g", "s/a", "h", "s/b", "f"}) {
    EXPECT_EQ(perm(**fresh, rel), perm(*fs_, rel)) << rel;
  }
}

}  // namespace
}  // namespace vorn::core::testing
