/*
 * Builds the crash reporter's backtrace text as one string. render_backtrace writes a header, then
 * walks the frames in order. It counts consecutive hidden frames instead of printing them, and
 * emits one marker with that count before the next shown frame or at the end. paint adds a colour
 * code and a reset around a piece only when colour is on. show_hidden_frames matches the switch
 * value, and its no-argument form reads that value from the environment.
 */
#include "vorn_backtrace/backtrace_printer.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <iterator>

namespace vorn::backtrace {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kHeaderColor = "\x1b[1;36m";  // bold cyan
constexpr std::string_view kNameColor = "\x1b[32m";      // green
constexpr std::string_view kPlaceColor = "\x1b[35m";     // magenta
constexpr std::string_view kMarkerColor = "\x1b[36m";    // cyan

// Appends `text`, wrapped in `color` when colour is on.
void paint(std::string& out, bool color, std::string_view code, std::string_view text) {
  if (color) out += code;
  out += text;
  if (color) out += kReset;
}

void hidden_marker(std::string& out, bool color, std::size_t count) {
  out += "      ";
  paint(out, color, kMarkerColor,
        fmt::format("... {} frame{} of the crash reporter hidden ({}=1 shows them) ...", count,
                    count == 1 ? "" : "s", kFullBacktraceEnv));
  out += '\n';
}

}  // namespace

std::string render_backtrace(std::span<const Frame> frames, PrintStyle style) {
  std::string out;
  paint(out, style.color, kHeaderColor, "BACKTRACE");
  out += " (most recent call first)\n";
  if (frames.empty()) {
    out += "      <empty backtrace>\n";
    return out;
  }
  // Length of the current run of suppressed frames. It is flushed before each shown frame and once
  // more after the loop, so a run at the start or the end of the stack also gets its marker.
  std::size_t hidden_run = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& frame = frames[i];
    if (frame.hidden && !style.show_hidden) {
      ++hidden_run;
      continue;
    }
    if (hidden_run != 0) hidden_marker(out, style.color, hidden_run);
    hidden_run = 0;
    // The number is the frame's position in `frames`, not a count of shown frames. With three
    // hidden frames first, the first printed entry is numbered 3.
    fmt::format_to(std::back_inserter(out), "{:>4}: ", i);
    paint(out, style.color, kNameColor, frame.function.empty() ? "<unknown>" : frame.function);
    out += '\n';
    if (!frame.file.empty()) {
      out += "        at ";
      paint(out, style.color, kPlaceColor,
            frame.line != 0 ? fmt::format("{}:{}", frame.file, frame.line) : frame.file);
      out += '\n';
    }
  }
  if (hidden_run != 0) hidden_marker(out, style.color, hidden_run);
  return out;
}

bool show_hidden_frames(const char* switch_value) {
  if (switch_value == nullptr) return false;
  const std::string_view value = switch_value;
  // The match is exact and case-sensitive: "ON", "yes" and "" all give false.
  return value == "y" || value == "1" || value == "on";
}

bool show_hidden_frames() { return show_hidden_frames(::getenv(kFullBacktraceEnv)); }

}  // namespace vorn::backtrace
