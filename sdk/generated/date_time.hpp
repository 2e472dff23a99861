// `UtcDateTime`: an instant in UTC with nanosecond precision, read from an
// RFC 3339 date-time with any UTC offset (the REST records' timestamps).
// A plain value; safe on any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"

namespace vorn::sdk::rest_api {

struct UtcDateTime {
  std::chrono::sys_seconds seconds{};
  std::uint32_t nanos = 0;  // 0..999'999'999

  // Reads "YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)" ('T' and 'Z' in
  // either case; a leap second :60 counts into the next minute; fractions
  // past nanoseconds are cut). Errors are the reader's message texts:
  // "premature end of input", "input contains invalid characters",
  // "input is out of range", "trailing input".
  [[nodiscard]] static Result<UtcDateTime, std::string> parse_rfc3339(std::string_view text);

  // RFC 3339 in UTC: "2024-05-01T10:00:00Z", with the fraction's significant
  // digits when there is one ("...:00.5Z").
  void display(std::string& out, bool alternate) const;
  // The display text, unquoted.
  void debug_fmt(platform::debug::DebugWriter& w) const;

  friend auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;
};

}  // namespace vorn::sdk::rest_api
