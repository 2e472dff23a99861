// Test support for the lookup, attribute, listing and read operations: a
// fixture with one repository "site" of organisation "acme" on a fake
// backend that also answers live sizes and contents (as a multiplayer
// backend would) and records the revisions it was asked to resolve.
//
// The tree of "site" (root tree 0x10 at commit 1):
//   .gitignore  "build/\n*.log\n"    debug.log  "xy" (ignored)
//   a.txt "abc"   run.sh "#!sh\n" (100755)   link -> "a.tx" (120000)
//   sub (160000)  odd "zz" (100664)   docs/ (tree 0x11) with b.md "# b\n"
//   and entries no path could name: "x/y", "n\0ul", "..", ".", "".
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/trace/capture_layer.hpp"
#include "vorn_core/vorn_ll/tests/vorn_ll_test_support.hpp"

namespace vorn::core::testing {

using platform::debug::debug_text;
using platform::debug::display_text;

inline constexpr std::uint64_t kAcme = 2;
inline const sdk::CommitId kRootTree = oid(0x10);
inline const sdk::CommitId kDocsTree = oid(0x11);

inline bool starts_with(std::string_view text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The bytes of a success, or "error: " and the error's text.
inline std::string outcome(const Result<Bytes, LlError>& r) {
  if (!r) return "error: " + display_text(r.error());
  return std::string(r->begin(), r->end());
}
inline std::string outcome(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A fake backend with live content for some paths (what a multiplayer
// document holds) and a log of the revisions it resolved.
class LiveBackend : public FakeBackend {
 public:
  std::map<std::string, std::uint64_t> live_sizes;
  std::map<std::string, Bytes> live_contents;

  Op<std::optional<std::uint64_t>> file_size(std::string path) override {
    count_call("file_size");
    auto it = live_sizes.find(path);
    if (it == live_sizes.end()) co_return std::optional<std::uint64_t>{};
    co_return std::optional<std::uint64_t>(it->second);
  }
  Op<std::optional<Bytes>> read_range(std::string path, std::uint64_t offset, std::uint64_t length) override {
    count_call("read_range");
    auto it = live_contents.find(path);
    if (it == live_contents.end()) co_return std::optional<Bytes>{};
    const Bytes& all = it->second;
    const std::uint64_t start = std::min<std::uint64_t>(offset, all.size());
    const std::uint64_t end = length == 0 ? all.size() : std::min<std::uint64_t>(start + length, all.size());
    co_return std::optional<Bytes>(Bytes(all.begin() + start, all.begin() + end));
  }
};

class TreeFixture : public LlFixture {
 protected:
  TreeFixture() {
    capture_ = platform::trace::install_test_capture();
    capture_->clear();
    site_ = add_live_repo("site", cid(1), oid(1));
    site_->commit_trees[oid(1)] = kRootTree;
    const auto blob = [](std::uint8_t n) { return TreeItemTarget(TreeItemTarget::Blob{oid(n)}); };
    const auto file = [&](std::string name, std::uint8_t n, std::string content, std::uint32_t mode,
                          TreeItemKind kind = TreeItemKind::File) {
      site_->blobs[oid(n)] = bytes_of(content);
      return TreeItem{std::move(name), blob(n), content.size(), mode, kind};
    };
    site_->trees[kRootTree] = {
        file(".gitignore", 0x25, "build/\n*.log\n", 100644),
        file("a.txt", 0x20, "abc", 100644),
        file("debug.log", 0x26, "xy", 100644),
        TreeItem{"docs", TreeItemTarget(TreeItemTarget::Tree{kDocsTree}), 0, 40000, TreeItemKind::Directory},
        file("link", 0x22, "a.tx", 120000, TreeItemKind::Symlink),
        file("odd", 0x24, "zz", 100664),
        file("run.sh", 0x21, "#!sh\n", 100755),
        TreeItem{"sub", blob(0x23), 0, 160000, TreeItemKind::File},
        file("x/y", 0x27, "bad", 100644),
        file(std::string("n\0ul", 4), 0x27, "bad", 100644),
        file("..", 0x27, "bad", 100644),
        file(".", 0x27, "bad", 100644),
        file("", 0x27, "bad", 100644),
    };
    site_->trees[kDocsTree] = {file("b.md", 0x30, "# b\n", 100644)};
    listing_ = {RepoEntry{"site", "main"}, RepoEntry{"web", "trunk"}};
  }

  // A repository on a LiveBackend; every revision resolves to (change,
  // commit) and is recorded.
  std::shared_ptr<LiveBackend> add_live_repo(const std::string& name, sdk::ChangeId change, sdk::CommitId commit) {
    auto backend = std::make_shared<LiveBackend>();
    backend->revs = [this, name, change, commit](const sdk::Rev& rev) {
      std::lock_guard lock(revs_mu_);
      revs_[name].push_back(debug_text(rev));
      return std::make_optional(std::make_pair(change, commit));
    };
    repos_[name] = backend;
    return backend;
  }
  std::shared_ptr<LiveBackend> add_repo(const std::string& name, sdk::ChangeId change, sdk::CommitId commit) {
    auto backend = add_live_repo(name, change, commit);
    backend->commit_trees[commit] = kRootTree;
    backend->trees = site_->trees;
    backend->blobs = site_->blobs;
    return backend;
  }
  std::vector<std::string> revs_of(const std::string& repo) {
    std::lock_guard lock(revs_mu_);
    return revs_[repo];
  }

  Result<std::pair<InodeRef, InodeAttr>, LlError> lookup(std::uint64_t parent, std::string name) {
    return run_awaitable(ll_->lookup(parent, std::move(name)));
  }
  // A lookup that must succeed.
  std::pair<InodeRef, InodeAttr> must_lookup(std::uint64_t parent, std::string name) {
    auto r = lookup(parent, name);
    EXPECT_TRUE(r.has_value()) << name << ": " << display_text(r.error());
    if (!r) return {};
    return std::move(*r);
  }

  // A local file in the repository's ephemeral tree under `dir`.
  EphemeralNodeRef add_local_file(const std::string& dir, const std::string& name, std::string_view content,
                                  std::uint16_t mode) {
    auto parent = peer(ll_).places().ensure_ephemeral_parents("acme", "site", dir);
    EXPECT_TRUE(parent.has_value());
    auto node = peer(ll_).ephemeral().new_file(bytes_of(content), mode);
    EXPECT_TRUE(node.has_value());
    EXPECT_TRUE((*parent)->insert_child(name, *node).has_value());
    return *node;
  }

  std::vector<platform::trace::CapturedEvent> events_at(platform::trace::Level level) const {
    std::vector<platform::trace::CapturedEvent> out;
    for (auto& e : capture_->events_for(kLlTarget))
      if (e.level == level) out.push_back(e);
    return out;
  }

  std::shared_ptr<platform::trace::CaptureLayer> capture_;
  std::shared_ptr<LiveBackend> site_;
  std::mutex revs_mu_;
  std::map<std::string, std::vector<std::string>> revs_;
};

}  // namespace vorn::core::testing
