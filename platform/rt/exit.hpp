// Process exit: `park_threads` holds the threads of a runtime (or of the
// blocking pool) once each has finished the handler it runs, so that none
// of their work goes on while the process's exit handlers tear libraries
// down. Nothing is destroyed and nothing runs any more on those threads;
// only for a process that is ending. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <utility>

#include "platform/rt/runtime.hpp"

namespace vorn::platform::rt {

// Parks every thread of `rt` but the caller's; waits `limit` at most (a
// handler stuck in a call keeps its thread).
void park_threads(Runtime& rt, std::chrono::milliseconds limit);
// The same for the blocking pool, when it was ever started.
void park_blocking_pool(std::chrono::milliseconds limit);

namespace detail {
// The blocking pool's context and thread count; none before its first use.
std::pair<boost::asio::io_context*, std::size_t> started_blocking_pool();
}  // namespace detail

}  // namespace vorn::platform::rt
