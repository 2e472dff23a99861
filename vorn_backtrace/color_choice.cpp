/*
 * Applies a fixed precedence: NO_COLOR turns colour off, then FORCE_COLOR turns it on, then
 * descriptor 2 being a terminal decides. Only whether each variable is present counts, not its
 * value.
 */
#include "vorn_backtrace/color_choice.hpp"

#include <stdlib.h>
#include <unistd.h>

namespace vorn::backtrace {

bool choose_color(bool no_color_set, bool force_color_set, bool stderr_is_terminal) {
  if (no_color_set) return false;
  if (force_color_set) return true;
  return stderr_is_terminal;
}

bool stderr_color_enabled() {
  return choose_color(::getenv("NO_COLOR") != nullptr, ::getenv("FORCE_COLOR") != nullptr,
                      ::isatty(STDERR_FILENO) == 1);
}

}  // namespace vorn::backtrace
