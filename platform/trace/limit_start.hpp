// Where a limit on a step counts from, read from the task's call context
// (context.hpp): the one carrier of a call's start.
#pragma once

#include <chrono>
#include <memory>

#include "platform/trace/context.hpp"

namespace vorn::platform::trace {

// Where a limit on a step that begins now counts from: the start of the
// call the current task works for, so that a call that waited its turn has
// that much less left; now outside calls, where each step of a background
// task (a sweeper's upload, a settling retried later) is bounded on its own.
inline std::chrono::steady_clock::time_point limit_start() {
  const std::shared_ptr<CallClock> call = current_call();
  return call ? call->began : std::chrono::steady_clock::now();
}

}  // namespace vorn::platform::trace
