/*
 * Tests the hex helpers: digit values in both cases, decoding that accepts only even-length runs
 * of hex digits, and encoding that is lowercase unless the upper-case table is passed.
 */
#include "platform/base/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorn {
namespace {

TEST(Hex, DigitValuesOfBothCasesAndNonDigits) {
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(hex_digit_value(kHexLower[i]), i);
    EXPECT_EQ(hex_digit_value(kHexUpper[i]), i);
  }
  // Each of '/', ':', '@' and '`' sits just outside a digit or letter range in ASCII, so an
  // off-by-one range check would fail here.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(hex_digit_value(c), -1) << int(c);
}

TEST(Hex, EncodeAndDecodeTable) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"", true, {}},
      {"00ff7f80", true, {0x00, 0xff, 0x7f, 0x80}},
      {"DEADbeef", true, {0xde, 0xad, 0xbe, 0xef}},
      {"0", false, {}},     // odd length: nothing is decoded
      {"abc", false, {}},
      {" 00", false, {}},   // no trimming
      {"zz", false, {}},
      {"0g", false, {}},    // bad low digit
      {"g0", false, {}},    // bad high digit
      {"0x00", false, {}},  // no prefix
      {"12 4", false, {0x12}},  // the bytes before the fault stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(append_hex_decoded(out, c.text), c.ok);
    EXPECT_EQ(out, c.bytes);
  }
  std::string text = "id:";
  append_hex(text, std::vector<std::uint8_t>{0x00, 0xab, 0xff});
  EXPECT_EQ(text, "id:00abff");
  // The table argument picks the case, so "AB" follows the earlier lowercase digits.
  append_hex_byte(text, 0xab, kHexUpper);
  EXPECT_EQ(text, "id:00abffAB");
}

TEST(Hex, EncodeIsLowerCaseAndRoundTripsEveryByte) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  std::string text;
  append_hex(text, all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  // Bytes 0xfe and 0xff end the 512-character text as "feff".
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
  std::vector<std::uint8_t> back;
  ASSERT_TRUE(append_hex_decoded(back, text));
  EXPECT_EQ(back, all);
}

}  // namespace
}  // namespace vorn
