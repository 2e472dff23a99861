// Argument checks shared by the constructor and the methods: numbers that
// must be non-negative and finite, the optional bookmark / changeId pair
// that names a revision, and how numbers and texts appear in their messages.
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "sdk/ids.hpp"
#include "vorn_napi/binding_error.hpp"

namespace vorn::napi {

// `x` as the shortest decimal that reads back as the same double, never in
// exponent form and without a trailing ".0": "-1", "0.5", "NaN", "inf", "-inf".
std::string number_text(double x);

// A caller's text as a message shows it: at most 32 bytes, cut at a
// character boundary and then marked with "...".
std::string shown_text(std::string text);

// `x` truncated toward zero, saturating at 2^64 - 1 (-0 gives 0).
// Errors: InvalidArg "{name} must be a non-negative finite number, got {x}"
// for NaN, infinities and negative numbers other than -0.
[[nodiscard]] Result<std::uint64_t, BindingError> non_negative_finite(std::string_view name, double x);

// A file mode argument: an integer from 0 to 2^32 - 1 (-0 is 0), such as
// Node's st_mode with its file-type bits.
// Errors: InvalidArg "mode must be an integer from 0 to 4294967295, got {x}"
// for anything else (fractions, negatives, NaN, infinities, larger numbers).
[[nodiscard]] Result<std::uint32_t, BindingError> file_mode(double x);

// The revision named by at most one of the two texts: none when both are
// absent, Bookmark (unchecked) or Change (parsed).
// Errors (InvalidArg): "bookmark and change_id are mutually exclusive" when
// both are given (neither is examined); "invalid reverse-hex change ID
// '{text}': {parse error}".
[[nodiscard]] Result<std::optional<sdk::Rev>, BindingError> revision_arg(const std::optional<std::string>& bookmark,
                                                                         const std::optional<std::string>& change_id);

// A change ID argument. Errors: InvalidArg "invalid reverse-hex change ID
// '{text, cut short}': {parse error}".
[[nodiscard]] Result<sdk::ChangeId, BindingError> change_id_arg(const std::string& text);

}  // namespace vorn::napi

namespace vorn::napi {

// A time after the Unix epoch as whole seconds and nanoseconds (< 1e9).
struct EpochTime {
  std::uint64_t seconds;
  std::uint32_t nanos;
  friend bool operator==(const EpochTime&, const EpochTime&) = default;
};

// Milliseconds since the epoch (fractions allowed) as an EpochTime, the
// fraction taken to the nearest nanosecond (ties to even).
// Errors (InvalidArg): "invalid epoch_millis {ms}: cannot convert float
// seconds to Duration: value is negative" / "...: value is either too big or
// NaN"; for a time the file system cannot keep (from 2^63 nanoseconds after
// the epoch on: times are kept as a signed 64-bit count of nanoseconds)
// "invalid epoch_millis {ms}: time is out of range: " followed by
// kTimeRangeReason.
[[nodiscard]] Result<EpochTime, BindingError> epoch_millis_to_time(double ms);

inline constexpr std::string_view kTimeRangeReason =
    "times are kept in nanoseconds since 1970 and end at 2262-04-11T23:47:16.854775807Z";

// The system-clock time of `t`. REQUIRES: `t` came from epoch_millis_to_time.
std::chrono::system_clock::time_point to_system_time(EpochTime t);

// Milliseconds since the epoch of `t` as JavaScript shows times: 0 before the
// epoch, else (whole seconds + nanoseconds / 1e9) * 1000 in double precision.
double epoch_millis_of(std::chrono::system_clock::time_point t);

}  // namespace vorn::napi
