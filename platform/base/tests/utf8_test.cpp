#include "platform/base/utf8.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Utf8, ErrorOffsetTable) {
  struct Case {
    std::string text;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"\xf4\x8f\xbf\xbf", std::nullopt},          // U+10FFFF
      {"ab\xff", 2},                               // never a lead byte
      {"a\xc0\x80", 1},                            // overlong NUL
      {"\xe0\x80\xaf", 0},                         // overlong slash
      {"x\xed\xa0\x80", 1},                        // surrogate
      {"\xf4\x90\x80\x80", 0},                     // above U+10FFFF
      {"ok\xe2\x82", 2},                           // truncated at the end
      {"\xc3(", 0},                                // bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8_error_offset(c.text), c.want);
  }
}

TEST(Utf8, EncodeDecodeRoundTrip) {
  for (char32_t c : {U'\0', U'A', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, c);
    std::size_t i = 0;
    EXPECT_EQ(next_code_point(s, i), c);
    EXPECT_EQ(i, s.size());
  }
  std::string bad = "\xff";
  std::size_t i = 0;
  EXPECT_EQ(next_code_point(bad, i), U'\uFFFD');
  EXPECT_EQ(i, 1u);
}

// Where the text stops being UTF-8, and whether the fault is bad bytes (how
// many) or an end inside a sequence; faults after long ASCII runs too, which
// are skipped a word at a time.
TEST(Utf8, ErrorKindAndLengthTable) {
  struct Case {
    std::string text;
    std::optional<Utf8Error> want;
  };
  const std::string run(37, 'a');
  const Case cases[] = {
      {run, std::nullopt},
      {run + "\xc3\xa9" + run, std::nullopt},
      {"\xff", Utf8Error{0, 1}},
      {"\xc0\x80", Utf8Error{0, 1}},          // overlong lead byte
      {"\xe0\x80\x80", Utf8Error{0, 1}},      // overlong: the second byte is out of range
      {"\xe2\x82(", Utf8Error{0, 2}},          // two good bytes, then no continuation
      {"\xf0\x9f\x98(", Utf8Error{0, 3}},
      {"\xe2", Utf8Error{0, 0}},               // ends inside a sequence
      {"\xf0\x9f\x98", Utf8Error{0, 0}},
      {"\xe0\x80", Utf8Error{0, 1}},           // bad before the end: not incomplete
      {run + "\xe2\x82", Utf8Error{37, 0}},
      {run + "\xed\xa0\x80", Utf8Error{37, 1}},  // surrogate
      {run + "\xc3\xa9\x80", Utf8Error{39, 1}},  // a stray continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8_error(c.text), c.want);
    EXPECT_EQ(utf8_error_offset(c.text), c.want ? std::optional(c.want->valid_up_to) : std::nullopt);
  }
}

TEST(Utf8, AsciiPrefixFindsTheFirstHighByteAtEveryOffset) {
  for (std::size_t at = 0; at < 70; ++at) {
    SCOPED_TRACE(at);
    std::string text(at + 40, 'a');
    EXPECT_EQ(ascii_prefix(text), text.size());
    text[at] = '\x80';
    EXPECT_EQ(ascii_prefix(text), at);
  }
}

}  // namespace
}  // namespace vorn
