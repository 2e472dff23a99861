// The duration debug form used by log fields and debug texts: the value in
// the largest of s, ms, µs and ns in which it is at least 1 (ns for zero),
// with a decimal fraction only as long as needed to be exact: 100ms, 1.5s,
// 1.000000001s, 0ns. Pure; any thread.
#pragma once

#include <chrono>
#include <string>

#include "platform/debug/debug.hpp"

namespace vorn::sdk {

// Wraps a duration so that DebugWriter::value writes its debug form.
struct DurationDebug {
  std::chrono::nanoseconds value;
  void debug_fmt(platform::debug::DebugWriter& w) const;
};

std::string duration_debug_text(std::chrono::nanoseconds d);

}  // namespace vorn::sdk
