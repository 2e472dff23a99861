// Display texts: the user-facing text of a value, as opposed to its debug text.
// A type takes part with a member
//   void display(std::string& out, bool alternate) const;
// and then formats with {fmt} as "{}" (plain) or "{:#}" (alternate form, for
// example an error followed by its chain of causes).
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <string>

#include "platform/debug/debug.hpp"

namespace vorn::platform::debug {

template <class T>
concept Displayable = requires(const T& v, std::string& out) { v.display(out, false); };

template <Displayable T>
std::string display_text(const T& v, bool alternate = false) {
  std::string out;
  v.display(out, alternate);
  return out;
}

// Puts a value's display text where a debug text is expected (a log field
// recorded "as display").
template <Displayable T>
struct AsDisplay {
  const T& value;
  void debug_fmt(DebugWriter& w) const { w.write(display_text(value)); }
};
template <Displayable T>
AsDisplay(const T&) -> AsDisplay<T>;

}  // namespace vorn::platform::debug

template <vorn::platform::debug::Displayable T>
struct fmt::formatter<T> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const T& v, Ctx& ctx) const {
    std::string out;
    v.display(out, alternate);
    return fmt::format_to(ctx.out(), "{}", out);
  }
};
