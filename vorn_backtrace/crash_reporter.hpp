// The crash reporter: makes two kinds of failure visible on standard error.
//  - A panic (std::terminate: an exception nobody caught, a noexcept
//    violation, a broken invariant that must end the process) prints the
//    panic report (headline, message, location when known) and aborts; the
//    abort then goes through the crash path below, whose backtrace shows
//    where the panic came from.
//  - A fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) writes the
//    crash banner with one write(2), prints a backtrace of the crashing
//    thread, then lets the crash take its normal course: the process ends by
//    the same signal.
// The handler chains to the one installed before it. A signal that another
// process (or process.kill) sent goes to that handler untouched: only a fault
// or an abort of this process is a crash. For SIGSEGV and SIGBUS the previous
// handler runs first (inside Node it recovers WebAssembly out-of-bounds traps
// by redirecting the interrupted context); the report is printed only when it
// returned without redirecting.
// Process-wide; installed once, never removed.
#pragma once

#include <string_view>

namespace vorn::backtrace {

// Written first on every fatal signal, whatever the colour choice.
inline constexpr std::string_view kCrashBanner = "\n\x1b[1;31mFatal crash \xe2\x80\x94 backtrace:\x1b[0m\n\n";
static_assert(kCrashBanner.size() == 40);

// Installs the panic hook (std::set_terminate) and attaches the signal
// handler; later calls do nothing. The calling thread gets an alternate
// signal stack (prepare_thread). When a handler cannot be attached the
// process stops with the panic "failed to attach crash handler".
// REQUIRES: called at load time, before other threads of the module run.
void install_crash_reporter();

// Gives the calling thread an 8 MiB alternate signal stack, unless it has
// one, so that a stack overflow on it is still reported; the stack is freed
// when the thread ends. Every thread the module starts calls it first.
void prepare_thread() noexcept;

// Prints the panic report (headline, message) to standard error and returns:
// for a panic that the caller survives, such as an exception that ended a task.
void report_panic(std::string_view message) noexcept;

}  // namespace vorn::backtrace
