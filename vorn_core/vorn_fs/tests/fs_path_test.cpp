/*
 * Tests the path text helpers: the strict and lexical normalizers, splitting off a parent, and
 * joining. Table cases compare each outcome as one text, with an error shown as "error: " and its
 * display text. The generated test checks both normalizers against `realpath -m -s`, which works
 * on the text alone. A copy of each path under a sentinel root then tells whether the strict form
 * must refuse it for climbing above the root.
 */
#include "vorn_core/vorn_fs/fs_path.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/base/tests/scratch_dir.hpp"
#include "platform/debug/display.hpp"

namespace vorn::core {
namespace {

using platform::debug::display_text;

// Renders names the way realpath prints them: no names gives "/", and {"a","b"} gives "/a/b".
std::string text_of(const PathNames& names) {
  std::string out = "/";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += "/";
    out += names[i];
  }
  return out;
}

// Folds success and failure into one string, so each table row compares a single field.
std::string outcome(const Result<PathNames, FsError>& r) {
  return r ? text_of(*r) : "error: " + display_text(r.error());
}

TEST(NormalizePath, TableOfCases) {
  struct Case {
    std::string path;
    std::string strict;
    std::string lexical;
  };
  // The lexical form stops ".." at the root ("/.." gives "/") and keeps ".git"; the strict form
  // refuses both. Both refuse relative, empty and badly encoded paths. ".git" is refused only when
  // it is still there after ".." is applied, so "/o/r/.git/.." gives "/o/r".
  const std::vector<Case> cases = {
      {"/", "/", "/"},
      {"", "error: invalid argument: path must be absolute, got ''",
       "error: invalid argument: path must be absolute, got ''"},
      {"a/b", "error: invalid argument: path must be absolute, got 'a/b'",
       "error: invalid argument: path must be absolute, got 'a/b'"},
      {"./a", "error: invalid argument: path must be absolute, got './a'",
       "error: invalid argument: path must be absolute, got './a'"},
      {"/..", "error: invalid argument: cannot navigate above root directory", "/"},
      {"/../x/./y//", "error: invalid argument: cannot navigate above root directory", "/x/y"},
      {"/org/repo/a/../b", "/org/repo/b", "/org/repo/b"},
      {"/org/repo//dir/./file/", "/org/repo/dir/file", "/org/repo/dir/file"},
      {"//org///repo/./dir/", "/org/repo/dir", "/org/repo/dir"},
      {"/a/..", "/", "/"},
      {"/a/../..", "error: invalid argument: cannot navigate above root directory", "/"},
      {"/.../..a/a..", "/.../..a/a..", "/.../..a/a.."},
      {"/ü/ ", "/ü/ ", "/ü/ "},
      {"/a/\xff/b", "error: invalid argument: invalid UTF-8 in path component",
       "error: invalid argument: invalid UTF-8 in path component"},
      // A bad piece fails where it is met, though a later ".." would remove it.
      {"/\xc3/..", "error: invalid argument: invalid UTF-8 in path component",
       "error: invalid argument: invalid UTF-8 in path component"},
      // A ".git" name left in the path, in any letter case; texts alone may name it.
      {"/o/r/.git/config", "error: invalid path /o/r/.git/config: '.git' is a reserved name", "/o/r/.git/config"},
      {"/o/r/a/.GiT", "error: invalid path /o/r/a/.GiT: '.git' is a reserved name", "/o/r/a/.GiT"},
      {"/o//.GIT/", "error: invalid path /o//.GIT/: '.git' is a reserved name", "/o/.GIT"},
      {"/o/r/.git/..", "/o/r", "/o/r"},
      {"/o/r/.gitx/x.git/git/.git~/..git", "/o/r/.gitx/x.git/git/.git~/..git", "/o/r/.gitx/x.git/git/.git~/..git"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(normalize_path(c.path)), c.strict);
    EXPECT_EQ(outcome(normalize_path_lexical(c.path)), c.lexical);
  }
}

TEST(NormalizePath, NamesAreSlicesOfTheInput) {
  const std::string path = "/acme//site/x";
  auto names = normalize_path(path);
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 3u);
  // In "/acme//site/x" the name "site" starts at offset 7, so the names point into `path`, and
  // `path` must outlive them.
  EXPECT_EQ((*names)[1].data(), path.data() + 7);
}

// Runs `realpath -m -s` over `paths` (one argument each) and returns its lines.
std::vector<std::string> realpath_lexical(const std::vector<std::string>& paths) {
  platform::testing::ScratchDir dir("vorn-fs-path-test");
  EXPECT_FALSE(dir.path().empty());
  // One path per line in a file, because the generated paths contain spaces and empty pieces that
  // a shell command line would split or drop.
  const std::string list = (dir.path() / "paths").string();
  {
    std::ofstream out(list, std::ios::binary);
    for (const std::string& p : paths) out << p << '\n';
  }
  // -d '\n' makes each line exactly one argument; -a reads the list from the file instead of
  // stdin; "--" ends option parsing before the paths.
  const std::string command = "xargs -d '\\n' -a '" + list + "' realpath -m -s --";
  std::vector<std::string> lines;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return lines;
  std::string line;
  int ch;
  while ((ch = std::fgetc(pipe)) != EOF) {
    if (ch == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(ch));
    }
  }
  // pclose gives the command's exit status, so any failure of xargs or realpath fails the test.
  EXPECT_EQ(::pclose(pipe), 0);
  return lines;
}

TEST(NormalizePath, AgreesWithLexicalRealpathOverGeneratedPaths) {
  // Pieces chosen to meet every rule: names, ".", "..", empty pieces
  // (repeated slashes), dotted names, spaces and multi-byte text.
  const std::vector<std::string> pieces = {"a", "b", "c d", "..", ".", "", "...", ".x", "é", "x..", "-"};
  // A fixed seed makes the same 3000 paths on every run.
  std::mt19937 rng(20261213);
  std::vector<std::string> paths;
  for (int i = 0; i < 3000; ++i) {
    std::string p;
    const int n = static_cast<int>(rng() % 9);
    for (int k = 0; k < n; ++k) p += "/" + pieces[rng() % pieces.size()];
    // n runs from 0 to 8. An empty path becomes "/", and one path in four gets a trailing slash,
    // so every path is absolute.
    if (p.empty() || rng() % 4 == 0) p += "/";
    paths.push_back(p);
  }
  // A sentinel root that generated names never contain: a path that climbs
  // above its root consumes it, and nothing brings it back.
  const std::string sentinel = "/@root@";
  std::vector<std::string> queries = paths;
  // The plain paths come first and the sentinel copies after, in the same order, so
  // expected[paths.size() + i] belongs to paths[i].
  for (const std::string& p : paths) queries.push_back(sentinel + p);
  const std::vector<std::string> expected = realpath_lexical(queries);
  ASSERT_EQ(expected.size(), queries.size());

  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    auto lexical = normalize_path_lexical(paths[i]);
    ASSERT_TRUE(lexical.has_value()) << display_text(lexical.error());
    EXPECT_EQ(text_of(*lexical), expected[i]);

    const std::string& anchored = expected[paths.size() + i];
    // For example, "/.." anchored is "/@root@/..", which realpath gives as "/". That no longer
    // starts with the sentinel, so the strict form must fail.
    const bool stays_below_root = anchored == sentinel || anchored.starts_with(sentinel + "/");
    auto strict = normalize_path(paths[i]);
    if (stays_below_root) {
      ASSERT_TRUE(strict.has_value()) << display_text(strict.error());
      EXPECT_EQ(text_of(*strict), expected[i]);
    } else {
      ASSERT_FALSE(strict.has_value()) << text_of(*strict);
      EXPECT_EQ(display_text(strict.error()), "invalid argument: cannot navigate above root directory");
    }
  }
}

TEST(SplitParent, TableOfCases) {
  struct Case {
    std::string path;
    std::string parent;  // or the error's text
    std::string name;
  };
  // The parent is the caller's prefix with trailing slashes cut, not normalized ("/a/./b" keeps
  // "/a/."). A final "." is dropped before the name is taken. Relative input is accepted ("a"
  // gives the parent ""). Only the name is checked for ".git".
  const std::vector<Case> cases = {
      {"/a/b", "/a", "b"},
      {"/a/b/", "/a", "b"},
      {"/a//b//", "/a", "b"},
      {"/b", "/", "b"},
      {"//b", "/", "b"},
      {"/a/b/.", "/a", "b"},
      {"/a/./b", "/a/.", "b"},
      {"a", "", "a"},
      {"x/y", "x", "y"},
      {"/", "invalid argument: path has no parent directory", ""},
      {"//.", "invalid argument: path has no parent directory", ""},
      {"", "invalid argument: path has no parent directory", ""},
      {"/a/..", "invalid argument: path has no file name component", ""},
      {".", "invalid argument: path has no file name component", ""},
      {"/a/\xfe", "invalid argument: invalid UTF-8 in path component", ""},
      {"/a/.Git", "invalid path /a/.Git: '.git' is a reserved name", ""},
      {"/a/.git/", "invalid path /a/.git/: '.git' is a reserved name", ""},
      {"/.git/a", "/.git", "a"},  // the parent is resolved later, which refuses it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto split = split_parent(c.path);
    // An empty name marks an error row, where `parent` holds the expected error text.
    if (c.name.empty()) {
      ASSERT_FALSE(split.has_value());
      EXPECT_EQ(display_text(split.error()), c.parent);
    } else {
      ASSERT_TRUE(split.has_value()) << display_text(split.error());
      EXPECT_EQ(split->parent, c.parent);
      EXPECT_EQ(split->name, c.name);
    }
  }
}

TEST(JoinPath, TableOfCases) {
  struct Case {
    std::string a, b, joined;
  };
  // An absolute second part replaces the first, an empty one leaves a trailing slash, and a slash
  // already ending the first part is not doubled.
  const std::vector<Case> cases = {
      {"/o/r", "t", "/o/r/t"}, {"/o/r/", "t", "/o/r/t"}, {"/o/r", "/abs", "/abs"},
      {"/o/r", "", "/o/r/"},   {"/", "x/y", "/x/y"},     {"/o/r/t", "y/z", "/o/r/t/y/z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(join_path(c.a, c.b), c.joined);
  }
  EXPECT_EQ(root_path(), "/");
}

}  // namespace
}  // namespace vorn::core
