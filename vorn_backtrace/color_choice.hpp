// Colour choice for the crash reporter's printed reports (panic report and
// backtrace): NO_COLOR set to any value (also empty) turns colour off; else
// FORCE_COLOR set to any value turns it on; else colour exactly when standard
// error is a terminal. Decided afresh each time a report is printed, so a
// change of the environment after installation counts. The crash banner is
// not subject to it: its escape sequences are always written.
// Stateless; reads the environment, so not safe against a concurrent setenv.
#pragma once

namespace vorn::backtrace {

// The rule itself, from its three inputs.
[[nodiscard]] bool choose_color(bool no_color_set, bool force_color_set, bool stderr_is_terminal);

// The rule applied to this process's environment and file descriptor 2.
[[nodiscard]] bool stderr_color_enabled();

}  // namespace vorn::backtrace
