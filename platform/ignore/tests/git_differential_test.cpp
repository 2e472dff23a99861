// Compares the matcher with `git check-ignore --no-index` over a table of
// rule sets and paths. Each rule set becomes the .gitignore of its own
// directory of one scratch repository, so a single git run answers for every
// rule set and path.
//
// Known divergence, by design: git never re-includes anything below an
// ignored directory, while `Matcher::matched` takes the path's own verdict
// first and then its parents' (deepest first), so a whitelist rule for a path
// below an ignored directory wins here. The test checks git's answers
// exactly against the matcher's own per-path verdicts combined the way git
// combines them, and the matcher's `matched` against git wherever this
// divergence does not apply.
#include "platform/ignore/matcher.hpp"
#include "platform/base/tests/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::platform::ignore {
namespace {

namespace fs = std::filesystem;

struct TreePath {
  std::string path;
  bool is_dir;
};

const std::vector<std::vector<std::string>>& rule_sets() {
  static const std::vector<std::vector<std::string>> sets = {
      {"*.o"}, {"a.o"}, {"*.ob?"}, {"*"}, {"**"}, {"/**"}, {"*/"}, {"?"}, {"??"},
      {"[abc].txt"}, {"[a-c]*"}, {"[!a-c]x"}, {"[^a-c]x"}, {"[]]x"}, {"[a-]x"}, {"[z-a]x"},
      {"[[:digit:]]x"}, {"[[:upper:]]"}, {"[[:punct:]]*"}, {"[[:x]"}, {"[\\]]x"}, {"[abc"}, {"[[:nope:]]"},
      {"core"}, {"core.[0-9]*"}, {"core/"}, {"*~"}, {".*.sw[a-p]"}, {"*.swp"},
      {"\\#*#"}, {".\\#*"}, {"#x"}, {"\\#x"}, {"\\!x"}, {"\\*"}, {"a\\?"}, {"abc\\"},
      {"foo"}, {"foo   "}, {"foo\\ "}, {" foo"}, {"foo/"}, {"/foo"}, {"a/foo"}, {"**/foo"}, {"**/a/foo"},
      {"a/**/b"}, {"a/**"}, {"a/**/"}, {"a**b"}, {"a*/b"}, {"a/*/b"}, {"a/*"}, {"a/x/**/foo"}, {"a/**/**/b"},
      {"build/"}, {"/build/"}, {"build"}, {"build/*"}, {"build/**"}, {"x/build/"}, {"build/keep/"},
      {".idea/shelf/"}, {".idea/workspace.xml"}, {"src/core"}, {"/top"}, {"sub/top"}, {"deep/er/"},
      {"*.TXT"}, {"A.TXT"}, {"!x"}, {"!"}, {"/"}, {"a\\/b"}, {"a[/]b"}, {"out/other/"},
      {"*.log", "!keep.log"}, {"!keep.log", "*.log"}, {"*", "!*.o"}, {"*", "!*/"}, {"*", "!*/", "!*.o"},
      {"build/", "!build/keep/"}, {"build/", "!build/keep/f"}, {"build/*", "!build/keep/"},
      {"out/", "!out/keep"}, {"a/", "!a/b"}, {"*.o", "!x/*.o"}, {"!a.o", "*.o"},
      {"core", "!core/"}, {"deep/", "!deep/er/"}, {"deep/**", "!deep/er/"}, {"foo", "!/foo"},
  };
  return sets;
}

const std::vector<TreePath>& tree_paths() {
  static const std::vector<TreePath> paths = {
      {"a.o", false}, {"a.obj", false}, {"b.txt", false}, {"d.txt", false}, {"a.txt", false}, {"A.TXT", false},
      {"]x", false}, {"-x", false}, {"mx", false}, {"7x", false}, {"Q", false}, {"#x", false}, {"#draft#", false},
      {".#lock", false}, {"!x", false}, {"*", false}, {"a?", false}, {"ab", false}, {"abc", false}, {"ac", false},
      {"axxb", false}, {"foo", false}, {"foo ", false}, {" foo", false}, {"keep.log", false}, {"other.log", false},
      {"core", false}, {"core.123", false}, {"core.x", false}, {"x.swp", false}, {".x.swp", false},
      {".x.swz", false}, {"notes.txt~", false}, {"top", false}, {":", false},
      {"build", true}, {"build/out.o", false}, {"build/keep", true}, {"build/keep/f", false},
      {"a", true}, {"a/b", false}, {"a/c", false}, {"a/foo", false}, {"a/xb", false}, {"a/x", true},
      {"a/x/y", true}, {"a/x/y/b", false}, {"a/x/y/foo", false}, {"a/x/foo", false},
      {"x", true}, {"x/a.o", false}, {"x/build", true}, {"x/build/z", false}, {"x/a", true}, {"x/a/b", false},
      {"x/a/foo", false}, {"src", true}, {"src/core", true}, {"src/core/main.c", false},
      {".idea", true}, {".idea/shelf", true}, {".idea/shelf/p.patch", false}, {".idea/workspace.xml", false},
      {"deep", true}, {"deep/er", true}, {"deep/er/a.o", false}, {"deep/er/foo", false},
      {"out", true}, {"out/keep", false}, {"out/other", true}, {"out/other/f", false},
      {"sub", true}, {"sub/top", false}, {"foodir", true}, {"foodir/foo", true}, {"foodir/foo/z", false},
  };
  return paths;
}

using ::vorn::platform::testing::ScratchDir;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream f(p, std::ios::binary);
  f << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs git with a configuration of its own: no user or system files.
int run_git(const fs::path& scratch, const std::string& args) {
  const std::string home = (scratch / "home").string();
  const std::string cmd = "env -i PATH=\"$PATH\" HOME=" + shell_quote(home) + " XDG_CONFIG_HOME=" +
                          shell_quote(home) + " GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git " + args;
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// git's verdict per "dir/path" from its -z -v -n output: four NUL-terminated
// fields per path (source, line, pattern, path); an empty source is no match.
std::map<std::string, Verdict> parse_git_output(const std::string& out) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\0') {
      fields.push_back(out.substr(start, i - start));
      start = i + 1;
    }
  }
  std::map<std::string, Verdict> verdicts;
  for (std::size_t i = 0; i + 3 < fields.size(); i += 4) {
    const std::string& pattern = fields[i + 2];
    Verdict v = Verdict::None;
    if (!fields[i].empty()) v = pattern.starts_with("!") ? Verdict::Whitelist : Verdict::Ignore;
    verdicts[fields[i + 3]] = v;
  }
  return verdicts;
}

std::shared_ptr<const Matcher> compile_set(const std::vector<std::string>& rules, const std::string& root) {
  MatcherBuilder b(root);
  for (const auto& r : rules) (void)b.add_line(r);  // a malformed rule matches nothing in git either
  auto m = b.build();
  return m ? *m : nullptr;
}

TEST(GitDifferential, MatcherAgreesWithGitCheckIgnore) {
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const fs::path repo = scratch.path() / "repo";
  fs::create_directories(scratch.path() / "home");
  fs::create_directories(scratch.path() / "tmpl");
  ASSERT_EQ(run_git(scratch.path(), "init -q --template=" + shell_quote((scratch.path() / "tmpl").string()) + " " +
                                        shell_quote(repo.string())),
            0);

  std::string input;
  for (std::size_t s = 0; s < rule_sets().size(); ++s) {
    const fs::path dir = repo / ("s" + std::to_string(s));
    fs::create_directories(dir);
    std::string text;
    for (const auto& r : rule_sets()[s]) text += r + "\n";
    write_file(dir / ".gitignore", text);
    for (const auto& p : tree_paths()) {
      if (p.is_dir) {
        fs::create_directories(dir / p.path);
      } else {
        write_file(dir / p.path, "");
      }
      input += "s" + std::to_string(s) + "/" + p.path + '\0';
    }
  }
  write_file(scratch.path() / "in", input);
  const int rc = run_git(scratch.path(), "-C " + shell_quote(repo.string()) +
                                             " check-ignore --no-index -v -n -z --stdin < " +
                                             shell_quote((scratch.path() / "in").string()) + " > " +
                                             shell_quote((scratch.path() / "out").string()));
  ASSERT_TRUE(rc == 0 || rc == 1) << "git check-ignore exit code " << rc;
  const auto git = parse_git_output(read_file(scratch.path() / "out"));
  ASSERT_EQ(git.size(), rule_sets().size() * tree_paths().size());

  std::size_t divergent = 0;
  for (std::size_t s = 0; s < rule_sets().size(); ++s) {
    const std::string set_dir = "s" + std::to_string(s);
    const std::string root = "/vorn/" + set_dir + "/";
    auto m = compile_set(rule_sets()[s], root);
    ASSERT_NE(m, nullptr);
    for (const auto& p : tree_paths()) {
      std::string rules;
      for (const auto& r : rule_sets()[s]) rules += "[" + r + "] ";
      SCOPED_TRACE(rules + "path \"" + p.path + "\"");
      const auto it = git.find(set_dir + "/" + p.path);
      ASSERT_NE(it, git.end());
      const Verdict from_git = it->second;

      // git's combination of per-path verdicts: the first ancestor ignored
      // as a directory, from the top down, settles it; else the path's own.
      bool ancestor_ignored = false;
      for (std::size_t slash = p.path.find('/'); slash != std::string::npos; slash = p.path.find('/', slash + 1)) {
        if (m->matched_path(root + p.path.substr(0, slash), true) == Verdict::Ignore) {
          ancestor_ignored = true;
          break;
        }
      }
      const Verdict own = m->matched_path(root + p.path, p.is_dir);
      EXPECT_EQ(verdict_name(ancestor_ignored ? Verdict::Ignore : own), verdict_name(from_git));

      const bool ours_ignored = m->matched(root + p.path, p.is_dir) == Verdict::Ignore;
      if (ancestor_ignored && !ours_ignored) {
        ++divergent;  // the documented divergence: re-included below an ignored directory
        continue;
      }
      EXPECT_EQ(ours_ignored, from_git == Verdict::Ignore);
    }
  }
  // The table does exercise the divergence, so the check above means something.
  EXPECT_GT(divergent, 0u);
}

}  // namespace
}  // namespace vorn::platform::ignore
