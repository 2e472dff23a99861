// The rules for the header and metadata values the SDK builds. Pure; any
// thread.
#pragma once

#include <string_view>

namespace vorn::sdk {

// An HTTP header value: every byte a horizontal tab (9), or in 32..126, or
// in 128..255.
[[nodiscard]] constexpr bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == 9) continue;
    if (b < 32 || b == 127) return false;
  }
  return true;
}

// A gRPC (ASCII) metadata value: printable ASCII only, 32..126. gRPC refuses
// anything else by dropping the call's set-up.
[[nodiscard]] constexpr bool is_grpc_metadata_value(std::string_view value) {
  for (char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 32 || b > 126) return false;
  }
  return true;
}

}  // namespace vorn::sdk
