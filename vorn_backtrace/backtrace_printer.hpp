// Renders a captured call stack as the crash reporter prints it: a header
// line with the word BACKTRACE, then one entry per frame, most recent call
// first, with its number and function name and, when known, a second line
// with the source file and line. Frames marked hidden (the reporter's own
// plumbing) are collapsed, each run of them into one marker line, unless the
// full view is asked for. Pure text building, no I/O; thread-safe.
//
// Example:
//   std::string text = render_backtrace(frames, {.color = stderr_color_enabled(),
//                                                .show_hidden = show_hidden_frames()});
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vorn::backtrace {

// The environment switch that shows hidden frames when set to "y", "1" or "on".
inline constexpr const char* kFullBacktraceEnv = "VORN_BACKTRACE_FULL";

struct Frame {
  std::string function;  // demangled name; empty when it could not be resolved
  std::string file;      // empty when there is no debug information
  unsigned line = 0;     // 0 when unknown
  bool hidden = false;   // the reporter's own plumbing
};

struct PrintStyle {
  bool color = false;
  bool show_hidden = false;
};

// The whole backtrace text, ending with a line feed. No frames at all gives
// the header and "<empty backtrace>".
[[nodiscard]] std::string render_backtrace(std::span<const Frame> frames, PrintStyle style);

// Whether the switch value (absent when the variable is unset) asks for hidden frames.
[[nodiscard]] bool show_hidden_frames(const char* switch_value);

// The switch as set in this process's environment.
[[nodiscard]] bool show_hidden_frames();

}  // namespace vorn::backtrace
