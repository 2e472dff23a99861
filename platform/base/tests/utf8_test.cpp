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

}  // namespace
}  // namespace vorn
