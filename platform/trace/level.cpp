/*
 * Maps levels to upper-case names by indexing one table whose order must match the Level numbers,
 * and parses those names in any letter case.
 */
#include "platform/trace/level.hpp"

#include <array>
#include <cctype>

namespace vorn::platform::trace {

namespace {
constexpr std::array<std::string_view, 5> kNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
}

std::string_view level_name(Level level) {
  auto i = static_cast<std::size_t>(level);
  return i < kNames.size() ? kNames[i] : std::string_view("ERROR");
}

std::optional<Level> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    std::string_view name = kNames[i];
    if (name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < name.size() && same; ++k)
      same = std::toupper(static_cast<unsigned char>(text[k])) == name[k];
    if (same) return static_cast<Level>(i);
  }
  return std::nullopt;
}

}  // namespace vorn::platform::trace
