/*
 * Tests the encoding layer that turns text into bytes and bytes into text under Node-style
 * encoding names. It covers exact name matching, empty input, strict hex and base64 parsing,
 * Latin-1 and ASCII range checks and the exact UTF-8 error messages. The last test puts a bad byte
 * at every offset from 0 to 69. There, ascii_prefix and check_text must agree with bytes_to_string
 * on where the fault sits.
 */
#include "vorn_napi/encoding.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vorn::napi::encoding {
namespace {

using std::optional;
using std::string;

// Returns the failure message, or "<ok>" when the call succeeded, so the comparison that follows
// fails visibly. Every failure must also carry GenericFailure.
string fail_text(const Result<string, BindingError>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return "<ok>";
  EXPECT_EQ(r.error().status, BindingStatus::GenericFailure);
  return r.error().message;
}

TEST(EncodingTest, NamesAreComparedExactly) {
  // Names are matched byte for byte: a different case, a leading space and the empty name are all
  // refused, with the name quoted back.
  for (const char* bad : {"UTF8", "Hex", "", " utf8", "utf16le"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(fail_text(string_to_bytes("x", string(bad))), fmt::format("unsupported encoding: '{}'", bad));
    EXPECT_EQ(fail_text(bytes_to_string("x", string(bad))), fmt::format("unsupported encoding: '{}'", bad));
  }
  EXPECT_EQ(fail_text(string_to_bytes("", string(""))), "unsupported encoding: ''");
}

TEST(EncodingTest, EmptyInputUnderEveryName) {
  // Empty input gives empty output under every accepted name and with no name, hex and base64
  // included.
  for (optional<string> name : {optional<string>(), optional<string>("utf8"), optional<string>("utf-8"),
                                optional<string>("ascii"), optional<string>("latin1"), optional<string>("binary"),
                                optional<string>("base64"), optional<string>("hex")}) {
    SCOPED_TRACE(name.value_or("<absent>"));
    EXPECT_EQ(string_to_bytes("", name), string());
    EXPECT_EQ(bytes_to_string("", name), string());
  }
}

TEST(EncodingTest, WriteFailures) {
  // binary fails with the latin1 message, so it shares that path. Odd-length hex and non-hex
  // digits fail alike, and base64 needs full padding with no line breaks, stray padding or set
  // bits past the data.
  struct Case {
    const char* text;
    const char* name;
    const char* message;
  } cases[] = {
      {"\xc3\xa9", "ascii", "invalid ascii: string contains non-ASCII characters"},
      {"\xe2\x82\xac", "latin1", "invalid latin1: string contains characters outside Latin-1 range"},
      {"\xf0\x9f\x98\x80", "binary", "invalid latin1: string contains characters outside Latin-1 range"},
      {"zz", "hex", "invalid hex: invalid hex string"},
      {"abc", "hex", "invalid hex: invalid hex string"},
      {"QQ", "base64", "invalid base64: invalid base64 string"},        // padding missing
      {"QQ==\n", "base64", "invalid base64: invalid base64 string"},    // line break
      {"QR==", "base64", "invalid base64: invalid base64 string"},      // data-less bits set
      {"QUI=QUI=", "base64", "invalid base64: invalid base64 string"},  // padding inside
      {"Q===", "base64", "invalid base64: invalid base64 string"},
      {"QU=I", "base64", "invalid base64: invalid base64 string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fail_text(string_to_bytes(c.text, string(c.name))), c.message);
  }
}

TEST(EncodingTest, WriteConversions) {
  // Latin-1 and binary turn each such two-byte character into one byte, and hex accepts either
  // letter case. With no name the bytes pass through unchanged.
  EXPECT_EQ(string_to_bytes("\xc3\xa9", string("latin1")), string("\xe9"));
  EXPECT_EQ(string_to_bytes("\xc3\xbf", string("binary")), string("\xff"));
  EXPECT_EQ(string_to_bytes("00fFaB", string("hex")), string("\x00\xff\xab", 3));
  EXPECT_EQ(string_to_bytes("QQ==", string("base64")), string("A"));
  EXPECT_EQ(string_to_bytes("QUI=", string("base64")), string("AB"));
  EXPECT_EQ(string_to_bytes("QUJD", string("base64")), string("ABC"));
  EXPECT_EQ(string_to_bytes("\xc3\xa9", std::nullopt), string("\xc3\xa9"));
}

TEST(EncodingTest, ReadConversions) {
  EXPECT_EQ(bytes_to_string("\xe9", string("latin1")), string("\xc3\xa9"));
  EXPECT_EQ(bytes_to_string("\xff", string("hex")), string("ff"));
  EXPECT_EQ(bytes_to_string("\xff", string("base64")), string("/w=="));
  EXPECT_EQ(bytes_to_string("AB", string("base64")), string("QUI="));
  // ASCII decoding refuses a valid non-ASCII character with the non-ASCII message, but an invalid
  // UTF-8 byte with the UTF-8 error.
  EXPECT_EQ(fail_text(bytes_to_string("\xc3\xa9", string("ascii"))),
            "invalid ascii: string contains non-ASCII characters");
  EXPECT_EQ(fail_text(bytes_to_string("\xff", string("ascii"))),
            "invalid ascii: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(EncodingTest, Utf8ErrorTexts) {
  // A sequence cut off by the end of input is reported as incomplete. One broken by a following
  // byte is reported as invalid, with the count of bytes read. Overlong forms, surrogates and
  // values above the limit fail at their first byte.
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe9", "incomplete utf-8 byte sequence from index 0"},
      {"ab\xc3", "incomplete utf-8 byte sequence from index 2"},
      {"a\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},       // overlong lead
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(fail_text(bytes_to_string(c.bytes, std::nullopt)), c.message);
  }
  EXPECT_EQ(bytes_to_string("\xf0\x9f\x98\x80", std::nullopt), string("\xf0\x9f\x98\x80"));
}

// The word-at-a-time ASCII scan: a high byte at every offset around the
// word and block edges is found where it is, and the check of the text
// methods agrees with bytes_to_string.
TEST(EncodingTest, AsciiRunsAndFaultsAtEveryEdge) {
  // The offsets, with 40 more bytes after each, put the bad byte on both sides of the scan's word
  // and block edges.
  for (std::size_t at = 0; at < 70; ++at) {
    SCOPED_TRACE(at);
    const string ascii = string(at, 'a') + string(40, 'b');
    EXPECT_EQ(ascii_prefix(ascii), ascii.size());
    string bad = ascii;
    bad.insert(at, "\xff");
    EXPECT_EQ(ascii_prefix(bad), at);
    EXPECT_EQ(fail_text(bytes_to_string(bad, std::nullopt)),
              fmt::format("invalid utf-8 sequence of 1 bytes from index {}", at));
    // check_text returns whether the text is all ASCII: false for valid UTF-8 holding an accented
    // character, true for plain ASCII. Under Encoding::Ascii it is an error when a non-ASCII
    // character is present.
    auto checked = check_text(bad, Encoding::Utf8);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message, fmt::format("invalid utf-8 sequence of 1 bytes from index {}", at));
    string accented = ascii;
    accented.insert(at, "\xc3\xa9");
    auto utf8 = check_text(accented, Encoding::Utf8);
    ASSERT_TRUE(utf8.has_value());
    EXPECT_FALSE(*utf8);  // not all ASCII
    auto plain = check_text(ascii, Encoding::Ascii);
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(*plain);
    auto not_ascii = check_text(accented, Encoding::Ascii);
    ASSERT_FALSE(not_ascii.has_value());
    EXPECT_EQ(not_ascii.error().message, fmt::format("invalid ascii: {}", kNotAscii));
  }
}

}  // namespace
}  // namespace vorn::napi::encoding
