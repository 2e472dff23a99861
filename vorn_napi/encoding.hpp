// Text encodings of readText, writeText and appendText: the encoding names
// JavaScript may pass and the two conversions between a text (UTF-8, as
// Node-API delivers it) and the bytes of a file. Byte strings are held in
// std::string. Pure functions; thread-safe.
//
// Example:
//   VORN_TRY(std::string bytes, encoding::string_to_bytes("ff00", "hex"));  // "\xff\0"
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/base/utf8.hpp"  // ascii_prefix
#include "vorn_napi/binding_error.hpp"

namespace vorn::napi::encoding {

enum class Encoding { Utf8, Ascii, Latin1, Base64, Hex };

// The encoding a name stands for, compared byte for byte (absent = UTF-8).
// Errors: GenericFailure "unsupported encoding: '{name}'".
[[nodiscard]] Result<Encoding, BindingError> lookup(const std::optional<std::string>& name);

// Display texts of the conversion errors.
inline constexpr std::string_view kNotAscii = "string contains non-ASCII characters";
inline constexpr std::string_view kNotLatin1 = "string contains characters outside Latin-1 range";
inline constexpr std::string_view kInvalidBase64 = "invalid base64 string";
inline constexpr std::string_view kHexDecodeError = "invalid hex string";

// The bytes to write for `text`. Errors (GenericFailure): "unsupported
// encoding: '{}'", "invalid ascii: {}", "invalid latin1: {}", "invalid
// base64: {}", "invalid hex: {}".
[[nodiscard]] Result<std::string, BindingError> string_to_bytes(std::string_view text,
                                                                const std::optional<std::string>& name);

// The text that `bytes` read as. Errors (GenericFailure): "unsupported
// encoding: '{}'", the UTF-8 error text (UTF-8), "invalid ascii: {}".
[[nodiscard]] Result<std::string, BindingError> bytes_to_string(std::string_view bytes,
                                                                const std::optional<std::string>& name);
// The same for an encoding already looked up.
[[nodiscard]] Result<std::string, BindingError> bytes_to_string(std::string_view bytes, Encoding enc);

// For UTF-8 and ASCII, where the text is the bytes themselves: checks them as
// bytes_to_string does, without making the text; true when every byte is
// below 0x80. Errors: as bytes_to_string. REQUIRES: `enc` is Utf8 or Ascii.
[[nodiscard]] Result<bool, BindingError> check_text(std::string_view bytes, Encoding enc);

// Steps of string_to_bytes, exposed for tests.
// One byte per character, or none when a character is at or above U+0100.
std::optional<std::string> latin1_bytes(std::string_view text);
// The decoded bytes of canonical, padded standard Base64; none otherwise.
std::optional<std::string> decode_base64(std::string_view text);
// The decoded bytes of an even-length text of hex digits (either case); none otherwise.
std::optional<std::string> decode_hex(std::string_view text);

// Why `bytes` is not UTF-8, in the words of the conversion errors: "invalid
// utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8 byte
// sequence from index {i}", where i counts the valid bytes before the fault;
// none for valid UTF-8.
std::optional<std::string> utf8_error_text(std::string_view bytes);

}  // namespace vorn::napi::encoding
