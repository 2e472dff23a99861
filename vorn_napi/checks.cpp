/*
 * Turns JavaScript argument numbers and texts into checked native values, and formats how numbers
 * and texts appear in the error messages. Numbers go through non_negative_finite, file_mode or
 * epoch_millis_to_time, each failing with an InvalidArg BindingError whose text shows the number
 * via number_text. A revision comes from the bookmark / change ID pair: a change ID is parsed by
 * change_id_arg, and the text it echoes is cut by shown_text. to_system_time takes only EpochTime
 * values from epoch_millis_to_time, and epoch_millis_of converts back the other way.
 */
#include "vorn_napi/checks.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace vorn::napi {

std::string number_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[400];  // the fixed form of the largest double has 309 digits
  // to_chars with a format but no precision writes the shortest digits that read back as the same
  // double, so 0.5 gives "0.5" and 1e21 gives all 22 digits.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, end);
}

std::string shown_text(std::string text) {
  constexpr std::size_t kMaxShown = 32;
  if (text.size() <= kMaxShown) return text;
  // Steps back from byte 32 while it is a UTF-8 continuation byte (10xxxxxx), so the cut lands
  // before a lead byte: 31 ASCII bytes followed by a 3-byte character at 31..33 leave at = 31, and
  // 31 bytes are kept.
  std::size_t at = kMaxShown;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  text += "...";
  return text;
}

Result<std::uint64_t, BindingError> non_negative_finite(std::string_view name, double x) {
  // -0 passes because -0 < 0 is false.
  if (std::isnan(x) || std::isinf(x) || (x < 0 && x != 0))
    return Err(BindingError::invalid_arg(
        fmt::format("{} must be a non-negative finite number, got {}", name, number_text(x))));
  // Values of 2^64 and up must saturate here, because casting a double outside the uint64 range to
  // uint64 is undefined behaviour; below that the cast truncates, so 3.7 gives 3.
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

Result<std::uint32_t, BindingError> file_mode(double x) {
  // NaN fails both comparisons; a fraction fails the last. A whole st_mode
  // (type bits included) is taken: only its execute bits are looked at.
  if (!(x >= 0 && x <= 4294967295.0) || x != std::trunc(x))
    return Err(BindingError::invalid_arg(
        fmt::format("mode must be an integer from 0 to 4294967295, got {}", number_text(x))));
  return static_cast<std::uint32_t>(x);
}

Result<std::optional<sdk::Rev>, BindingError> revision_arg(const std::optional<std::string>& bookmark,
                                                           const std::optional<std::string>& change_id) {
  // The check happens before either text is parsed, so an invalid change ID alongside a bookmark
  // still reports the exclusion.
  if (bookmark && change_id) return Err(BindingError::invalid_arg("bookmark and change_id are mutually exclusive"));
  if (bookmark) return std::optional<sdk::Rev>(sdk::Rev::Bookmark{*bookmark});
  if (!change_id) return std::optional<sdk::Rev>();
  VORN_TRY(sdk::ChangeId id, change_id_arg(*change_id));
  return std::optional<sdk::Rev>(sdk::Rev::Change{id});
}

Result<sdk::ChangeId, BindingError> change_id_arg(const std::string& text) {
  auto id = sdk::ChangeId::from_str(text);
  if (!id)
    return Err(
        BindingError::invalid_arg(fmt::format("invalid reverse-hex change ID '{}': {}", shown_text(text), id.error())));
  return *id;
}

}  // namespace vorn::napi

namespace vorn::napi {

Result<EpochTime, BindingError> epoch_millis_to_time(double ms) {
  double seconds = ms / 1000;
  auto fail = [&](std::string_view why) {
    return Err(BindingError::invalid_arg(
        fmt::format("invalid epoch_millis {}: cannot convert float seconds to Duration: {}", number_text(ms), why)));
  };
  // NaN fails this comparison and is caught by the next check; -0 ms passes and yields 0 seconds.
  if (seconds < 0) return fail("value is negative");
  if (std::isnan(seconds) || seconds >= 18446744073709551616.0) return fail("value is either too big or NaN");
  // Past the latest time the file system keeps (2^63 - 1 nanoseconds after
  // the epoch) the conversion would overflow; such times are refused here,
  // with the reason.
  auto out_of_range = [&] {
    return Err(BindingError::invalid_arg(
        fmt::format("invalid epoch_millis {}: time is out of range: {}", number_text(ms), kTimeRangeReason)));
  };
  // 9223372037 is the first whole second past 2^63 ns (9223372036.854775807 s); exiting early
  // keeps the uint64 cast below in range, and the exact check runs once the nanoseconds are known.
  if (seconds >= 9223372037.0) return out_of_range();
  double whole = std::floor(seconds);
  auto secs = static_cast<std::uint64_t>(whole);
  // Rounds in the current rounding mode, nearest-even by default; for example 1250 ms gives
  // seconds 1.25, whole 1 and nanos 250000000.
  long double nanos = std::nearbyint(static_cast<long double>(seconds - whole) * 1e9L);
  // A fraction just under 1 can round up to 1e9 ns; that is carried into the next second, so nanos
  // stays below 1e9.
  EpochTime out = nanos >= 1e9L ? EpochTime{secs + 1, 0} : EpochTime{secs, static_cast<std::uint32_t>(nanos)};
  constexpr std::uint64_t kMaxNanos = std::numeric_limits<std::int64_t>::max();
  // Checked without overflow: seconds may be at most 9223372036, and at that second nanos may be
  // at most 854775807.
  if (out.seconds > kMaxNanos / 1'000'000'000 ||
      out.seconds * 1'000'000'000 > kMaxNanos - out.nanos)
    return out_of_range();
  return out;
}

std::chrono::system_clock::time_point to_system_time(EpochTime t) {
  // For input from epoch_millis_to_time the total stays below 2^63, so the product and the signed
  // cast fit.
  auto since = std::chrono::nanoseconds(static_cast<std::int64_t>(t.seconds * 1'000'000'000 + t.nanos));
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

double epoch_millis_of(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return 0;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
  // Splits off whole seconds first: 1 s plus 250000000 ns gives (1 + 0.25) * 1000 = 1250.
  return (static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000;
}

}  // namespace vorn::napi
