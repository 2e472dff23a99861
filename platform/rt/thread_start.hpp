// A process-wide hook that every thread the system starts (runtime workers,
// the blocking pool, cache writers) runs first, before any task: the module
// uses it to give each thread what the crash reporter needs (an alternate
// signal stack). Set once at load; thread-safe.
#pragma once

namespace vorn::platform::rt {

using ThreadStartHook = void (*)() noexcept;

// Replaces the hook (nullptr: none). Threads already running are not revisited.
void set_thread_start_hook(ThreadStartHook hook) noexcept;

// Runs the hook, if any, on the calling thread.
void run_thread_start_hook() noexcept;

}  // namespace vorn::platform::rt
