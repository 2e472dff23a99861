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
      {"abc", false, {}},   // odd length: nothing is decoded
      {"0g", false, {}},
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
  append_hex_byte(text, 0xab, kHexUpper);
  EXPECT_EQ(text, "id:00abffAB");
}

}  // namespace
}  // namespace vorn
