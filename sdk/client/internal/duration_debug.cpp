#include "sdk/client/internal/duration_debug.hpp"

#include <fmt/format.h>

namespace vorn::sdk {

std::string duration_debug_text(std::chrono::nanoseconds d) {
  // Negative durations do not occur in this system; show them as zero.
  const std::uint64_t ns = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
  struct Unit {
    std::uint64_t size;
    int digits;  // decimal digits of the fraction at full precision
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\xC2\xB5s"}, {1, 0, "ns"}};
  for (const auto& u : kUnits) {
    if (ns < u.size && u.size != 1) continue;
    const std::uint64_t whole = ns / u.size;
    std::uint64_t frac = ns % u.size;
    if (frac == 0) return fmt::format("{}{}", whole, u.name);
    std::string digits = fmt::format("{:0{}}", frac, u.digits);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return fmt::format("{}.{}{}", whole, digits, u.name);
  }
  return "0ns";  // unreachable: the ns unit always matches
}

void DurationDebug::debug_fmt(platform::debug::DebugWriter& w) const { w.write(duration_debug_text(value)); }

}  // namespace vorn::sdk
