/*
 * Checks the binary encoder and decoder on fixed byte forms: variable-length unsigned and signed
 * integers, tagged any values, UTF-8 string reading and UTF-16 length counting. Most tests run
 * both ways, encoding a value to compare with expected hex and decoding the hex back, and require
 * the decoder to stop exactly at the last byte. Malformed input must fail with a specific error
 * kind and text, and values nested deeper than kMaxAnyDepth are kept as raw bytes that still
 * re-encode unchanged.
 */
#include "platform/crdt/lib0.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/crdt/tests/test_bytes.hpp"

namespace vorn::platform::crdt {
namespace {

using testing::hex;
using testing::unhex;

// Each byte carries seven value bits, low group first, with the high bit set when more follow: 300
// is 2 * 128 + 44, so 44 with the flag gives ac and the remaining 2 gives 02.
TEST(Lib0, VarUintEncodesAndDecodes) {
  struct Case { std::uint64_t v; const char* bytes; } cases[] = {
      {0, "00"}, {127, "7f"}, {128, "8001"}, {300, "ac02"}, {kMaxSafeInteger, "ffffffffffffff0f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    Encoder e;
    e.write_var_uint(c.v);
    EXPECT_EQ(hex(e.bytes()), c.bytes);
    Bytes b = unhex(c.bytes);
    Decoder d(b);
    EXPECT_EQ(d.read_var_uint(), c.v);
    EXPECT_TRUE(d.at_end());
  }
}

// The first byte holds a continuation flag, a sign flag and six value bits, later bytes seven
// each: -5 sets the sign flag over 5 to give 45, and 63 fits one byte while 64 needs a second.
TEST(Lib0, VarIntKeepsSignAndNegativeZero) {
  struct Case { double v; const char* bytes; } cases[] = {
      {0, "00"}, {-0.0, "40"}, {-5, "45"}, {63, "3f"}, {64, "8001"}, {-64, "c001"}, {100, "a401"},
      {2147483647, "bfffffff0f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    Encoder e;
    // Magnitude and sign are passed apart, so -0.0 keeps its sign and must decode back as negative
    // zero.
    e.write_var_int(static_cast<std::uint64_t>(std::fabs(c.v)), std::signbit(c.v));
    EXPECT_EQ(hex(e.bytes()), c.bytes);
    Bytes b = unhex(c.bytes);
    Decoder d(b);
    auto r = d.read_var_int();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.v);
    EXPECT_EQ(std::signbit(*r), std::signbit(c.v));
  }
}

// Byte forms taken from the JavaScript encoder.
TEST(Lib0, AnyNumbersChooseTheFormPeersChoose) {
  struct Case { double v; const char* bytes; } cases[] = {
      {-0.0, "7d40"},
      {std::ldexp(1.0, 40), "7c53800000"},
      {1.5, "7c3fc00000"},
      {0.1, "7b3fb999999999999a"},
      {std::numeric_limits<double>::quiet_NaN(), "7b7ff8000000000000"},
      {2147483648.0, "7c4f000000"},
      {2147483647.0, "7dbfffffff0f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Encoder e;
    e.write_any(Any::number(c.v));
    EXPECT_EQ(hex(e.bytes()), c.bytes);
  }
}

// Decoding each form and encoding the result must give the same bytes, so no kind is changed on
// the way through; spaces in the cases are only for reading and are erased first.
TEST(Lib0, AnyRoundTripsEveryKind) {
  const char* cases[] = {
      "7f", "7e", "78", "79", "7a0000000000000005", "7affffffffffffffff", "770668c3a96c6c6f", "7403000102",
      "7504 7d01 7702 6869 7500 7601 016b 7e",  // [1, "hi", [], {k: null}]
      "7602 0161 7d01 0162 7c3fc00000",         // {a: 1, b: 1.5}
      "7d40", "7b7ff8000000000000",
  };
  for (std::string c : cases) {
    std::erase(c, ' ');
    SCOPED_TRACE(c);
    Bytes b = unhex(c);
    Decoder d(b);
    auto v = d.read_any();
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_TRUE(d.at_end());
    Encoder e;
    e.write_any(*v);
    EXPECT_EQ(hex(e.bytes()), c);
  }
}

// A declared length larger than what remains fails with BadLength instead of reading past the end,
// as the 4294967295-entry cases show.
TEST(Lib0, MalformedBytesFailWithTheirReason) {
  struct Case { std::string bytes; CrdtError error; } cases[] = {
      {"", {CrdtError::Kind::UnexpectedEnd, "reading a byte"}},
      {"77", {CrdtError::Kind::UnexpectedEnd, "reading a var-uint"}},
      {"7780", {CrdtError::Kind::UnexpectedEnd, "reading a var-uint"}},
      {"7705616263", {CrdtError::Kind::BadLength, "string of 5 bytes but only 3 bytes are left"}},
      {"74ffffffff0f00", {CrdtError::Kind::BadLength, "buffer of 4294967295 bytes but only 1 bytes are left"}},
      {"75ffffffff0f", {CrdtError::Kind::BadLength, "an array declares 4294967295 entries but only 0 bytes are left"}},
      {"7dffffffffffffffff0f", {CrdtError::Kind::IntegerOutOfRange, "var-int above 2^53 - 1"}},
      {"7c0000", {CrdtError::Kind::UnexpectedEnd, "reading a float32"}},
      {"7a00", {CrdtError::Kind::UnexpectedEnd, "reading a bigint64"}},
      {"10", {CrdtError::Kind::UnknownAny, "tag 16"}},
      {"7601026b", {CrdtError::Kind::BadLength, "string of 2 bytes but only 1 bytes are left"}},
      {"7502750178", {CrdtError::Kind::UnexpectedEnd, "reading a byte"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    Bytes b = unhex(c.bytes);
    Decoder d(b);
    auto v = d.read_any();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), c.error);
  }
  // A var-uint above kMaxSafeInteger is rejected outright.
  Bytes big = unhex("ffffffffffffffff0f");
  Decoder d(big);
  EXPECT_EQ(d.read_var_uint().error(), (CrdtError{CrdtError::Kind::IntegerOutOfRange, "var-uint above 2^53 - 1"}));
  // text() puts the kind's readable name before the message.
  EXPECT_EQ(CrdtError(CrdtError::Kind::BadLength, "x").text(), "bad length: x");
}

// Values nest as deep as their bytes allow (a peer may send that): deep
// ones are read with an explicit stack and kept as their bytes, shallow ones
// as trees; both re-encode unchanged.
TEST(Lib0, AnyNestedAtAnyDepthReadsAndReencodes) {
  // Depths on both sides of kMaxAnyDepth check both storage forms: deeper values come back as
  // AnyRaw, shallower ones as trees.
  for (int depth : {1, 256, 257, 300, 200000}) {
    SCOPED_TRACE(depth);
    std::string h;
    for (int i = 0; i < depth; ++i) h += i % 2 ? "7501" : "76010171";  // arrays and objects {"q": ...}
    h += "7d05";
    h += "7700";  // a second value after it
    Bytes b = unhex(h);
    Decoder d(b);
    auto v = d.read_any();
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(std::holds_alternative<AnyRaw>(v->value), depth > kMaxAnyDepth);
    // The decoder must stop exactly after the nested value, leaving the trailing value readable.
    EXPECT_EQ(d.read_any(), Any::string(""));
    EXPECT_TRUE(d.at_end());
    Encoder e;
    e.write_any(*v);
    // Trimming the trailing value leaves just the nested value's bytes, which the re-encoding must
    // match.
    b.resize(b.size() - 2);
    EXPECT_EQ(e.bytes(), b);
  }
}

TEST(Lib0, InvalidUtf8BecomesReplacementCharacters) {
  // After the length byte, each invalid byte, the lone ff and the truncated c3, becomes one
  // U+FFFD, while a and b pass through.
  Bytes b = unhex("0461ff62c3");
  Decoder d(b);
  EXPECT_EQ(d.read_var_string(), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

// Counts UTF-16 code units: é is two UTF-8 bytes but one unit, and the four-byte emoji is two
// units, so the emoji plus "!" is 3.
TEST(Lib0, Utf16LengthCountsSurrogatePairsTwice) {
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("h\xc3\xa9"), 2u);
  EXPECT_EQ(utf16_length("\xf0\x9f\x98\x80!"), 3u);
}

}  // namespace
}  // namespace vorn::platform::crdt
