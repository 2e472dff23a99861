// Hex helpers for the codec tests.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/crdt/any.hpp"

namespace vorn::platform::crdt::testing {

// Takes two hex digits per byte, with no separators allowed. A trailing odd character is ignored,
// and an empty string gives no bytes.
inline Bytes unhex(std::string_view s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return b;
}

// Lowercase, high nibble first: the byte 0x8a becomes "8a".
inline std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

}  // namespace vorn::platform::crdt::testing
