// The rule for HTTP header (and gRPC metadata) values the SDK builds: every
// byte a horizontal tab (9), or in 32..126, or in 128..255. Pure; any thread.
#pragma once

#include <string_view>

namespace vorn::sdk {

[[nodiscard]] constexpr bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == 9) continue;
    if (b < 32 || b == 127) return false;
  }
  return true;
}

}  // namespace vorn::sdk
