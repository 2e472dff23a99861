// Severity levels of spans and events, ordered TRACE < DEBUG < INFO < WARN <
// ERROR; the numbers are part of the contract (log callbacks compare them).
// Plain values, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::platform::trace {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level);

// Reads a level name in any letter case ("debug", "WARN"); None for any other text.
std::optional<Level> parse_level(std::string_view text);

}  // namespace vorn::platform::trace
