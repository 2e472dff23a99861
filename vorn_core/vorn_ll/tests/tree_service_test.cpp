// Lookup, listing, attributes, symlinks and reads against the fake service,
// compared with what git itself reports for the same tree (`git ls-tree -l`).
// The fake service hashes objects as git does, so the two agree on every
// object id; a submodule entry and a symlink whose target is not UTF-8 (which
// the fake's fixtures cannot make) reach the client through a planned reply
// for the root listing, built from git's own listing of the tree.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "sdk/client/tests/fake_service.hpp"
#include "sdk/client/tests/vcs_test_support.hpp"
#include "vorn_core/vorn_ll/tests/ll_service_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::debug_text;
using platform::debug::display_text;
using sdk::test::base64;

constexpr std::uint64_t kAcme = 2;
// The target of the symlink "weird": not UTF-8.
const std::string kWeirdTarget("t\xff\xfe/\x80", 5);
constexpr std::string_view kSubmoduleCommit = "0123456789abcdef0123456789abcdef01234567";

// Runs `command` with sh in `dir`; its standard output, or none when it fails.
std::optional<std::string> shell(const std::filesystem::path& dir, const std::string& command) {
  const std::string full = "cd '" + dir.string() + "' && " + command;
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One line of `git ls-tree -l -z`.
struct GitEntry {
  std::uint32_t mode = 0;
  std::string type;  // blob, tree, commit
  std::string oid;
  std::optional<std::uint64_t> size;  // none for trees and commits ("-")
  std::string name;
};

std::vector<GitEntry> parse_ls_tree(const std::string& out) {
  std::vector<GitEntry> entries;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\0', at);
    const std::string record = out.substr(at, end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    const std::size_t tab = record.find('\t');
    std::istringstream fields(record.substr(0, tab));
    GitEntry e;
    std::string size;
    fields >> e.mode >> e.type >> e.oid >> size;
    if (size != "-") e.size = std::stoull(size);
    e.name = record.substr(tab + 1);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string oid_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

sdk::CommitId commit_id(const std::string& hex) {
  sdk::CommitId::Bytes b{};
  const std::string raw = oid_bytes(hex);
  std::copy(raw.begin(), raw.end(), b.begin());
  return sdk::CommitId(b);
}

// What the inode layer must report for a git entry.
struct Expected {
  InodeType itype;
  std::uint64_t size;
  std::uint16_t perm;
  friend bool operator==(const Expected&, const Expected&) = default;
};
std::ostream& operator<<(std::ostream& os, const Expected& e) {
  return os << "{itype " << static_cast<int>(e.itype) << ", size " << e.size << ", perm " << std::oct << e.perm
            << std::dec << "}";
}

Expected expected_of(const GitEntry& g) {
  static const std::map<std::uint32_t, std::uint16_t> perms{
      {120000, 0777}, {160000, 0755}, {100644, 0644}, {100755, 0755}, {40000, 0755}};
  InodeType itype = InodeType::File;
  if (g.type == "tree") itype = InodeType::Directory;
  if (g.mode == 120000) itype = InodeType::Symlink;
  return Expected{itype, g.size.value_or(0), perms.at(g.mode)};
}

class TreeServiceTest : public LlServiceFixture {
 protected:
  void SetUp() override {
    LlServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    svc_->fixture({{"repo", "acme/site"},
                   {"id", "r-site"},
                   {"files",
                    {{".gitignore", "build/\n*.log\n"},
                     {"a.txt", "hello\n"},
                     {"debug.log", "log line\n"},
                     {"run.sh", {{"text", "#!/bin/sh\necho hi\n"}, {"executable", true}}},
                     {"link", {{"symlink", "a.txt"}}},
                     {"docs/b.md", "# b\n"},
                     {"docs/deep/c.txt", "see\n"},
                     {"docs/deep/empty.txt", ""}}}});
    build_git_repo();
  }

  // The same tree in a real repository, plus the submodule and the odd link.
  void build_git_repo() {
    const std::filesystem::path repo = tmp_.path() / "git";
    std::filesystem::create_directories(repo / "docs" / "deep");
    const auto write = [&](const std::string& rel, const std::string& content) {
      std::ofstream(repo / rel, std::ios::binary) << content;
    };
    write(".gitignore", "build/\n*.log\n");
    write("a.txt", "hello\n");
    write("debug.log", "log line\n");
    write("run.sh", "#!/bin/sh\necho hi\n");
    std::filesystem::permissions(repo / "run.sh", std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::create_symlink("a.txt", repo / "link");
    write("docs/b.md", "# b\n");
    write("docs/deep/c.txt", "see\n");
    write("docs/deep/empty.txt", "");
    write("weird-target", kWeirdTarget);
    ASSERT_TRUE(shell(repo, "git init -q . && git add -f -A . ':!weird-target'"));
    auto weird = shell(repo, "git hash-object -w weird-target");
    ASSERT_TRUE(weird);
    ASSERT_TRUE(shell(repo, "git update-index --add --cacheinfo 120000," + trimmed(*weird) + ",weird"));
    ASSERT_TRUE(shell(repo, "git update-index --add --cacheinfo 160000," + std::string(kSubmoduleCommit) + ",sub"));
    auto tree = shell(repo, "git write-tree");
    ASSERT_TRUE(tree);
    git_dir_ = repo;
    root_tree_ = trimmed(*tree);
  }
  std::vector<GitEntry> ls_tree(const std::string& path) {
    const std::string spec = path.empty() ? root_tree_ : root_tree_ + ":" + path;
    auto out = shell(git_dir_, "git ls-tree -l -z " + spec);
    EXPECT_TRUE(out);
    return out ? parse_ls_tree(*out) : std::vector<GitEntry>{};
  }

  // The root listing as the service would send it for git's tree, with
  // `extra` names (of a copy of "a.txt") after git's entries.
  void plan_root_listing(std::vector<std::string> extra = {}) {
    nlohmann::json entries = nlohmann::json::array();
    for (const GitEntry& g : ls_tree("")) {
      int kind = 1;
      if (g.type == "tree") kind = 2;
      if (g.type == "commit") kind = 3;
      if (g.mode == 120000) kind = 4;
      nlohmann::json e{{"name", g.name}, {"mode", g.mode}, {"kind", kind},
                       {"target_oid", {{"value", base64(oid_bytes(g.oid))}}}};
      if (g.size) e["size_bytes"] = std::to_string(*g.size);
      if (g.name == "a.txt")
        for (const std::string& name : extra) {
          nlohmann::json copy = e;
          copy["name"] = name;
          entries.push_back(std::move(copy));
        }
      entries.push_back(std::move(e));
    }
    svc_->plan({{"method", "ListTree"}, {"response", {{"entries", entries}}}});
  }

  void build_against_service(std::vector<RepoConfig> repos = {}) {
    // The planned listing must meet the lookup's request.
    build_over_service(std::move(repos), AccessMode::ReadWrite,
                       [](VornFsConfig& cfg) { cfg.prefetch_enabled = false; });
  }

  std::pair<InodeRef, InodeAttr> must_lookup(std::uint64_t parent, std::string name) {
    auto r = run_awaitable(ll_->lookup(parent, name));
    EXPECT_TRUE(r.has_value()) << name << ": " << display_text(r.error());
    if (!r) return {};
    return std::move(*r);
  }

  std::filesystem::path git_dir_;
  std::string root_tree_;
};

TEST_F(TreeServiceTest, ListingsAndLookupsReportWhatGitReportsForTheTree) {
  auto capture = platform::trace::install_test_capture();
  capture->clear();
  build_against_service();
  // Names no path could reach are skipped (with a warning each).
  plan_root_listing({"..", ".", "x/y", std::string("n\0ul", 4)});
  auto [root, root_attr] = must_lookup(kAcme, "site");
  ASSERT_TRUE(root.counted());
  // Local nodes: a new one is listed after the tree, one named like a tree
  // entry is not listed again.
  auto local_root = peer(ll_).places().ensure_ephemeral_parents("acme", "site", "");
  ASSERT_TRUE(local_root.has_value());
  for (const char* name : {"notes.txt", "a.txt"}) {
    const std::string content = "local";
    auto node = peer(ll_).ephemeral().new_file(Bytes(content.begin(), content.end()), 0600);
    ASSERT_TRUE(node.has_value());
    ASSERT_TRUE((*local_root)->insert_child(name, *node).has_value());
  }

  // Directory by directory: the listing as a set equals git's, and a lookup
  // of each name agrees with the listing.
  std::map<std::string, std::uint64_t> dirs{{"", root.addr()}};
  std::vector<InodeRef> held;
  for (const std::string& path : {std::string(""), std::string("docs"), std::string("docs/deep")}) {
    SCOPED_TRACE("directory '" + path + "'");
    const std::uint64_t dir = dirs.at(path);
    auto listing = run_awaitable(ll_->readdir(dir));
    ASSERT_TRUE(listing.has_value()) << display_text(listing.error());
    std::map<std::string, Expected> want;
    for (const GitEntry& g : ls_tree(path)) want.emplace(g.name, expected_of(g));
    if (path.empty()) want.emplace("notes.txt", Expected{InodeType::File, 5, 0600});
    std::map<std::string, Expected> got;
    for (const DirEntry& e : listing->entries) {
      EXPECT_TRUE(got.emplace(e.name, Expected{e.attr.itype, e.attr.size, e.attr.perm}).second) << "twice: " << e.name;
      auto [pin, attr] = must_lookup(dir, e.name);
      EXPECT_EQ(attr, e.attr) << e.name;
      if (attr.itype == InodeType::Directory) dirs[path.empty() ? e.name : path + "/" + e.name] = pin.addr();
      held.push_back(std::move(pin));
    }
    EXPECT_EQ(got, want);
  }
  std::size_t warnings = 0;
  for (const auto& e : capture->events_for(kLlTarget))
    if (e.level == platform::trace::Level::Warn) ++warnings;
  EXPECT_EQ(warnings, 4u);

  // Object ids: the fake service's are git's.
  for (const GitEntry& g : ls_tree("docs/deep")) {
    auto [pin, attr] = must_lookup(dirs.at("docs/deep"), g.name);
    std::optional<InodeEntry> e = peer(ll_).table().entry(pin.addr());
    ASSERT_TRUE(e.has_value());
    const auto* stored = e->backing.get_if<InodeBacking::Stored>();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(debug_text(stored->object), debug_text(StoredObject(StoredObject::Blob{commit_id(g.oid)})));
  }
}

TEST_F(TreeServiceTest, SymlinkTargetsAndFileBytesAreGitsBytes) {
  build_against_service();
  plan_root_listing();
  auto [root, root_attr] = must_lookup(kAcme, "site");
  // The first lookup in the root lists it and loads its ".gitignore"; the
  // odd link's blob (which the fake does not hold) is planned after that.
  auto [a, a_attr] = must_lookup(root.addr(), "a.txt");
  svc_->plan({{"method", "GetBlob"}, {"chunks", {{{"data", base64(kWeirdTarget)}, {"eof", true}}}}});

  auto [weird, weird_attr] = must_lookup(root.addr(), "weird");
  auto target = run_awaitable(ll_->readlink(weird));
  ASSERT_TRUE(target.has_value()) << display_text(target.error());
  EXPECT_EQ(std::string(target->begin(), target->end()), kWeirdTarget);

  auto [link, link_attr] = must_lookup(root.addr(), "link");
  auto link_target = run_awaitable(ll_->readlink(link));
  ASSERT_TRUE(link_target.has_value()) << display_text(link_target.error());
  EXPECT_EQ(std::string(link_target->begin(), link_target->end()),
            *shell(git_dir_, "git cat-file blob " + root_tree_ + ":link"));

  auto [run, run_attr] = must_lookup(root.addr(), "run.sh");
  auto bytes = run_awaitable(ll_->read(run, 0, 4096));
  ASSERT_TRUE(bytes.has_value()) << display_text(bytes.error());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *shell(git_dir_, "git cat-file blob " + root_tree_ + ":run.sh"));
  auto tail = run_awaitable(ll_->read(run, 10, 4));
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(std::string(tail->begin(), tail->end()), std::string("#!/bin/sh\necho hi\n").substr(10, 4));

  // The ignore rules of the root apply: "debug.log" is ignored, "a.txt" not.
  auto [log, log_attr] = must_lookup(root.addr(), "debug.log");
  EXPECT_NE(peer(ll_).table().entry(log.addr())->backing.get_if<InodeBacking::Ignored>(), nullptr);
  EXPECT_NE(peer(ll_).table().entry(a.addr())->backing.get_if<InodeBacking::Stored>(), nullptr);
}

TEST_F(TreeServiceTest, AConfiguredChangeIsMountedInsteadOfTheDefaultBookmark) {
  auto info = svc_->fixture({{"repo", "acme/other"},
                             {"id", "r-other"},
                             {"files", {{"main.txt", "on main\n"}}},
                             {"changes", {{"wip", {{"files", {{"wip.txt", "in progress\n"}}}}}}}});
  const std::string wip = info["changes"]["wip"]["reverseHex"];
  auto change = sdk::ChangeId::from_str(wip);
  ASSERT_TRUE(change.has_value());
  build_against_service({RepoConfig{"other", sdk::Rev(sdk::Rev::Change{*change})}});
  auto [other, other_attr] = must_lookup(kAcme, "other");
  EXPECT_TRUE(run_awaitable(ll_->lookup(other.addr(), "wip.txt")).has_value()) << "the change's tree";

  auto [site, site_attr] = must_lookup(kAcme, "site");  // no revision: its default bookmark
  auto listing = run_awaitable(ll_->readdir(kAcme));
  ASSERT_TRUE(listing.has_value()) << display_text(listing.error());
  std::set<std::string> names;
  for (const DirEntry& e : listing->entries) names.insert(e.name);
  EXPECT_EQ(names, (std::set<std::string>{"other", "site"}));
  auto missing = run_awaitable(ll_->lookup(site.addr(), "wip.txt"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(display_text(missing.error()), fmt::format("'wip.txt' not found in inode {}", site.addr()));
}

}  // namespace
}  // namespace vorn::core::testing
