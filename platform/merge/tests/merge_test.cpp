#include "platform/merge/merge.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::platform::merge {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

Merged merged(std::vector<std::string_view> adds, std::vector<std::string_view> removes) {
  auto r = merge(adds, removes);
  EXPECT_TRUE(r.has_value());
  return r ? *r : Merged{};
}

TEST(Merge, WrongNumberOfTermsIsRefused) {
  const std::vector<std::string_view> none, one = {"a\n"}, two = {"a\n", "b\n"};
  struct Case {
    const std::vector<std::string_view>* adds;
    const std::vector<std::string_view>* removes;
  };
  for (const Case& c : {Case{&none, &none}, Case{&one, &one}, Case{&two, &two}, Case{&one, &two}}) {
    SCOPED_TRACE(std::to_string(c.adds->size()) + " sides, " + std::to_string(c.removes->size()) + " bases");
    auto r = merge(*c.adds, *c.removes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MergeError::TermCount);
  }
  EXPECT_EQ(merge_error_text(MergeError::TermCount), "a conflict needs one more side than bases");
}

TEST(Merge, ASingleSideIsItself) {
  const Merged m = merged({"a\0b"sv}, {});
  EXPECT_EQ(m.text, "a\0b"s);
  EXPECT_EQ(m.conflicts, 0u);
}

TEST(Merge, RegionsResolveByCancellingBasesAgainstSides) {
  struct Case {
    const char* name;
    std::vector<std::string_view> adds, removes;
    std::string want;
    std::size_t conflicts;
  };
  const std::vector<Case> cases = {
      {"only the second side changed", {"a\nb\nc\n", "a\nB\nc\n"}, {"a\nb\nc\n"}, "a\nB\nc\n", 0},
      {"only the first side changed", {"a\nB\nc\n", "a\nb\nc\n"}, {"a\nb\nc\n"}, "a\nB\nc\n", 0},
      {"both sides made the same change", {"a\nB\nc\n", "a\nB\nc\n"}, {"a\nb\nc\n"}, "a\nB\nc\n", 0},
      {"changes apart from each other", {"X\nb\nc\n", "a\nb\nY\n"}, {"a\nb\nc\n"}, "X\nb\nY\n", 0},
      {"both deleted the same line", {"a\nc\n", "a\nc\n"}, {"a\nb\nc\n"}, "a\nc\n", 0},
      {"insert at the start and the end", {"0\na\n", "a\n9\n"}, {"a\n"}, "0\na\n9\n", 0},
      {"last line without a line feed, changed on one side", {"a\nb", "a\nB"}, {"a\nb"}, "a\nB", 0},
      // Touching changes with no unchanged line between them conflict.
      {"adjacent changes", {"X\nb\n", "a\nY\n"}, {"a\nb\n"},
       "<<<<<<< conflict 1 of 1\n+++++++ side #1\nX\nb\n------- base #1\na\nb\n+++++++ side #2\na\nY\n"
       ">>>>>>> conflict 1 of 1 ends\n",
       1},
      // Three sides, two bases: the second base equals the second side, so
      // the region is the first side against the third over the first base.
      {"a base cancels a side", {"a\nX\nc\n", "a\nq\nc\n", "a\nZ\nc\n"}, {"a\nb\nc\n", "a\nq\nc\n"},
       "a\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nX\n------- base #1\nb\n+++++++ side #3\nZ\n"
       ">>>>>>> conflict 1 of 1 ends\nc\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Merged m = merged(c.adds, c.removes);
    EXPECT_EQ(m.text, c.want);
    EXPECT_EQ(m.conflicts, c.conflicts);
  }
}

TEST(Merge, ASideWithoutFinalLineFeedGetsOneBeforeTheNextMarker) {
  const Merged m = merged({"a\nX", "a\nY"}, {"a\nb"});
  EXPECT_EQ(m.text,
            "a\n<<<<<<< conflict 1 of 1\n+++++++ side #1\nX\n------- base #1\nb\n+++++++ side #2\nY\n"
            ">>>>>>> conflict 1 of 1 ends\n");
}

TEST(MarkerLength, LongestMarkerLikeRunPlusFourAtLeastSeven) {
  struct Case {
    std::string term;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {"", 7},
      {"plain\ntext\n", 7},
      {"=======\n", 11},
      {"<<<<<<< label\n", 11},
      {"x\n>>>\n", 7},            // run of 3: 3 + 4 = 7
      {"||||\n", 8},              // fills the line
      {"%%%%%", 9},               // last line without line feed
      {"++++++\tx\n", 10},        // followed by a tab
      {"------\r\n", 10},         // followed by a carriage return
      {"\\\\\\\\\f", 8},          // followed by a form feed
      {"=======x\n", 7},          // followed by another byte: no marker
      {"==-==\n", 7},             // the run ends at the other byte, which is not whitespace
      {"#######\n", 7},           // not a marker byte
      {" =======\n", 7},          // not at the start of the line
      {"a\n==========\n===\n", 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("term \"" + c.term + "\"");
    const std::vector<std::string_view> terms = {c.term};
    EXPECT_EQ(marker_length(terms), c.want);
  }
  const std::vector<std::string_view> several = {"a\n", "b\n>>>>>>>>>\n", "=======\n"};
  EXPECT_EQ(marker_length(several), 13u);
}

TEST(CrlfMarkers, EveryTermWithALineFeedMustUseCrLfFirst) {
  struct Case {
    std::vector<std::string_view> terms;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"a\r\nb\r\n", "c\r\n"}, true},
      {{"a\r\nb\n", "c\r\n"}, true},      // only the first line ending counts
      {{"a\r\n", "c\n"}, false},          // one bare line feed decides
      {{"a\r\n", "no line feed"}, true},  // a term without a line feed has no say
      {{"x", "y"}, false},                // no term with a line feed
      {{"\n", "a\r\n"}, false},           // a line feed at the very start
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(crlf_markers(cases[i].terms), cases[i].want);
  }
}

// Golden cases: tests/golden/<name>/ holds the terms side1, base1, side2, ...
// and the expected rendering in "expected".
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(MergeGolden, RendersTheGoldenFiles) {
  const char* root = std::getenv("VORN_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "VORN_SOURCE_DIR is not set";
  const std::filesystem::path dir = std::filesystem::path(root) / "platform/merge/tests/golden";
  struct Case {
    const char* name;
    std::size_t sides;
    std::size_t conflicts;
  };
  const std::vector<Case> cases = {
      {"marker7_lf", 2, 2}, {"marker11", 2, 1}, {"crlf", 2, 1}, {"crlf_one_bare_lf", 2, 1},
      {"three_sides_two_bases", 3, 2}, {"nul_bytes", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path d = dir / c.name;
    ASSERT_TRUE(std::filesystem::exists(d / "expected"));
    std::vector<std::string> add_text, remove_text;
    for (std::size_t k = 1; k <= c.sides; ++k) add_text.push_back(read_file(d / ("side" + std::to_string(k))));
    for (std::size_t k = 1; k < c.sides; ++k) remove_text.push_back(read_file(d / ("base" + std::to_string(k))));
    const std::vector<std::string_view> adds(add_text.begin(), add_text.end());
    const std::vector<std::string_view> removes(remove_text.begin(), remove_text.end());
    const Merged m = merged(adds, removes);
    EXPECT_EQ(m.text, read_file(d / "expected"));
    EXPECT_EQ(m.conflicts, c.conflicts);
  }
}

}  // namespace
}  // namespace vorn::platform::merge
