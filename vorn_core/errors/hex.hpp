// The "hex" text encoding: two hexadecimal digits per byte, high digit first.
// Decoding accepts upper- and lower-case digits; encoding writes lower case.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"

namespace vorn::core {

// A text that is not an even number of hexadecimal digits.
struct HexDecodeError {
  // "invalid hex string"
  void display(std::string& out, bool alternate) const;
  // "HexDecodeError"
  void debug_fmt(platform::debug::DebugWriter& w) const;
  friend bool operator==(const HexDecodeError&, const HexDecodeError&) = default;
};

// The bytes of `text`. Fails with HexDecodeError when the length is odd or a
// character is not one of 0-9, a-f, A-F. An empty text gives no bytes.
[[nodiscard]] Result<std::vector<std::uint8_t>, HexDecodeError> hex_decode(std::string_view text);

// Two lower-case digits per byte.
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);

}  // namespace vorn::core
