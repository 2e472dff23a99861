/*
 * Table-driven tests pin which Value kind each field maker picks for an argument type, and how
 * append_value and debug_text render each kind. They also check that level names and numbers
 * round-trip through parse_level. Each row runs under SCOPED_TRACE, so a failure names its case.
 */
#include "platform/trace/field.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/trace/level.hpp"

namespace vorn::platform::trace {
namespace {

// Has both a debug_fmt and a display hook, so one type shows that debug_field and display_field
// give different text: Point{1, 2} becomes "Point { x: 1, y: 2 }" against "(1, 2)".
struct Point {
  int x;
  int y;
  void debug_fmt(debug::DebugWriter& w) const { w.debug_struct("Point").field("x", x).field("y", y).finish(); }
  void display(std::string& out, bool) const { out += fmt::format("({}, {})", x, y); }
};

TEST(FieldKinds, MakersPickTheKindFromTheType) {
  std::string owned = "owned";
  std::string_view view = "view";
  // Signed integers of any width become int64, unsigned ones including size_t become uint64, float
  // becomes double, and every string form becomes an owned std::string. The int64 min and uint64
  // max rows show that no value is clipped.
  struct Case {
    const char* what;
    Field got;
    Value want;
  } cases[] = {
      {"int", field("f", -3), Value(std::int64_t{-3})},
      {"short", field("f", static_cast<short>(-7)), Value(std::int64_t{-7})},
      {"int64 min", field("f", std::numeric_limits<std::int64_t>::min()),
       Value(std::numeric_limits<std::int64_t>::min())},
      {"unsigned", field("f", 3u), Value(std::uint64_t{3})},
      {"uint64 max", field("f", std::numeric_limits<std::uint64_t>::max()),
       Value(std::numeric_limits<std::uint64_t>::max())},
      {"size_t", field("f", std::size_t{9}), Value(std::uint64_t{9})},
      {"bool", field("f", true), Value(true)},
      {"float", field("f", 1.5f), Value(1.5)},
      {"double", field("f", 2.25), Value(2.25)},
      {"literal", field("f", "lit"), Value(std::string("lit"))},
      {"std::string", field("f", owned), Value(std::string("owned"))},
      {"string_view", field("f", view), Value(std::string("view"))},
      {"debug", debug_field("f", Point{1, 2}), Value(DebugValue{"Point { x: 1, y: 2 }"})},
      {"debug of text quotes it", debug_field("f", std::string("a\"b")), Value(DebugValue{"\"a\\\"b\""})},
      {"display", display_field("f", Point{1, 2}), Value(DisplayValue{"(1, 2)"})},
      {"empty", empty_field("f"), Value(Empty{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.name, "f");
    EXPECT_EQ(c.got.value, c.want) << debug::debug_text(c.got.value) << " vs " << debug::debug_text(c.want);
  }
}

// The local string is destroyed before the Field is compared, so equality holds only if the field
// keeps its own copy. The text is longer than common small-string buffers.
TEST(FieldKinds, StringFieldOwnsItsText) {
  Field f = [] {
    std::string temp = "a text longer than the small-string buffer";
    return field("f", temp);
  }();
  EXPECT_EQ(f.value, Value(std::string("a text longer than the small-string buffer")));
}

// Empty renders as nothing and doubles keep a fractional part ("1.0"). Strings are quoted, with
// tabs and quotes escaped. Debug and Display values are appended as they are.
TEST(FieldText, AppendValueShowsEachKindAsLogsDo) {
  struct Case {
    Value value;
    std::string want;
  } cases[] = {
      {Value(Empty{}), ""},
      {Value(std::int64_t{-12}), "-12"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(1.0), "1.0"},
      {Value(0.25), "0.25"},
      {Value(std::string("tab\there \"q\"")), "\"tab\\there \\\"q\\\"\""},
      {Value(DebugValue{"Point { x: 1 }"}), "Point { x: 1 }"},
      {Value(DisplayValue{"plain words"}), "plain words"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The "> " prefix shows that append_value appends to the string rather than replacing it.
    std::string out = "> ";
    append_value(out, c.value);
    EXPECT_EQ(out, "> " + c.want);
  }
}

TEST(FieldText, DebugTextNamesTheKind) {
  EXPECT_EQ(debug::debug_text(field("n", 5u)), "Field { name: \"n\", value: U64(5) }");
  EXPECT_EQ(debug::debug_text(empty_field("e")), "Field { name: \"e\", value: Empty }");
}

// Levels are numbered 0 to 4 from Trace to Error, and parse_level accepts the upper-case name and
// its lower-case form. Empty, padded, numeric and unknown words give nullopt.
TEST(Levels, NamesAndParsing) {
  struct Case {
    Level level;
    std::string_view name;
    int number;
  } cases[] = {
      {Level::Trace, "TRACE", 0}, {Level::Debug, "DEBUG", 1}, {Level::Info, "INFO", 2},
      {Level::Warn, "WARN", 3},   {Level::Error, "ERROR", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(level_name(c.level), c.name);
    EXPECT_EQ(static_cast<int>(c.level), c.number);
    EXPECT_EQ(parse_level(c.name), c.level);
    std::string lower(c.name);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(parse_level(lower), c.level);
  }
  for (std::string_view bad : {"", "warning", "info ", "2", "off"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_level(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace vorn::platform::trace
