// Test support for rename, unlink and symlink creation: a fixture over the
// fake service (production doors: REST lookup, the single-player backend over
// gRPC) with repositories "acme/site" and "acme/web", inodes reached by real
// lookups, the writes that reached the service as short texts in log order,
// and the head's committed tree as a flat map.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vorn_core/vorn_ll/tests/ll_service_support.hpp"
#include "vorn_core/vorn_ll/tests/name_ops_texts.hpp"

namespace vorn::core::testing {

using platform::debug::display_text;

class NameOpsTest : public LlServiceFixture {
 protected:
  // Seeds "acme/site" with `files` (path -> content; "@link:" + target makes
  // a symlink) and "acme/web" with one file, then builds the layer.
  void start(const std::map<std::string, std::string>& files, AccessMode mode = AccessMode::ReadWrite) {
    svc_->fixture({{"repo", "acme/site"}, {"id", "r-site"}, {"files", fixture_files(files)}});
    svc_->fixture({{"repo", "acme/web"}, {"id", "r-web"}, {"files", {{"w.txt", "w"}}}});
    // No sweeps: a test uploads when it says so.
    build_over_service({}, mode, [](VornFsConfig& cfg) {
      cfg.wal.flush_idle = std::chrono::hours(1);
      cfg.wal.flush_max_age = std::chrono::hours(1);
    });
  }

  // The number of `path` in `repo` ("" is the repository root), looked up
  // name by name; the fixture keeps a pin of every inode on the way.
  std::uint64_t at(const std::string& path, const std::string& repo = "site") {
    auto found = lookup_path(path, repo);
    EXPECT_TRUE(found.has_value()) << path << ": " << display_text(found.error());
    return found ? *found : 0;
  }
  Result<std::uint64_t, LlError> lookup_path(const std::string& path, const std::string& repo = "site") {
    auto root = run_awaitable(ll_->lookup(kOrg, repo));
    if (!root) return Err(root.error());
    std::uint64_t current = root->first.addr();
    pins_.push_back(std::move(root->first));
    std::string_view rest = path;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string name(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      auto child = run_awaitable(ll_->lookup(current, name));
      if (!child) return Err(child.error());
      current = child->first.addr();
      pins_.push_back(std::move(child->first));
    }
    return current;
  }
  // The number bound to (parent, name), if any.
  std::optional<std::uint64_t> bound(std::uint64_t parent, const std::string& name) {
    return peer(ll_).table().bound_addr(parent, name);
  }

  // Every file operation and snapshot the service received (service_writes).
  std::vector<std::string> writes() { return service_writes(svc_->log()); }

  // The head's committed tree of `repo`, flattened.
  FlatTree committed(const std::string& repo = "site") {
    FlatTree out;
    auto root = run_awaitable(peer(ll_).vorn_data()->resolve_root_tree("acme", repo));
    EXPECT_TRUE(root.has_value());
    if (!root) return out;
    std::vector<std::pair<std::string, sdk::CommitId>> dirs{{"", *root}};
    while (!dirs.empty()) {
      auto [dir, tree] = dirs.back();
      dirs.pop_back();
      auto items = run_awaitable(peer(ll_).vorn_data()->list_tree("acme", repo, tree));
      EXPECT_TRUE(items.has_value());
      if (!items) continue;
      for (const TreeItem& item : *items) {
        const std::string path = dir.empty() ? item.name : dir + "/" + item.name;
        if (const auto* sub = item.target.get_if<TreeItemTarget::Tree>()) {
          dirs.emplace_back(path, sub->id);
          continue;
        }
        const auto* blob = item.target.get_if<TreeItemTarget::Blob>();
        if (blob == nullptr) continue;
        auto bytes = run_awaitable(peer(ll_).vorn_data()->read_blob("acme", repo, blob->id, 0, 0));
        EXPECT_TRUE(bytes.has_value());
        out[path] = std::string(item.mode == 120000 ? "link:" : "file:") + (bytes ? text_of_bytes(*bytes) : "");
      }
    }
    return out;
  }

  void write(std::uint64_t ino, std::uint64_t offset, std::string_view data) {
    InodeRef pin = ll_->acquire_inode(ino);
    auto written = run_awaitable(peer(ll_).content().write(pin, offset, bytes_of_text(data)));
    ASSERT_TRUE(written.has_value()) << display_text(written.error());
  }

  static constexpr std::uint64_t kOrg = 2;
  std::vector<InodeRef> pins_;
};

}  // namespace vorn::core::testing
