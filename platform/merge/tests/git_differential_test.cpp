// Compares three-way merges with `git merge-file` over seeded random edits.
// Lines are unique (every base line and every inserted line differs from
// all others and nothing moves), so the alignment of each side with the base
// is the same for any longest-common-subsequence diff and the outputs must
// agree byte for byte: clean merges with `git merge-file -p`, conflicts with
// `git merge-file -p --diff3 --marker-size=N` rewritten into our markers.
#include "platform/merge/merge.hpp"
#include "platform/base/tests/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::platform::merge {
namespace {

namespace fs = std::filesystem;
using ::vorn::platform::testing::ScratchDir;

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a shell script in the scratch directory with git's user and system
// configuration out of the way; returns its exit code.
int run_script(const fs::path& scratch, const std::string& script) {
  const std::string home = (scratch / "home").string();
  const std::string cmd = "cd '" + scratch.string() + "' && env -i PATH=\"$PATH\" HOME='" + home +
                          "' XDG_CONFIG_HOME='" + home + "' GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null sh " +
                          script;
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t nl = s.find('\n', start);
    const std::size_t end = nl == std::string::npos ? s.size() : nl + 1;
    out.push_back(s.substr(start, end - start));
    start = end;
  }
  return out;
}

// Rewrites git's diff3 conflict blocks (labels s1, b1, s2) into our markers.
std::string to_our_markers(const std::string& git, std::size_t n) {
  const std::string lt(n, '<'), bar(n, '|'), eq(n, '='), gt(n, '>'), plus(n, '+'), minus(n, '-');
  const auto lines = lines_of(git);
  std::size_t total = 0;
  for (const auto& l : lines) total += l == lt + " s1\n" ? 1 : 0;
  std::string out;
  std::size_t k = 0;
  for (const auto& l : lines) {
    if (l == lt + " s1\n") {
      ++k;
      out += lt + " conflict " + std::to_string(k) + " of " + std::to_string(total) + "\n" + plus + " side #1\n";
    } else if (l == bar + " b1\n") {
      out += minus + " base #1\n";
    } else if (l == eq + "\n") {
      out += plus + " side #2\n";
    } else if (l == gt + " s2\n") {
      out += gt + " conflict " + std::to_string(k) + " of " + std::to_string(total) + " ends\n";
    } else {
      out += l;
    }
  }
  return out;
}

struct Edit {
  std::string base, side1, side2;
};

// A base of unique lines and two sides that keep, delete, replace and insert
// lines at random, each side with lines of its own.
Edit random_edit(std::mt19937& rng, std::size_t serial, bool marker_line) {
  std::uniform_int_distribution<int> len(0, 12), pick(0, 99);
  const int n = len(rng);
  std::vector<std::string> base;
  for (int i = 0; i < n; ++i) base.push_back("b" + std::to_string(serial) + "." + std::to_string(i) + "\n");
  if (marker_line) base.insert(base.begin() + (n / 2), "=======\n");  // kept by both sides below
  auto side = [&](char tag) {
    std::string out;
    int fresh = 0;
    auto new_line = [&] { return std::string(1, tag) + std::to_string(fresh++) + "\n"; };
    for (const auto& line : base) {
      const int r = line == "=======\n" ? 99 : pick(rng);
      if (r < 8) out += new_line();  // insert before
      if (r < 8 || r >= 30) {
        out += line;  // keep
      } else if (r < 18) {
        // delete
      } else {
        out += new_line();  // replace
        if (r < 22) out += new_line();
      }
    }
    if (pick(rng) < 10) out += new_line();  // append
    return out;
  };
  Edit e;
  for (const auto& l : base) e.base += l;
  e.side1 = side('x');
  e.side2 = side('y');
  return e;
}

TEST(GitDifferential, ThreeWayMergesAgreeWithGitMergeFile) {
  ScratchDir scratch("vorn-merge-git");
  ASSERT_FALSE(scratch.path().empty());
  fs::create_directories(scratch.path() / "home");
  constexpr std::size_t kCases = 250;
  std::mt19937 rng(20261213);
  std::vector<Edit> edits;
  std::vector<std::size_t> sizes;
  // One git run answers every case: each case's directory gets both outputs
  // and their exit codes.
  std::string script;
  for (std::size_t serial = 0; serial < kCases; ++serial) {
    edits.push_back(random_edit(rng, serial, serial % 5 == 4));
    const Edit& e = edits.back();
    const std::string dir = "c" + std::to_string(serial);
    scratch.write(dir + "/s1", e.side1);
    scratch.write(dir + "/b1", e.base);
    scratch.write(dir + "/s2", e.side2);
    const std::vector<std::string_view> all = {e.side1, e.side2, e.base};
    sizes.push_back(marker_length(all));
    script += "cd " + dir + "; git merge-file -p s1 b1 s2 > plain.out; echo $? > plain.rc; "
              "git merge-file -p --diff3 --marker-size=" + std::to_string(sizes.back()) +
              " -L s1 -L b1 -L s2 s1 b1 s2 > diff3.out; echo $? > diff3.rc; cd ..\n";
  }
  scratch.write("run.sh", script);
  ASSERT_EQ(run_script(scratch.path(), "run.sh"), 0);

  std::size_t clean = 0, conflicted = 0;
  for (std::size_t serial = 0; serial < kCases; ++serial) {
    const Edit& e = edits[serial];
    SCOPED_TRACE("case " + std::to_string(serial) + "\nbase:\n" + e.base + "side1:\n" + e.side1 + "side2:\n" + e.side2);
    const fs::path dir = scratch.path() / ("c" + std::to_string(serial));
    const std::vector<std::string_view> adds = {e.side1, e.side2}, removes = {e.base};
    auto ours = merge(adds, removes);
    ASSERT_TRUE(ours.has_value());
    const int rc_clean = std::stoi(read_file(dir / "plain.rc"));
    ASSERT_GE(rc_clean, 0);
    ASSERT_LT(rc_clean, 127);
    if (rc_clean == 0) {
      ++clean;
      EXPECT_EQ(ours->conflicts, 0u);
      EXPECT_EQ(ours->text, read_file(dir / "plain.out"));
      continue;
    }
    ++conflicted;
    EXPECT_EQ(static_cast<std::size_t>(std::stoi(read_file(dir / "diff3.rc"))), ours->conflicts);
    EXPECT_EQ(ours->text, to_our_markers(read_file(dir / "diff3.out"), sizes[serial]));
  }
  // The seed gives both kinds in fair numbers, and markers of length 11.
  EXPECT_GT(clean, 40u);
  EXPECT_GT(conflicted, 40u);
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), 11u), sizes.end());
}

}  // namespace
}  // namespace vorn::platform::merge
