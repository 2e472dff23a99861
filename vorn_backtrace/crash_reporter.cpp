#include "vorn_backtrace/crash_reporter.hpp"

#include <cxxabi.h>
#include <errno.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <typeinfo>

#include "vorn_backtrace/backtrace_printer.hpp"
#include "vorn_backtrace/color_choice.hpp"
#include "vorn_backtrace/stack_capture.hpp"

namespace vorn::backtrace {
namespace {

constexpr std::array<int, 5> kSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// libdw needs deep stacks while it reads line tables; 64 KiB was not enough.
constexpr std::size_t kAltStackSize = std::size_t{8} << 20;

// The actions that were in place before ours, by position in kSignals.
// Written before our handler is attached and constant afterwards, so the
// handler reads them without a lock.
std::array<struct sigaction, kSignals.size()> g_previous{};

// The handler slot: set once the handler is attached; never cleared.
std::mutex g_slot_mutex;
bool g_attached = false;  // guarded by g_slot_mutex

// Set by the first crash that prints a report. A crash inside the report,
// or on a second thread meanwhile, skips the report and just proceeds.
std::atomic<bool> g_reporting{false};

void write_all(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing may stop the crash: give up quietly
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// --- panic report ---------------------------------------------------------

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

void print_panic_report(std::string_view message, std::optional<std::source_location> where) noexcept {
  try {
    const bool color = stderr_color_enabled();
    std::string out = "\n";
    out += color ? "\x1b[1;31mThe process panicked.\x1b[0m\n" : "The process panicked.\n";
    out += fmt::format("Message:  {}\n", message);
    if (where) out += fmt::format("Location: {}:{}\n", where->file_name(), where->line());
    write_all(out);
  } catch (...) {
    write_all("\nThe process panicked.\n");
  }
}

[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current()) noexcept {
  print_panic_report(message, where);
  std::abort();
}

std::string describe_termination() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "std::terminate called without an active exception";
  const std::type_info* type = abi::__cxa_current_exception_type();
  const std::string type_name = type != nullptr ? demangle(type->name()) : "unknown";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return fmt::format("uncaught exception of type '{}': {}", type_name, e.what());
  } catch (...) {
    return fmt::format("uncaught exception of type '{}'", type_name);
  }
}

[[noreturn]] void on_terminate() noexcept {
  std::string message;
  try {
    message = describe_termination();
  } catch (...) {
    message = "uncaught exception";
  }
  print_panic_report(message, std::nullopt);
  std::abort();
}

// --- crash path -----------------------------------------------------------

std::uintptr_t context_pc(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

const struct sigaction& previous_action(int signo) {
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    if (kSignals[i] == signo) return g_previous[i];
  return g_previous[0];  // unreachable: we handle only kSignals
}

bool is_real_handler(const struct sigaction& action) {
  if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction != nullptr;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void call_handler(const struct sigaction& action, int signo, siginfo_t* info, void* context) {
  if (action.sa_flags & SA_SIGINFO)
    action.sa_sigaction(signo, info, context);
  else
    action.sa_handler(signo);
}

void on_crash(std::uintptr_t fault_pc) noexcept {
  // One block, result ignored: the banner must come out even when the rest fails.
  (void)!::write(STDERR_FILENO, kCrashBanner.data(), kCrashBanner.size());
  try {
    const std::vector<Frame> frames = capture_stack(fault_pc);
    write_all(render_backtrace(frames, {.color = stderr_color_enabled(), .show_hidden = show_hidden_frames()}));
  } catch (...) {
  }
}

// A signal some process sent with kill(2) or sigqueue(3), Node's
// process.kill among them, as opposed to a fault the kernel raised
// (si_code > 0) or an abort()/raise() of this very process (SI_TKILL from
// our own pid), which are crashes.
bool sent_by_a_process(const siginfo_t* info) {
  if (info == nullptr || info->si_code > 0) return false;
  return !(info->si_code == SI_TKILL && info->si_pid == ::getpid());
}

// Hands a signal that is no crash to the handler that was there before us,
// as if we were not installed.
void pass_on(int signo, const struct sigaction& previous, siginfo_t* info, void* context) {
  if (is_real_handler(previous)) {
    call_handler(previous, signo, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN) return;
  // The default action ends the process; the signal stays blocked until
  // this handler returns, so the raise takes effect then.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signo, &fallback, nullptr);
  ::raise(signo);
}

void on_signal(int signo, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const struct sigaction& previous = previous_action(signo);
  if (sent_by_a_process(info)) {
    pass_on(signo, previous, info, context);
    errno = saved_errno;
    return;
  }
  bool previous_ran = false;
  if ((signo == SIGSEGV || signo == SIGBUS) && is_real_handler(previous)) {
    // A handler that recovers from the fault (V8's WebAssembly trap handler)
    // moves the interrupted context to a landing pad. One that returns with
    // the context unchanged has declined: the fault is a real crash.
    const std::uintptr_t pc = context_pc(context);
    call_handler(previous, signo, info, context);
    if (context_pc(context) != pc) {
      errno = saved_errno;
      return;
    }
    previous_ran = true;
  }

  if (!g_reporting.exchange(true)) on_crash(context_pc(context));

  // Let the crash proceed as it would have without us. The signal stays
  // blocked until this handler returns, so the raise takes effect then
  // (a fault that raise cannot repeat recurs when the instruction reruns).
  // A previous handler that already ran once is not run a second time.
  struct sigaction restore = previous;
  if (previous_ran) {
    restore = {};
    restore.sa_handler = SIG_DFL;
    sigemptyset(&restore.sa_mask);
  }
  ::sigaction(signo, &restore, nullptr);
  ::raise(signo);
  errno = saved_errno;
}

// An alternate signal stack for the calling thread, so that a stack
// overflow still reaches the handler. Freed when the thread ends.
class AltStack {
 public:
  AltStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= kAltStackSize)
      return;  // the thread already has one large enough; its owner frees it
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* base = ::mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return;  // the handler then runs on the thread's own stack
    ::mprotect(base, page, PROT_NONE);  // guard page below the stack
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(base) + page;
    stack.ss_size = kAltStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(base, kAltStackSize + page);
      return;
    }
    base_ = base;
    length_ = kAltStackSize + page;
  }
  ~AltStack() {
    if (base_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) ::munmap(base_, length_);
  }
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  void* base_ = nullptr;
  std::size_t length_ = 0;
};

void install_alt_stack() { thread_local AltStack stack; }

// REQUIRES: g_slot_mutex held.
bool attach_handler() {
  for (std::size_t i = 0; i < kSignals.size(); ++i)
    if (::sigaction(kSignals[i], nullptr, &g_previous[i]) != 0) return false;
  struct sigaction ours {};
  ours.sa_sigaction = &on_signal;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  for (int signo : kSignals)
    if (::sigaction(signo, &ours, nullptr) != 0) return false;
  return true;
}

}  // namespace

void install_crash_reporter() {
  std::lock_guard lock(g_slot_mutex);
  if (g_attached) return;
  std::set_terminate(&on_terminate);
  install_alt_stack();
  if (!attach_handler()) panic("failed to attach crash handler");
  g_attached = true;
}

void prepare_thread() noexcept {
  try {
    install_alt_stack();
  } catch (...) {
  }
}

void report_panic(std::string_view message) noexcept { print_panic_report(message, std::nullopt); }

}  // namespace vorn::backtrace
