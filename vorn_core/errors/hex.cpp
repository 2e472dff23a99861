#include "vorn_core/errors/hex.hpp"

namespace vorn::core {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void HexDecodeError::display(std::string& out, bool) const { out += "invalid hex string"; }

void HexDecodeError::debug_fmt(platform::debug::DebugWriter& w) const { w.write("HexDecodeError"); }

Result<std::vector<std::uint8_t>, HexDecodeError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return Err(HexDecodeError{});
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit_value(text[i]);
    const int lo = digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return Err(HexDecodeError{});
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace vorn::core
