// Captures the calling thread's stack and resolves names and source places
// from debug information (backward-cpp over libdw). Used by the crash
// reporter from its signal handler; it allocates, which is accepted there:
// the process is going down either way.
#pragma once

#include <cstdint>
#include <vector>

#include "vorn_backtrace/backtrace_printer.hpp"

namespace vorn::backtrace {

// The frames from the caller outwards, at most 64. With `fault_pc` set (the
// program counter of an interrupted context) every frame before the one at
// that address is hidden: they are the reporter and the signal trampoline.
// Frames of the reporter itself are hidden wherever they are.
[[nodiscard]] std::vector<Frame> capture_stack(std::uintptr_t fault_pc);

}  // namespace vorn::backtrace
