/*
 * Checks debug texts against exact expected strings, in both the plain and pretty forms. The cases
 * cover nested structs, tuples, optionals, maps, empty collections, scalars and string escapes.
 * The {fmt} plain and alternate display forms are checked as well.
 */
#include "platform/debug/debug.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/debug/display.hpp"

namespace vorn::platform::debug {
namespace {

struct Inner {
  int x = 2;
  std::vector<int> list{1, 2};
  void debug_fmt(DebugWriter& w) const { w.debug_struct("Inner").field("x", x).field("list", list).finish(); }
};

struct Outer {
  std::string name = "a\"b";
  Inner inner;
  std::optional<int> some = 5;
  std::optional<int> none;
  void debug_fmt(DebugWriter& w) const {
    w.debug_struct("Outer").field("name", name).field("inner", inner).field("some", some).field("none", none).finish();
  }
};

struct Wrap {
  Inner inner;
  void debug_fmt(DebugWriter& w) const { w.debug_tuple("Wrap").field(inner).finish(); }
};

struct Unit {
  void debug_fmt(DebugWriter& w) const { w.debug_struct("Unit").finish(); }
};

TEST(DebugText, NestedStructPlain) {
  // The string field keeps its escaped quote, optionals appear as Some(5) and None, and all nested
  // builders share one writer.
  EXPECT_EQ(debug_text(Outer{}),
            R"(Outer { name: "a\"b", inner: Inner { x: 2, list: [1, 2] }, some: Some(5), none: None })");
}

TEST(DebugText, NestedStructPretty) {
  // Each nesting level adds four spaces and every entry, the last one included, ends with a comma.
  // Some(5) is a tuple, so it also spreads over three lines.
  EXPECT_EQ(debug_text(Outer{}, kPretty),
            "Outer {\n"
            "    name: \"a\\\"b\",\n"
            "    inner: Inner {\n"
            "        x: 2,\n"
            "        list: [\n"
            "            1,\n"
            "            2,\n"
            "        ],\n"
            "    },\n"
            "    some: Some(\n"
            "        5,\n"
            "    ),\n"
            "    none: None,\n"
            "}");
}

TEST(DebugText, TupleUnitAndEmptyCollections) {
  EXPECT_EQ(debug_text(Wrap{}), "Wrap(Inner { x: 2, list: [1, 2] })");
  EXPECT_EQ(
      debug_text(Wrap{}, kPretty),
      "Wrap(\n    Inner {\n        x: 2,\n        list: [\n            1,\n            2,\n        ],\n    },\n)");
  // A struct or tuple with no fields writes only its name in both forms, while empty lists and
  // maps still get their brackets.
  EXPECT_EQ(debug_text(Unit{}), "Unit");
  EXPECT_EQ(debug_text(Unit{}, kPretty), "Unit");
  EXPECT_EQ(debug_text(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_text(std::vector<int>{}, kPretty), "[]");
  EXPECT_EQ(debug_text(std::map<std::string, int>{}), "{}");
}

TEST(DebugText, Maps) {
  std::map<std::string, std::optional<std::string>> m{{"a", "x"}, {"b", std::nullopt}};
  // Keys go through the same value path as values, so string keys are quoted.
  EXPECT_EQ(debug_text(m), R"({"a": Some("x"), "b": None})");
  EXPECT_EQ(debug_text(m, kPretty), "{\n    \"a\": Some(\n        \"x\",\n    ),\n    \"b\": None,\n}");
}

TEST(DebugText, NonExhaustiveStruct) {
  struct S {
    void debug_fmt(DebugWriter& w) const { w.debug_struct("S").field("a", 1).finish_non_exhaustive(); }
  };
  // The ".." after the last field marks fields left out, in both forms.
  EXPECT_EQ(debug_text(S{}), "S { a: 1, .. }");
  EXPECT_EQ(debug_text(S{}, kPretty), "S {\n    a: 1,\n    ..\n}");
}

TEST(DebugText, Scalars) {
  struct Case {
    std::string got, want;
  };
  // std::uint8_t is not excluded as a character type, so 255 prints as a number. The float is
  // widened to double. Inside single quotes only ' is escaped, not ".
  const Case cases[] = {
      {debug_text(true), "true"},
      {debug_text(-7), "-7"},
      {debug_text(std::uint8_t{255}), "255"},
      {debug_text(18446744073709551615ull), "18446744073709551615"},
      {debug_text(1.0), "1.0"},
      {debug_text(0.1), "0.1"},
      {debug_text(-2.5f), "-2.5"},
      {debug_text("x"), "\"x\""},
      {debug_text(std::string("")), "\"\""},
      {debug_text(U'\''), R"('\'')"},
      {debug_text(U'"'), R"('"')"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DebugText, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  // The NUL case needs its explicit length of 5, since the literal alone would end the string at
  // the NUL. The two-byte sequence for U+0085 is escaped as a C1 control, while other multibyte
  // characters pass through unchanged. A byte that is not valid UTF-8 comes out as a different,
  // valid three-byte sequence rather than as itself.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"quote\"back\\slash", R"("quote\"back\\slash")"},
      {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"esc\x1b del\x7f", R"("esc\u{1b} del\u{7f}")"},
      {"it's", R"("it's")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc2\x85", R"("\u{85}")"},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(debug_text(c.in), c.want);
  }
}

struct Message {
  std::string text;
  void display(std::string& out, bool alternate) const {
    out += text;
    if (alternate) out += ": cause";
  }
};

// The "#" spec switches the formatter to the alternate form. AsDisplay writes the plain display
// text, unquoted, where a debug value is expected.
TEST(DisplayText, FmtPlainAndAlternate) {
  Message m{"boom"};
  EXPECT_EQ(fmt::format("{}", m), "boom");
  EXPECT_EQ(fmt::format("{:#}", m), "boom: cause");
  EXPECT_EQ(debug_text(AsDisplay{m}), "boom");
}

}  // namespace
}  // namespace vorn::platform::debug
