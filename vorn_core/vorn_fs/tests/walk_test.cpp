// Resolution against the fake service: normalisation on the way in, the pin
// map on the way down, link expansion checked against realpath(3) on the
// same tree built in a real directory, the expansion limit and the errors.
#include "vorn_core/vorn_fs/vorn_fs.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vorn_core/vorn_fs/tests/vorn_fs_test_support.hpp"

namespace vorn::core::testing {
namespace {

namespace fs = std::filesystem;
using platform::debug::display_text;

constexpr std::string_view kRepo = "/acme/site";

// One node of a tree built both in the fake repository and on disk. A link
// target starting with "/" is relative to the repository root (the disk
// copy gets the directory's path in front).
struct Node {
  std::string path;
  std::string content;  // file content, or link target
  bool link = false;
};

std::vector<Node> link_tree() {
  std::vector<Node> nodes = {
      {"top.txt", "T\n"},
      {"d1/f.txt", "F1\n"},
      {"d1/sub/g.txt", "G\n"},
      {"d2/h.txt", "H\n"},
      {"l_d1", "d1", true},
      {"l_abs", "/d2", true},
      {"l_abs_file", "/d1/sub/g.txt", true},
      {"d1/up", "../d2", true},
      {"d1/sub/l_top", "../../top.txt", true},
      {"d1/sub/l_l", "../../l_d1/sub", true},
      {"d2/back", "/l_d1/", true},
      {"l_f", "d1/f.txt", true},
      {"dangling", "nope/x", true},
      {"self", "self", true},
      {"ping", "pong", true},
      {"pong", "ping", true},
  };
  // c0 -> d1, c(k) -> c(k-1): resolving c(k) takes k + 1 expansions.
  nodes.push_back({"c0", "d1", true});
  for (int k = 1; k <= 31; ++k) nodes.push_back({"c" + std::to_string(k), "c" + std::to_string(k - 1), true});
  return nodes;
}

nlohmann::json fixture_files(const std::vector<Node>& nodes) {
  nlohmann::json files = nlohmann::json::object();
  for (const Node& n : nodes) {
    if (!n.link) {
      files[n.path] = n.content;
    } else {
      files[n.path] = {{"symlink", n.content.starts_with("/") ? std::string(kRepo) + n.content : n.content}};
    }
  }
  return files;
}

void build_on_disk(const fs::path& root, const std::vector<Node>& nodes) {
  for (const Node& n : nodes) {
    fs::create_directories((root / n.path).parent_path());
    if (n.link) {
      fs::create_symlink(n.content.starts_with("/") ? root.string() + n.content : n.content, root / n.path);
    } else {
      std::ofstream(root / n.path) << n.content;
    }
  }
}

class WalkTest : public FsFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start(fixture_files(link_tree())));
  }

  Result<Walked, FsError> walk(const std::string& path, bool follow = true) {
    return run_awaitable(fs_->walk(path, follow));
  }
  std::string walked(const std::string& path, bool follow = true) {
    auto w = walk(path, follow);
    return w ? w->path : "error: " + display_text(w.error());
  }
  std::uint64_t number_of(const std::string& path) {
    auto w = walk(path, false);
    EXPECT_TRUE(w.has_value()) << path;
    return w ? w->pin.addr() : 0;
  }
};

TEST_F(WalkTest, PathsAreNormalisedByTheirText) {
  struct Case {
    std::string path;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"/", "/"},
      {"//acme///site/./d1/", "/acme/site/d1"},
      {"/acme/site//d1/./sub/g.txt/", "/acme/site/d1/sub/g.txt"},
      // "nope" is never looked up: ".." removes it first.
      {"/acme/site/nope/../top.txt", "/acme/site/top.txt"},
      {"/acme/site/./d1/../top.txt", "/acme/site/top.txt"},
      {"", "error: invalid argument: path must be absolute, got ''"},
      {"acme/site", "error: invalid argument: path must be absolute, got 'acme/site'"},
      {"/..", "error: invalid argument: cannot navigate above root directory"},
      {"/acme/site/missing", "error: path not found: /acme/site/missing"},
      // Only a missing name is PathNotFound; an unknown repository is the
      // inode layer's own error.
      {"/acme/nosuchrepo/x", "error: repo 'acme/nosuchrepo' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(walked(c.path), c.outcome);
  }
  auto root = walk("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->pin.addr(), kRootIno);
  EXPECT_EQ(root->attr.itype, InodeType::Directory);
}

TEST_F(WalkTest, DirectoriesWalkedThroughStayPinnedAndTheCallerOwnsTheLeaf) {
  auto w = walk("/acme/site/d1/sub/g.txt");
  ASSERT_TRUE(w.has_value()) << display_text(w.error());
  const std::uint64_t g = w->pin.addr();
  const std::uint64_t site = number_of("/acme/site");
  const std::uint64_t d1 = number_of("/acme/site/d1");
  const std::uint64_t sub = number_of("/acme/site/d1/sub");
  for (std::uint64_t dir : {kRootIno, std::uint64_t{2}, site, d1, sub}) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(fs_->pins().contains(dir));
  }
  EXPECT_EQ(fs_->pins().size(), 5u);
  EXPECT_FALSE(fs_->pins().contains(g));
  EXPECT_EQ(refcount(g), 1u);  // the caller's pin only
  w->pin.reset();
  EXPECT_FALSE(peer(fs_->ll()).table().entry(g).has_value());  // evicted with its last pin
}

TEST_F(WalkTest, ALookupUnderAFileIsNotADirectoryAndKeepsNoPinOfTheFile) {
  auto w = walk("/acme/site/top.txt/x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(display_text(w.error()), "path is not a directory: /acme/site/top.txt");
  auto top = walk("/acme/site/top.txt");
  ASSERT_TRUE(top.has_value());
  EXPECT_FALSE(fs_->pins().contains(top->pin.addr()));
  EXPECT_EQ(refcount(top->pin.addr()), 1u);  // this walk's pin only
}

TEST_F(WalkTest, LinksAreExpandedPassByPass) {
  struct Case {
    std::string path;
    bool follow;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"/acme/site/l_d1/sub/g.txt", true, "/acme/site/d1/sub/g.txt"},
      {"/acme/site/l_abs/h.txt", true, "/acme/site/d2/h.txt"},
      {"/acme/site/d1/up/h.txt", true, "/acme/site/d2/h.txt"},  // "../d2" against the link's directory
      {"/acme/site/d1/sub/l_top", true, "/acme/site/top.txt"},
      {"/acme/site/d1/sub/l_top", false, "/acme/site/d1/sub/l_top"},  // a final link is kept
      {"/acme/site/l_d1/sub/l_top", false, "/acme/site/d1/sub/l_top"},  // links before it are not
      {"/acme/site/d2/back/f.txt", true, "/acme/site/d1/f.txt"},  // an absolute target ending in "/"
      // A missing name after an expansion names the rewritten path (a final
      // link's target joined with the empty rest, hence the "/").
      {"/acme/site/dangling", true, "error: path not found: /acme/site/nope/x"},
      {"/acme/site/l_d1/missing", true, "error: path not found: /acme/site/d1/missing"},
      {"/acme/site/c30", true, "/acme/site/d1"},  // 31 expansions
      {"/acme/site/c31", true, "error: symlink loop resolving /acme/site/c31"},
      {"/acme/site/c31", false, "/acme/site/c31"},
      {"/acme/site/c30/sub", true, "/acme/site/d1/sub"},
      {"/acme/site/c30/sub/l_top", true, "error: symlink loop resolving /acme/site/c30/sub/l_top"},
      {"/acme/site/self", true, "error: symlink loop resolving /acme/site/self"},
      {"/acme/site/ping/x", true, "error: symlink loop resolving /acme/site/ping/x"},
      {"/acme/site//./self", false, "/acme/site/self"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.follow ? " (follow)" : ""));
    EXPECT_EQ(walked(c.path, c.follow), c.outcome);
  }
  auto link = walk("/acme/site/l_f", false);
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->attr.itype, InodeType::Symlink);
  auto file = walk("/acme/site/l_f", true);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->attr.itype, InodeType::File);
  EXPECT_EQ(file->attr.size, 3u);
}

// realpath(3) of `path` below `root`, as the walk would report it: the text
// below the root after kRepo, "not found", "loop" or "not a directory".
std::string posix_outcome(const fs::path& root, const std::string& rel) {
  const std::string full = root.string() + rel;
  char out[PATH_MAX];
  errno = 0;
  if (::realpath(full.c_str(), out) == nullptr) {
    switch (errno) {
      case ENOENT: return "not found";
      case ELOOP: return "loop";
      case ENOTDIR: return "not a directory";
      default: return "errno " + std::to_string(errno);
    }
  }
  const std::string resolved(out);
  const std::string base = fs::canonical(root).string();
  if (resolved == base) return std::string(kRepo);
  EXPECT_TRUE(resolved.starts_with(base + "/")) << resolved;
  return std::string(kRepo) + resolved.substr(base.size());
}

std::string our_outcome(const Result<Walked, FsError>& w) {
  if (w) return w->path;
  if (w.error().holds<FsError::PathNotFound>()) return "not found";
  if (w.error().holds<FsError::SymlinkLoop>()) return "loop";
  if (w.error().holds<FsError::NotDirectory>()) return "not a directory";  // a lookup under a file
  return "error: " + display_text(w.error());
}

TEST_F(WalkTest, ExpansionAgreesWithRealpathOnTheSameTree) {
  platform::testing::ScratchDir disk("vorn-fs-links");
  ASSERT_FALSE(disk.path().empty());
  build_on_disk(disk.path(), link_tree());

  // Names to draw from: everything in the tree, links whose chains stay
  // well below the limit, and a few names that exist nowhere. No ".." in
  // the paths themselves: after a link it means the link's directory to the
  // system, but the parent of the link's own name here. No trailing "/" or
  // "." either: after a file name the system refuses them, here they are
  // dropped by the text.
  const std::vector<std::string> names = {"top.txt", "d1",    "d2",    "sub",  "f.txt", "g.txt", "h.txt",
                                          "l_d1",    "l_abs", "l_abs_file",    "up",   "l_top", "l_l",
                                          "back",    "l_f",   "dangling",      "self", "c0",    "c3",
                                          "c9",      "nope",  "x"};
  std::mt19937 rng(1213);
  std::vector<std::string> queries = {"", "/d1/sub/l_l/g.txt", "/d2/back/up/back/sub", "/l_d1/up/back/sub/l_top",
                                      "/c9/up/back/up/h.txt", "/l_abs_file/x", "/l_f/x"};
  for (int i = 0; i < 400; ++i) {
    std::string q;
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int k = 0; k < n; ++k) q += "/" + names[rng() % names.size()];
    queries.push_back(q);
  }
  std::set<std::string> kinds;
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    const std::string expected = posix_outcome(disk.path(), q);
    kinds.insert(expected.starts_with("/") ? "resolved" : expected);
    EXPECT_EQ(our_outcome(walk(std::string(kRepo) + q)), expected);
  }
  // The draw met every kind of outcome.
  EXPECT_EQ(kinds, (std::set<std::string>{"resolved", "not found", "loop", "not a directory"}));
}

TEST_F(WalkTest, ResolveParentSplitsOffTheLastName) {
  auto parent = run_awaitable(fs_->resolve_parent("/acme/site/l_d1/new.txt/"));
  ASSERT_TRUE(parent.has_value()) << display_text(parent.error());
  EXPECT_EQ(parent->name, "new.txt");
  EXPECT_EQ(parent->pin.addr(), number_of("/acme/site/d1"));  // the link before it is followed

  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/", "invalid argument: path has no parent directory"},
      {"", "invalid argument: path has no parent directory"},
      {"/acme/..", "invalid argument: path has no file name component"},
      {"name", "invalid argument: path must be absolute, got ''"},
      {"rel/name", "invalid argument: path must be absolute, got 'rel'"},
      {"/acme/site/nope/new.txt", "path not found: /acme/site/nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = run_awaitable(fs_->resolve_parent(c.path));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_text(r.error()), c.error);
  }
}

}  // namespace
}  // namespace vorn::core::testing
