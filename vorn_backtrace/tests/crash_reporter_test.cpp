#include "vorn_backtrace/crash_reporter.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>

#if defined(__SANITIZE_THREAD__)
// The reporter has to see SIGSEGV before ThreadSanitizer does, and it
// allocates while handling a fatal signal (the process ends right after),
// which ThreadSanitizer would otherwise report at every allocation.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "handle_segv=0:report_signal_unsafe=0";
}
#endif

// Not inside vorn::backtrace: the reporter hides frames of its own namespace.
namespace crash_reporter_test {
namespace {

using vorn::backtrace::install_crash_reporter;

// Death tests: each runs in a child that installs the reporter and crashes.
// The thorough checks (exact banner bytes, colour, chaining inside Node) are
// the child-process tests in test/backtrace/.

int* volatile g_nowhere = nullptr;

[[noreturn, gnu::noinline]] void install_and_abort() {
  ::setenv("NO_COLOR", "1", 1);
  install_crash_reporter();
  install_crash_reporter();  // a second call changes nothing
  std::abort();
}

[[gnu::noinline]] void throw_runtime_error() { throw std::runtime_error("boom"); }
[[gnu::noinline]] void escape_noexcept() noexcept { throw_runtime_error(); }

TEST(CrashReporterDeathTest, AbortPrintsBannerAndBacktraceAndDiesBySigabrt) {
  EXPECT_EXIT(install_and_abort(), testing::KilledBySignal(SIGABRT),
              "Fatal crash .*backtrace:.*BACKTRACE \\(most recent call first\\).*install_and_abort");
}

TEST(CrashReporterDeathTest, UncaughtExceptionPrintsPanicReportThenCrashReport) {
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "1", 1);
        install_crash_reporter();
        escape_noexcept();
      },
      testing::KilledBySignal(SIGABRT),
      "The process panicked\\.\nMessage:  uncaught exception of type 'std::runtime_error': boom\n"
      ".*Fatal crash .*BACKTRACE.*escape_noexcept");
}

#if !defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer its own SIGSEGV handler comes first and ends the process.
TEST(CrashReporterDeathTest, NullWriteDiesBySigsegvAfterTheReport) {
  EXPECT_EXIT(
      {
        install_crash_reporter();
        *g_nowhere = 1;
      },
      testing::KilledBySignal(SIGSEGV), "Fatal crash .*BACKTRACE");
}
#endif

}  // namespace
}  // namespace crash_reporter_test
