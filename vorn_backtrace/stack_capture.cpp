/*
 * Captures up to 64 return addresses of the calling thread with backward-cpp and resolves each one
 * to a name and source place. It turns them into Frame values for the printer. Frames above the
 * one matching the fault address are marked hidden, as are frames named in the reporter's or
 * backward's namespace.
 */
#include "vorn_backtrace/stack_capture.hpp"

#include <backward.hpp>

#include <string_view>

namespace vorn::backtrace {
namespace {

constexpr std::size_t kMaxFrames = 64;

bool is_reporter_frame(std::string_view function) {
  return function.starts_with("vorn::backtrace::") || function.starts_with("backward::");
}

}  // namespace

std::vector<Frame> capture_stack(std::uintptr_t fault_pc) {
  backward::StackTrace trace;
  trace.load_here(kMaxFrames);
  backward::TraceResolver resolver;
  resolver.load_stacktrace(trace);

  std::size_t first_shown = 0;
  // Without an exact address match, first_shown stays 0, so only the namespace test hides frames.
  if (fault_pc != 0) {
    for (std::size_t i = 0; i < trace.size(); ++i) {
      if (reinterpret_cast<std::uintptr_t>(trace[i].addr) == fault_pc) {
        first_shown = i;
        break;
      }
    }
  }

  std::vector<Frame> frames;
  frames.reserve(trace.size());
  for (std::size_t i = 0; i < trace.size(); ++i) {
    backward::ResolvedTrace resolved = resolver.resolve(trace[i]);
    Frame frame;
    // The symbol's demangled name is fully qualified; the debug-information
    // name is the bare one, so it only stands in when there is no symbol.
    frame.function = !resolved.object_function.empty() ? std::move(resolved.object_function)
                                                       : std::move(resolved.source.function);
    frame.file = std::move(resolved.source.filename);
    frame.line = resolved.source.line;
    // Hiding uses the chosen name, so a frame with no symbol that falls back to its bare
    // debug-information name is not caught by the namespace prefixes.
    frame.hidden = i < first_shown || is_reporter_frame(frame.function);
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace vorn::backtrace
