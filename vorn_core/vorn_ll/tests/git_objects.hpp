// Test helper: object IDs as git computes them (`git hash-object`, `git
// mktree` in a scratch bare repository), for comparing what the inode layer
// records after a flush with an independent implementation.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/tests/scratch_dir.hpp"

namespace vorn::core::testing {

class GitObjects {
 public:
  struct File {
    std::string content;
    std::string mode = "100644";  // "100644", "100755", "120000"
  };

  GitObjects() { EXPECT_EQ(git("init -q --bare " + quote(repo()), nullptr), 0); }

  // The blob ID of `content`.
  std::string blob(const std::string& content) {
    const auto file = scratch_.path() / "blob.in";
    write(file, content);
    std::string out;
    EXPECT_EQ(git("--git-dir=" + quote(repo()) + " hash-object -w " + quote(file), &out), 0);
    return trim(out);
  }

  // The IDs of every directory ("" for the root) of a tree holding `files`
  // (repository-relative paths), and of every file, by path.
  std::map<std::string, std::string> ids(const std::map<std::string, File>& files) {
    std::map<std::string, std::string> out;
    std::map<std::string, std::map<std::string, std::string>> lines;  // dir -> name -> mktree line
    for (const auto& [path, f] : files) {
      out[path] = blob(f.content);
      const auto slash = path.rfind('/');
      const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      lines[dir][name] = f.mode + " blob " + out[path] + "\t" + name + "\n";
      for (std::string d = dir; !d.empty();) {
        const auto s = d.rfind('/');
        const std::string parent = s == std::string::npos ? "" : d.substr(0, s);
        lines[parent][s == std::string::npos ? d : d.substr(s + 1)];  // placeholder, filled below
        d = parent;
      }
    }
    // Deepest directories first, so each parent sees its children's IDs.
    std::vector<std::string> dirs;
    for (const auto& [d, _] : lines) dirs.push_back(d);
    std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
      return std::count(a.begin(), a.end(), '/') + !a.empty() > std::count(b.begin(), b.end(), '/') + !b.empty();
    });
    for (const std::string& d : dirs) {
      std::string input;
      for (auto& [name, line] : lines[d]) {
        if (line.empty()) line = "040000 tree " + out[d.empty() ? name : d + "/" + name] + "\t" + name + "\n";
        input += line;
      }
      const auto file = scratch_.path() / "tree.in";
      write(file, input);
      std::string id;
      EXPECT_EQ(git("--git-dir=" + quote(repo()) + " mktree < " + quote(file), &id), 0);
      out[d] = trim(id);
    }
    return out;
  }

 private:
  std::filesystem::path repo() const { return scratch_.path() / "repo.git"; }
  static std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }
  static void write(const std::filesystem::path& p, const std::string& content) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  // Runs git without user or system configuration; stdout into `out`.
  int git(const std::string& args, std::string* out) {
    const auto captured = scratch_.path() / "git.out";
    const std::string cmd = "env -i PATH=\"$PATH\" HOME=" + quote(scratch_.path()) +
                            " GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git " + args + " > " + quote(captured);
    const int rc = std::system(cmd.c_str());
    if (out != nullptr) {
      std::ifstream f(captured, std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      *out = ss.str();
    }
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  platform::testing::ScratchDir scratch_{"vorn-git-objects"};
};

}  // namespace vorn::core::testing
