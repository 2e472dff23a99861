// Hexadecimal digits: the two digit alphabets, the value of a digit, and
// the text forms that write two digits per byte, high digit first (decoding
// takes either case). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

inline constexpr std::string_view kHexLower = "0123456789abcdef";
inline constexpr std::string_view kHexUpper = "0123456789ABCDEF";

// The value of the digit `c` (either case), or -1 when it is not one.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the two digits of `b` from `alphabet` (kHexLower or kHexUpper).
inline void append_hex_byte(std::string& out, std::uint8_t b, std::string_view alphabet = kHexLower) {
  out += alphabet[b >> 4];
  out += alphabet[b & 0xf];
}

// Appends the two lower-case digits of each byte of `bytes` (any range of
// byte-sized values).
template <class Bytes>
void append_hex(std::string& out, const Bytes& bytes) {
  out.reserve(out.size() + 2 * std::size(bytes));
  for (const auto b : bytes) append_hex_byte(out, static_cast<std::uint8_t>(b));
}

// Appends the bytes that `text` spells (an even number of digits) to `out`
// (a container of byte-sized values). False, with `out` holding the bytes of
// the digits before the fault, when the length is odd or a character is not
// a digit.
template <class Out>
bool append_hex_decoded(Out& out, std::string_view text) {
  if (text.size() % 2 != 0) return false;
  out.reserve(out.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<typename Out::value_type>(hi << 4 | lo));
  }
  return true;
}

}  // namespace vorn
