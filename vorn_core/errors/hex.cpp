/*
 * Wraps the platform hex helpers as the core's hex_decode and hex_encode, turning a failed decode
 * into HexDecodeError.
 */
#include "vorn_core/errors/hex.hpp"

#include "platform/base/hex.hpp"

namespace vorn::core {

void HexDecodeError::display(std::string& out, bool) const { out += "invalid hex string"; }

void HexDecodeError::debug_fmt(platform::debug::DebugWriter& w) const { w.write("HexDecodeError"); }

Result<std::vector<std::uint8_t>, HexDecodeError> hex_decode(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  // On failure the local bytes are discarded and never returned.
  if (!append_hex_decoded(bytes, text)) return Err(HexDecodeError{});
  return bytes;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

}  // namespace vorn::core
