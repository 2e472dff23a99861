/*
 * Tests the ignore-rule matcher with tables of rules, paths and expected verdicts. build turns
 * rule lines into a Matcher rooted at "/vorn/", and run_cases builds a fresh matcher per row and
 * compares the verdict that matched gives. Separate tests check that matched agrees with a parent
 * walk written over matched_path: on deep paths, in shuffled orders, and across threads sharing
 * one matcher. The builder tests check that rejected lines leave the builder usable, the error
 * texts, the rule counts, and that the root must start and end with a slash.
 */
#include "platform/ignore/matcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug/display.hpp"

namespace vorn::platform::ignore {
namespace {

// Every rejected line and a failed build fail the current test without stopping it; on a failed
// build it returns null so callers can ASSERT on it before dereferencing.
std::shared_ptr<const Matcher> build(const std::vector<std::string>& lines, std::string root = "/vorn/") {
  MatcherBuilder b(std::move(root));
  for (const auto& l : lines) {
    auto r = b.add_line(l);
    EXPECT_TRUE(r.has_value()) << "rule rejected: " << l;
  }
  auto m = b.build();
  EXPECT_TRUE(m.has_value());
  return m ? *m : nullptr;
}

// One table row, always matched by a matcher built only from its own rules.
struct Case {
  std::vector<std::string> rules;
  std::string path;  // below "/vorn/"
  bool is_dir;
  Verdict expected;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string rules;
    // Each rule is wrapped in brackets so the trace shows leading and trailing spaces, which some
    // rows depend on; {"foo   "} traces as "[foo   ] path foo".
    for (const auto& r : c.rules) rules += "[" + r + "] ";
    SCOPED_TRACE(rules + "path " + c.path + (c.is_dir ? " (dir)" : ""));
    auto m = build(c.rules);
    ASSERT_NE(m, nullptr);
    // Both sides go through verdict_name so that a mismatch prints readable names.
    EXPECT_EQ(verdict_name(m->matched("/vorn/" + c.path, c.is_dir)), verdict_name(c.expected));
  }
}

// Short aliases keep each table row on one line.
constexpr auto I = Verdict::Ignore;
constexpr auto W = Verdict::Whitelist;
constexpr auto N = Verdict::None;

TEST(Matcher, WildcardsAndClasses) {
  run_cases({
      {{"*.o"}, "a.o", false, I},
      {{"*.o"}, "deep/er/a.o", false, I},
      {{"*.o"}, "a.obj", false, N},
      {{"a?c"}, "abc", false, I},
      {{"a?c"}, "ac", false, N},
      {{"a*c"}, "a/c", false, N},          // "*" stays inside one name
      {{"a/*c"}, "a/b/c", false, N},
      {{"a/*"}, "a/b", false, I},
      {{"a?b"}, "a/b", false, N},          // nor does "?" match "/"
      {{"*"}, "anything/at/all", false, I},
      {{"[abc].txt"}, "b.txt", false, I},
      {{"[abc].txt"}, "d.txt", false, N},
      {{"[a-c]x"}, "bx", false, I},
      {{"[!a-c]x"}, "bx", false, N},
      {{"[!a-c]x"}, "dx", false, I},
      {{"[^a-c]x"}, "dx", false, I},
      {{"[]]x"}, "]x", false, I},          // "]" first is a member
      {{"[a-]x"}, "-x", false, I},         // "-" last is a member
      {{"[z-a]x"}, "mx", false, N},        // a reversed range holds nothing
      {{"[[:digit:]]x"}, "7x", false, I},
      {{"[[:digit:]]x"}, "ax", false, N},
      {{"[[:upper:][:digit:]]"}, "Q", false, I},
      {{"[[:x]"}, ":", false, I},          // "[:" without ":]" is a plain "["
      {{"[\\]]x"}, "]x", false, I},
      {{"core.[0-9]*"}, "core.123", false, I},
      {{"core.[0-9]*"}, "core.x", false, N},
      {{"*.TXT"}, "a.txt", false, N},      // case-sensitive
  });
}

TEST(Matcher, DoubleStarForms) {
  run_cases({
      {{"**/foo"}, "foo", false, I},
      {{"**/foo"}, "a/b/foo", false, I},
      {{"**/a/b"}, "x/a/b", false, I},
      {{"a/**/b"}, "a/b", false, I},
      {{"a/**/b"}, "a/x/y/b", false, I},
      {{"a/**/b"}, "a/xb", false, N},
      {{"a/**"}, "a/x/y", false, I},
      {{"a/**"}, "a", true, N},            // inside a, not a itself
      {{"a**b"}, "axxb", false, I},        // not between slashes: an ordinary "*"
      {{"a/x**/b"}, "a/x/y/b", false, N},
      {{"a/**/**/b"}, "a/b", false, I},
      {{"/**"}, "a/b", false, I},
      {{"**"}, "a/b", false, I},
  });
}

// A slash at the start or in the middle anchors a rule to the root, a rule without one matches a
// name at any depth, and a trailing slash limits it to directories; files below such a directory
// still match through matched's parent walk.
TEST(Matcher, AnchoringAndDirectoryRules) {
  run_cases({
      {{"/foo"}, "foo", false, I},
      {{"/foo"}, "a/foo", false, N},
      {{"a/foo"}, "a/foo", false, I},
      {{"a/foo"}, "x/a/foo", false, N},   // a middle slash anchors too
      {{"foo"}, "x/y/foo", false, I},
      {{"build/"}, "build", true, I},
      {{"build/"}, "build", false, N},
      {{"build/"}, "x/build", true, I},
      {{"build/"}, "build/out.o", false, I},  // found through the parent
      {{"a/b/"}, "a/b", true, I},
      {{"a/b/"}, "a/b", false, N},
  });
}

TEST(Matcher, EscapesCommentsAndSpaces) {
  run_cases({
      {{"\\#x"}, "#x", false, I},
      {{"#x"}, "#x", false, N},            // a comment
      {{"\\!x"}, "!x", false, I},
      {{"\\*"}, "*", false, I},
      {{"\\*"}, "a", false, N},
      {{"a\\?"}, "a?", false, I},
      {{"a\\?"}, "ab", false, N},
      {{"foo   "}, "foo", false, I},       // trailing spaces dropped
      {{"foo\\ "}, "foo ", false, I},      // an escaped one is kept
      {{"foo\\ "}, "foo", false, N},
      {{" foo"}, " foo", false, I},        // leading spaces count
      {{" foo"}, "foo", false, N},
      {{"   "}, "   ", false, N},          // only spaces: no rule
      {{"\\#*#"}, "#draft#", false, I},
      {{".\\#*"}, ".#lock", false, I},
  });
}

// The last matching rule decides and a "!" rule gives Whitelist; a path inside a matched directory
// takes that directory's verdict unless a rule matches the path itself.
TEST(Matcher, NegationAndParentWalk) {
  run_cases({
      {{"*.log", "!keep.log"}, "keep.log", false, W},
      {{"*.log", "!keep.log"}, "other.log", false, I},
      {{"!keep.log", "*.log"}, "keep.log", false, I},  // the last matching rule decides
      {{"!x"}, "x", false, W},
      {{"!x"}, "y", false, N},
      // The path's own verdict comes first, then its parents, deepest first.
      {{"out/", "!out/keep"}, "out/keep", false, W},
      {{"out/", "!out/keep/"}, "out/keep/f", false, W},
      {{"out/", "!out/keep/"}, "out/other/f", false, I},
      {{".idea/shelf/"}, ".idea/shelf/a.patch", false, I},
      {{"core"}, "src/core/main.c", false, I},
      {{"!"}, "x", false, N},              // an empty pattern matches nothing
      {{"/"}, "x", true, N},
  });
}

// Only paths strictly below the root are judged; "/vorn/subx/a.o" shows that the root must match
// as whole segments, not as a byte prefix.
TEST(Matcher, RootOfTheMatcherBoundsThePaths) {
  auto m = build({"*.o", "/top"}, "/vorn/sub/");
  EXPECT_EQ(m->matched("/vorn/sub/a.o", false), Verdict::Ignore);
  EXPECT_EQ(m->matched("/vorn/sub/top", false), Verdict::Ignore);
  EXPECT_EQ(m->matched("/vorn/top", false), Verdict::None);      // outside the root
  EXPECT_EQ(m->matched("/vorn/a.o", false), Verdict::None);
  EXPECT_EQ(m->matched("/vorn/subx/a.o", false), Verdict::None);
  EXPECT_EQ(m->matched("/vorn/sub/", true), Verdict::None);      // the root itself
  EXPECT_EQ(m->matched("/vorn/sub/x/top", false), Verdict::None);
}

// matched_path judges the path alone, so "build/a.o" gets None, while matched also asks its
// parents and finds the ignored "build" directory.
TEST(Matcher, MatchedPathIgnoresParents) {
  auto m = build({"build/"});
  EXPECT_EQ(m->matched_path("/vorn/build/a.o", false), Verdict::None);
  EXPECT_EQ(m->matched("/vorn/build/a.o", false), Verdict::Ignore);
}

// The verdict as each parent is asked on its own: the path's, else its
// parent's as a directory, deepest first.
Verdict walked(const Matcher& m, const std::string& rel, bool is_dir) {
  // end is the length of the prefix to ask and moves back to each '/' in turn; for "a/b/c" it asks
  // "a/b/c" with the caller's is_dir, then "a/b" and "a" as directories, and stops when rfind
  // finds no further '/'.
  for (std::size_t end = rel.size(); end != std::string::npos;
       end = end == 0 ? std::string::npos : rel.rfind('/', end - 1)) {
    // An empty path, or a '/' at position 0, would give an empty prefix, which is never asked.
    if (end == 0) break;
    // Only the full path keeps the caller's is_dir; every shorter prefix is a parent and so a
    // directory.
    const Verdict v = m.matched_path("/vorn/" + rel.substr(0, end), end == rel.size() ? is_dir : true);
    if (v != Verdict::None) return v;
  }
  return Verdict::None;
}

// chain("out", 2, "f") is "out/d/d/f"; an empty leaf leaves the path ending in a directory.
std::string chain(std::string_view top, std::size_t depth, std::string_view leaf) {
  std::string out(top);
  for (std::size_t i = 0; i < depth; ++i) out += "/d";
  if (!leaf.empty()) out += "/" + std::string(leaf);
  return out;
}

TEST(Matcher, DeepAndShallowPathsGetTheVerdictsOfTheParentWalk) {
  const std::vector<std::string> rules = {"out/", "!out/keep/", "*.log", "!important.log", "/top/",
                                          "x/**/y", "cache", "!cache/", "d/d/q/"};
  struct Want {
    std::string path;
    bool is_dir;
    Verdict expected;
  };
  // Hundreds of levels check that depth alone never changes a verdict: each row must agree both
  // with walked and with matched.
  const std::vector<Want> table = {
      {"out", true, I},
      {"out", false, N},                          // a directory-only rule
      {chain("out", 300, "f"), false, I},         // below an ignored directory
      {chain("out/keep", 300, "f"), false, W},    // below a whitelisted one
      {chain("out/keep", 300, "a.log"), false, I},  // the path's own verdict first
      {chain("src", 500, "important.log"), false, W},
      {chain("src", 500, "x.log"), true, I},
      {chain("src", 500, ""), true, N},
      {chain("top", 200, "f"), false, I},
      {chain("src/top", 200, "f"), false, N},     // anchored to the root
      {chain("x", 100, "y/f"), false, I},
      {chain("a/cache", 50, "f"), false, W},      // "!cache/" wins for the directory
      {"a/cache", false, I},
      {"d/d/q/f", false, I},
      {"a/d/d/q/f", false, N},                    // "d/d/q/" is anchored to the root
  };
  auto m = build(rules);
  ASSERT_NE(m, nullptr);
  for (const Want& w : table) {
    SCOPED_TRACE(w.path.substr(0, 60) + (w.is_dir ? " (dir)" : ""));
    EXPECT_EQ(verdict_name(walked(*m, w.path, w.is_dir)), verdict_name(w.expected));
    EXPECT_EQ(verdict_name(m->matched("/vorn/" + w.path, w.is_dir)), verdict_name(w.expected));
  }

  // Every prefix of deep chains, asked one level deeper at a time (as deep
  // creation does), then in a seeded shuffle on a fresh matcher and on the
  // same one: remembered parents never change a verdict.
  std::vector<std::pair<std::string, bool>> asked;
  // For each top, every directory prefix of a 120-level chain is asked as a directory, along with
  // an "a.log" file inside it, and then the full path is asked as a file.
  for (std::string_view top : {"out", "out/keep", "src", "top", "x", "a/cache", "cache/out"}) {
    const std::string deep = chain(top, 120, "y/important.log");
    for (std::size_t end = deep.find('/'); end != std::string::npos; end = deep.find('/', end + 1)) {
      asked.emplace_back(deep.substr(0, end), true);
      asked.emplace_back(deep.substr(0, end) + "/a.log", false);
    }
    asked.emplace_back(deep, false);
  }
  // The fixed seed makes the shuffled orders the same on every run.
  std::mt19937 rng(37);
  for (int round = 0; round < 3; ++round) {
    // Round 0 reuses the matcher already asked by the table, round 1 shuffles and asks a freshly
    // built one, and round 2 shuffles again on that same matcher.
    if (round == 1) m = build(rules);
    if (round > 0) std::shuffle(asked.begin(), asked.end(), rng);
    for (const auto& [path, is_dir] : asked) {
      // ASSERT stops at the first disagreement, so thousands of paths do not repeat the same
      // failure.
      ASSERT_EQ(verdict_name(m->matched("/vorn/" + path, is_dir)), verdict_name(walked(*m, path, is_dir)))
          << "round " << round << " path " << path << (is_dir ? " (dir)" : "");
    }
  }

  // Shared by several threads, each on its own seeded order.
  m = build(rules);
  std::vector<std::thread> threads;
  // Each counter is written only by its own thread and read only after every join.
  std::vector<int> wrong(4, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    // t is captured by value and the rest by reference; each thread shuffles its own copy of
    // asked, so the shared vector is only read.
    threads.emplace_back([&, t] {
      std::vector<std::pair<std::string, bool>> mine = asked;
      // The thread index is the seed, so each thread asks the paths in a different but repeatable
      // order.
      std::shuffle(mine.begin(), mine.end(), std::mt19937(static_cast<unsigned>(t)));
      for (const auto& [path, is_dir] : mine)
        wrong[t] += m->matched("/vorn/" + path, is_dir) != walked(*m, path, is_dir);
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

// A rejected line adds no rule and does not stop the builder: only "*.a" and "*.b", added before
// and after the bad lines, end up counted.
TEST(MatcherBuilder, MalformedLinesAreRejectedOneByOne) {
  struct Bad {
    std::string line;
    RuleError::Kind kind;
    std::string text;
  };
  const std::vector<Bad> bad = {
      {"[abc", RuleError::UnclosedClass{}, R"(unclosed character class in "[abc")"},
      {"x[!", RuleError::UnclosedClass{}, R"(unclosed character class in "x[!")"},
      {"[[:nope:]]", RuleError::UnknownClass{"nope"},
       R"(unknown character class "[:nope:]" in "[[:nope:]]")"},
      {"abc\\", RuleError::DanglingEscape{}, R"(dangling escape at the end of "abc\\")"},
      {"!x\\", RuleError::DanglingEscape{}, R"(dangling escape at the end of "!x\\")"},
  };
  MatcherBuilder b("/vorn/");
  ASSERT_TRUE(b.add_line("*.a").has_value());
  for (const auto& c : bad) {
    SCOPED_TRACE(c.line);
    auto r = b.add_line(c.line);
    ASSERT_FALSE(r.has_value());
    // The error carries the whole line as given, including a leading "!", along with its kind.
    EXPECT_EQ(r.error(), RuleError(c.line, c.kind));
    EXPECT_EQ(debug::display_text(r.error()), c.text);
  }
  ASSERT_TRUE(b.add_line("*.b").has_value());
  auto m = b.build();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->num_ignores(), 2u);
  EXPECT_EQ((*m)->num_whitelists(), 0u);
  EXPECT_EQ((*m)->matched("/vorn/x.a", false), Verdict::Ignore);
  EXPECT_EQ((*m)->matched("/vorn/x.b", false), Verdict::Ignore);
}

TEST(MatcherBuilder, DebugTextsOfErrors) {
  EXPECT_EQ(debug::debug_text(RuleError("[[:nope:]]", RuleError::UnknownClass{"nope"})),
            R"(RuleError { rule: "[[:nope:]]", kind: UnknownClass { name: "nope" } })");
  EXPECT_EQ(debug::debug_text(RuleError("[a", RuleError::UnclosedClass{})),
            R"(RuleError { rule: "[a", kind: UnclosedClass })");
  EXPECT_EQ(debug::debug_text(BuildError(BuildError::InvalidRoot{"vorn"})), R"(InvalidRoot { root: "vorn" })");
}

TEST(MatcherBuilder, CountsIgnoreAndWhitelistRules) {
  // Comments, empty lines and lines of only spaces add no rule; "\\!e" is an ignore rule for a
  // literal "!e", so "a", "c/" and "\\!e" give 3 ignores and "!b" and "!d" give 2 whitelists.
  auto m = build({"# comment", "", "a", "!b", "c/", "  ", "!d", "\\!e"});
  EXPECT_EQ(m->num_ignores(), 3u);
  EXPECT_EQ(m->num_whitelists(), 2u);
  EXPECT_EQ(debug::debug_text(*m), R"(Matcher { root: "/vorn/", ignores: 3, whitelists: 2 })");
}

TEST(MatcherBuilder, RootMustStartAndEndWithSlash) {
  // Each root lacks a leading or a trailing slash, the empty one both. The error comes from build,
  // not from the constructor, and carries the root as given.
  for (std::string root : {"", "vorn/", "/vorn", "/vorn/x"}) {
    SCOPED_TRACE(root);
    auto m = MatcherBuilder(root).build();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), BuildError(BuildError::InvalidRoot{root}));
  }
  EXPECT_EQ(debug::display_text(BuildError(BuildError::InvalidRoot{"vorn"})),
            R"(matcher root must start and end with "/": "vorn")");
  // "/" both starts and ends with a slash, so it is accepted.
  EXPECT_TRUE(MatcherBuilder("/").build().has_value());
}

}  // namespace
}  // namespace vorn::platform::ignore
