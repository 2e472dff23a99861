/*
 * Encodes code points and validates UTF-8 strictly. `sequence_at` classifies one sequence by its
 * lead byte and range-checks the second byte. `utf8_error` walks the text with it and skips ASCII
 * runs in bulk through `ascii_prefix`. The decoder uses the same check, so it accepts only what
 * validation accepts.
 */
#include "platform/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vorn {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // Example: 0xE9 gives 0xc0 | (0xE9 >> 6) = 0xc3, then 0x80 | 0x29 = 0xa9.
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

namespace {

bool is_continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// The sequence that starts at s[i]: its length, or 0 with `bad` set to the
// bytes that form no sequence (0 when `s` ends inside one).
struct Sequence {
  std::size_t len = 0;
  std::size_t bad = 0;
};

Sequence sequence_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {1, 0};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
  // Leads 0x80 to 0xc1 (continuations and overlong two-byte forms) and leads from 0xf5 up fall to
  // the else and count as one bad byte.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;  // overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return {0, 1};
  }
  // bad stays 0 when the text ends inside a sequence, so callers can tell a truncated end from bad
  // bytes.
  if (i + 1 >= s.size()) return {0, 0};
  if (b(1) < lo || b(1) > hi) return {0, 1};
  for (std::size_t k = 2; k < len; ++k) {
    if (i + k >= s.size()) return {0, 0};
    // bad = k counts the lead and the good continuation bytes before the fault: "\xe2\x82(" gives
    // 2.
    if (!is_continuation(b(k))) return {0, k};
  }
  return {len, 0};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) { return sequence_at(s, i).len; }

std::size_t ascii_prefix(std::string_view bytes) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Four words a loop: the compiler keeps them in vector registers.
  for (; i + 32 <= n; i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, p + i, sizeof w);
    // A set high bit only ends the bulk loop; the narrower loops below find the exact byte.
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if ((w & kHigh) != 0) break;
  }
  while (i < n && static_cast<std::uint8_t>(p[i]) < 0x80) ++i;
  return i;
}

std::optional<Utf8Error> utf8_error(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i += ascii_prefix(s.substr(i));
      continue;
    }
    const Sequence seq = sequence_at(s, i);
    if (seq.len == 0) return Utf8Error{i, seq.bad};
    i += seq.len;
  }
  return std::nullopt;
}

std::optional<std::size_t> utf8_error_offset(std::string_view s) {
  if (auto e = utf8_error(s)) return e->valid_up_to;
  return std::nullopt;
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  const std::size_t len = utf8_sequence_length(s, i);
  if (len == 0) {
    ++i;
    return 0xfffd;
  }
  auto b0 = static_cast<unsigned char>(s[i]);
  // 0x7f >> len keeps the lead's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for four.
  char32_t c = len == 1 ? b0 : b0 & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return c;
}

}  // namespace vorn
