/*
 * Converts between JavaScript text and file bytes for the five supported encodings. lookup maps a
 * name to an Encoding; string_to_bytes serves writes, while bytes_to_string and check_text serve
 * reads. Base64 is encoded and decoded here; hex and UTF-8 work come from the platform helpers.
 * Every error is built by failure(), so each has GenericFailure status.
 */
#include "vorn_napi/encoding.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "platform/base/hex.hpp"
#include "platform/base/utf8.hpp"
#include "vorn_napi/checks.hpp"

namespace vorn::napi::encoding {
namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kBase64Alphabet; '=' and any other character give -1, which decode_base64 treats as
// invalid.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Three bytes become four characters; a tail of 1 or 2 bytes is padded, so "M" gives "TQ==" and
// "Ma" gives "TWE=".
std::string encode_base64(std::string_view bytes) {
  std::string out;
  // Exact output size: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs 24 bits, and the loop below reads them as four 6-bit alphabet indexes, high bits
    // first.
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kBase64Alphabet[(v >> shift) & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

BindingError failure(std::string message) { return BindingError::generic(std::move(message)); }

}  // namespace

// Names are case-sensitive, so "UTF8" or "Hex" is unsupported.
Result<Encoding, BindingError> lookup(const std::optional<std::string>& name) {
  if (!name) return Encoding::Utf8;
  const std::string& n = *name;
  if (n == "utf8" || n == "utf-8") return Encoding::Utf8;
  if (n == "ascii") return Encoding::Ascii;
  if (n == "latin1" || n == "binary") return Encoding::Latin1;
  if (n == "base64") return Encoding::Base64;
  if (n == "hex") return Encoding::Hex;
  return Err(failure(fmt::format("unsupported encoding: '{}'", shown_text(n))));
}

std::optional<std::string> latin1_bytes(std::string_view text) {
  std::string out;
  // Each character takes at least one input byte, so text.size() bounds the output.
  out.reserve(text.size());
  // next_code_point advances i past one character; "é" (two UTF-8 bytes, U+00E9) becomes the
  // single byte 0xE9.
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (c >= 0x100) return std::nullopt;
    out += static_cast<char>(c);
  }
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  // Unpadded input is rejected; the empty text passes and decodes to empty bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t pad = 0;
    // Padding is only looked for in the final group; an '=' anywhere else reaches base64_value and
    // fails.
    if (last) pad = text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      int d = base64_value(text[i + k]);
      if (d < 0) return std::nullopt;
      v |= std::uint32_t(d) << (18 - 6 * k);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    // Bits below the data must be zero: "TQ==" gives v = 0x4D0000 and decodes to "M", while "TR=="
    // leaves 0x1000 set and is rejected.
    if (pad == 2) {
      if ((v & 0xFFFF) != 0) return std::nullopt;  // bits that carry no data must be zero
      continue;
    }
    out += static_cast<char>((v >> 8) & 0xFF);
    if (pad == 1) {
      if ((v & 0xFF) != 0) return std::nullopt;
      continue;
    }
    out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::optional<std::string> decode_hex(std::string_view text) {
  std::string out;
  if (!append_hex_decoded(out, text)) return std::nullopt;
  return out;
}

std::optional<std::string> utf8_error_text(std::string_view s) {
  const std::optional<Utf8Error> error = utf8_error(s);
  if (!error) return std::nullopt;
  // error_len 0 means the bytes end partway through a sequence rather than hold a bad one.
  if (error->error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", error->valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error->error_len, error->valid_up_to);
}

Result<std::string, BindingError> string_to_bytes(std::string_view text, const std::optional<std::string>& name) {
  VORN_TRY(Encoding enc, lookup(name));
  switch (enc) {
    case Encoding::Utf8:
      // Node-API delivers text as UTF-8, so it is written unchanged.
      return std::string(text);
    case Encoding::Ascii:
      for (char c : text)
        if (static_cast<std::uint8_t>(c) >= 0x80) return Err(failure(fmt::format("invalid ascii: {}", kNotAscii)));
      return std::string(text);
    case Encoding::Latin1:
      if (auto bytes = latin1_bytes(text)) return std::move(*bytes);
      return Err(failure(fmt::format("invalid latin1: {}", kNotLatin1)));
    case Encoding::Base64:
      if (auto bytes = decode_base64(text)) return std::move(*bytes);
      return Err(failure(fmt::format("invalid base64: {}", kInvalidBase64)));
    case Encoding::Hex:
      if (auto bytes = decode_hex(text)) return std::move(*bytes);
      return Err(failure(fmt::format("invalid hex: {}", kHexDecodeError)));
  }
  // Reached only for a value outside the five enumerators.
  return Err(failure("unreachable encoding"));
}

// Checks in bytes_to_string's order: UTF-8 validity first, then non-ASCII bytes, so both functions
// give the same error for the same bytes.
Result<bool, BindingError> check_text(std::string_view bytes, Encoding enc) {
  const std::size_t ascii = ascii_prefix(bytes);
  // Fast path: an all-ASCII buffer is valid under both encodings.
  if (ascii == bytes.size()) return true;
  if (auto error = utf8_error_text(bytes)) {
    if (enc == Encoding::Ascii) return Err(failure(fmt::format("invalid ascii: {}", *error)));
    return Err(failure(std::move(*error)));
  }
  if (enc == Encoding::Ascii) return Err(failure(fmt::format("invalid ascii: {}", kNotAscii)));
  return false;
}

Result<std::string, BindingError> bytes_to_string(std::string_view bytes, const std::optional<std::string>& name) {
  VORN_TRY(Encoding enc, lookup(name));
  return bytes_to_string(bytes, enc);
}

Result<std::string, BindingError> bytes_to_string(std::string_view bytes, Encoding enc) {
  switch (enc) {
    case Encoding::Utf8:
      if (auto error = utf8_error_text(bytes)) return Err(failure(std::move(*error)));
      return std::string(bytes);
    case Encoding::Ascii:
      if (auto error = utf8_error_text(bytes)) return Err(failure(fmt::format("invalid ascii: {}", *error)));
      for (char c : bytes)
        if (static_cast<std::uint8_t>(c) >= 0x80) return Err(failure(fmt::format("invalid ascii: {}", kNotAscii)));
      return std::string(bytes);
    case Encoding::Latin1: {
      std::string out;
      out.reserve(bytes.size());
      // Each byte becomes the code point with that value, written as UTF-8, so 0xE9 grows to two
      // bytes.
      for (char c : bytes) append_utf8(out, static_cast<std::uint8_t>(c));
      return out;
    }
    case Encoding::Base64:
      return encode_base64(bytes);
    case Encoding::Hex: {
      std::string out;
      append_hex(out, bytes);
      return out;
    }
  }
  return Err(failure("unreachable encoding"));
}

}  // namespace vorn::napi::encoding
