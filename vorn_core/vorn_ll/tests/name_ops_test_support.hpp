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

#include "platform/base/tests/scratch_dir.hpp"
#include "sdk/client/tests/fake_service.hpp"
#include "vorn_core/vorn_ll/tests/vorn_ll_test_support.hpp"

namespace vorn::core::testing {

using platform::debug::display_text;

inline std::vector<std::uint8_t> bytes_of_text(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text_of_bytes(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// A committed or real tree entry: "file:<content>", "link:<target>".
using FlatTree = std::map<std::string, std::string>;

class NameOpsTest : public LlFixture {
 protected:
  void SetUp() override {
    auto svc = sdk::test::FakeService::shared();
    ASSERT_TRUE(svc.has_value()) << svc.error();
    svc_ = *svc;
  }

  DataServices services() override { return sdk_data_services(); }

  // Seeds "acme/site" with `files` (path -> content; "@link:" + target makes
  // a symlink) and "acme/web" with one file, then builds the layer.
  void start(const std::map<std::string, std::string>& files, AccessMode mode = AccessMode::ReadWrite) {
    nlohmann::json described = nlohmann::json::object();
    for (const auto& [path, content] : files) {
      if (content.starts_with("@link:"))
        described[path] = {{"symlink", content.substr(6)}};
      else
        described[path] = content;
    }
    svc_->fixture({{"repo", "acme/site"}, {"id", "r-site"}, {"files", described}});
    svc_->fixture({{"repo", "acme/web"}, {"id", "r-web"}, {"files", {{"w.txt", "w"}}}});
    VornFsConfig cfg = config({org_config("acme", "k")});
    cfg.api_base_url = "http://127.0.0.1:" + std::to_string(svc_->rest_port());
    cfg.vcs_url = svc_->grpc_endpoint();
    cfg.access_mode = mode;
    // No sweeps: a test uploads when it says so.
    cfg.wal.flush_idle = std::chrono::hours(1);
    cfg.wal.flush_max_age = std::chrono::hours(1);
    notifier_ = std::make_shared<RecordingNotifier>();
    auto built = create(std::move(cfg), notifier_);
    ASSERT_TRUE(built.has_value()) << display_text(built.error());
    ll_ = std::move(*built);
    notifier_->attach(ll_);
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
    return ll_->name_index().get(VornLL::NameKey(parent, name));
  }

  // Every file operation and snapshot the service received, in order:
  // "move_path a -> b", "delete_path a", "set_symlink l -> t",
  // "modify_file f", "create_file f", "snapshot".
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    for (const auto& e : svc_->log()) {
      if (e["method"] == "SnapshotChange") out.push_back("snapshot");
      if (e["method"] != "ApplyOps") continue;
      for (const auto& op : e["request"]["ops"]) {
        if (op.contains("move_path"))
          out.push_back("move_path " + op["move_path"]["from_path"].get<std::string>() + " -> " +
                        op["move_path"]["to_path"].get<std::string>());
        else if (op.contains("delete_path"))
          out.push_back("delete_path " + op["delete_path"]["path"].get<std::string>());
        else if (op.contains("set_symlink"))
          out.push_back("set_symlink " + op["set_symlink"]["path"].get<std::string>() + " -> " +
                        op["set_symlink"]["target"].get<std::string>());
        else if (op.contains("modify_file"))
          out.push_back("modify_file " + op["modify_file"]["path"].get<std::string>());
        else if (op.contains("create_file"))
          out.push_back("create_file " + op["create_file"]["path"].get<std::string>());
        else
          out.push_back("other " + op.dump());
      }
    }
    return out;
  }
  std::size_t log_size() { return svc_->log().size(); }

  // The head's committed tree of `repo`, flattened.
  FlatTree committed(const std::string& repo = "site") {
    FlatTree out;
    auto root = run_awaitable(ll_->vorn_data()->resolve_root_tree("acme", repo));
    EXPECT_TRUE(root.has_value());
    if (!root) return out;
    std::vector<std::pair<std::string, sdk::CommitId>> dirs{{"", *root}};
    while (!dirs.empty()) {
      auto [dir, tree] = dirs.back();
      dirs.pop_back();
      auto items = run_awaitable(ll_->vorn_data()->list_tree("acme", repo, tree));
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
        auto bytes = run_awaitable(ll_->vorn_data()->read_blob("acme", repo, blob->id, 0, 0));
        EXPECT_TRUE(bytes.has_value());
        out[path] = std::string(item.mode == 120000 ? "link:" : "file:") + (bytes ? text_of_bytes(*bytes) : "");
      }
    }
    return out;
  }

  // A directory on disk, flattened the same way (symlinks not followed).
  static FlatTree on_disk(const std::filesystem::path& root) {
    FlatTree out;
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = fs::relative(it->path(), root).string();
      if (it->is_symlink()) {
        out[path] = "link:" + fs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        std::ifstream in(it->path(), std::ios::binary);
        out[path] = "file:" + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      }
    }
    return out;
  }
  // Writes `files` (as `start` takes them) under `root`.
  static void write_disk(const std::filesystem::path& root, const std::map<std::string, std::string>& files) {
    namespace fs = std::filesystem;
    for (const auto& [path, content] : files) {
      fs::create_directories((root / path).parent_path());
      if (content.starts_with("@link:"))
        fs::create_symlink(content.substr(6), root / path);
      else
        std::ofstream(root / path, std::ios::binary) << content;
    }
  }

  // Whether git ignores `path` (as a file) under a repository whose root
  // .gitignore holds `rules`.
  static bool git_ignores(const std::string& rules, const std::string& path) {
    platform::testing::ScratchDir repo("vorn-check-ignore");
    const std::string dir = repo.path().string();
    EXPECT_EQ(std::system(("git init -q '" + dir + "'").c_str()), 0);
    std::ofstream(repo.path() / ".gitignore") << rules;
    const int status = std::system(("git -C '" + dir + "' check-ignore -q --no-index '" + path + "'").c_str());
    EXPECT_TRUE(WIFEXITED(status));
    return WEXITSTATUS(status) == 0;
  }

  void write(std::uint64_t ino, std::uint64_t offset, std::string_view data) {
    InodeRef pin = ll_->acquire_inode(ino);
    auto written = run_awaitable(ll_->write(pin, offset, bytes_of_text(data)));
    ASSERT_TRUE(written.has_value()) << display_text(written.error());
  }

  static constexpr std::uint64_t kOrg = 2;
  sdk::test::FakeService* svc_ = nullptr;
  std::vector<InodeRef> pins_;
};

}  // namespace vorn::core::testing
