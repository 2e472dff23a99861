// Test support for name changes, shared by the inode-layer and path-layer
// tests: the writes the fake service received as short texts, trees
// flattened to (path -> "file:<content>" | "link:<target>") maps, a real
// directory written from and read into such maps, and git's ignore verdict.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/tests/scratch_dir.hpp"

namespace vorn::core::testing {

inline std::vector<std::uint8_t> bytes_of_text(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text_of_bytes(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// A tree entry: "file:<content>", "link:<target>"; directories are implied.
using FlatTree = std::map<std::string, std::string>;

// Every file operation and snapshot in a fake-service log, in order:
// "move_path a -> b", "delete_path a", "set_symlink l -> t", "modify_file f",
// "create_file f", "snapshot".
inline std::vector<std::string> service_writes(const nlohmann::json& log) {
  std::vector<std::string> out;
  for (const auto& e : log) {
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

// A directory on disk, flattened (symlinks not followed).
inline FlatTree on_disk(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  FlatTree out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[path] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      out[path] = "file:" + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

// Writes `files` under `root` (path -> content; "@link:" + target makes a
// symlink).
inline void write_disk(const std::filesystem::path& root, const std::map<std::string, std::string>& files) {
  namespace fs = std::filesystem;
  for (const auto& [path, content] : files) {
    fs::create_directories((root / path).parent_path());
    if (content.starts_with("@link:"))
      fs::create_symlink(content.substr(6), root / path);
    else
      std::ofstream(root / path, std::ios::binary) << content;
  }
}

// The fake service's fixture description of `files` (as write_disk takes them).
inline nlohmann::json fixture_files(const std::map<std::string, std::string>& files) {
  nlohmann::json described = nlohmann::json::object();
  for (const auto& [path, content] : files) {
    if (content.starts_with("@link:"))
      described[path] = {{"symlink", content.substr(6)}};
    else
      described[path] = content;
  }
  return described;
}

// Whether git ignores `path` (as a file) under a repository whose root
// .gitignore holds `rules`.
inline bool git_ignores(const std::string& rules, const std::string& path) {
  platform::testing::ScratchDir repo("vorn-check-ignore");
  const std::string dir = repo.path().string();
  EXPECT_EQ(std::system(("git init -q '" + dir + "'").c_str()), 0);
  std::ofstream(repo.path() / ".gitignore") << rules;
  const int status = std::system(("git -C '" + dir + "' check-ignore -q --no-index '" + path + "'").c_str());
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status) == 0;
}

}  // namespace vorn::core::testing
