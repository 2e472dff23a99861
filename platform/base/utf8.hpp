// UTF-8 helpers shared by every text the system reads or writes: encoding a
// code point, and strict validation (no overlong forms, no surrogates,
// nothing above U+10FFFF), written once and fast on ASCII runs. Pure
// functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// Appends the UTF-8 encoding of `c` (which must be at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// Length (1 to 4) of the well-formed sequence that starts at s[i], or 0 when
// the bytes there are not UTF-8. REQUIRES: i < s.size().
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// Where the bytes stop being UTF-8: the well-formed prefix's length, and how
// many bytes from there form no sequence (1 to 3), or 0 when the text ends
// inside a sequence that was well-formed so far.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// The first fault of `s`, or none when all of it is UTF-8.
std::optional<Utf8Error> utf8_error(std::string_view s);

// The offset of the first byte that is not part of a well-formed sequence,
// or none when all of `s` is UTF-8.
std::optional<std::size_t> utf8_error_offset(std::string_view s);

// The length of the leading run of ASCII bytes of `bytes`.
std::size_t ascii_prefix(std::string_view bytes);

// Decodes the sequence at s[i] and advances i past it; a byte that does not
// start a well-formed sequence decodes as U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, std::size_t& i);

}  // namespace vorn
