// Test-only Node addon: loading it installs the crash reporter, as the real
// module does at load; its functions crash natively in chosen ways.
//   nullWrite()  a write through a null pointer (SIGSEGV from the kernel)
//   abort()      std::abort (SIGABRT)
//   panic()      an exception escaping a noexcept function (std::terminate)
//   busError()   a read of a mapped file page past the file's end (SIGBUS)
//   illegal()    an undefined instruction (SIGILL)
//   divideByZero()  an integer division by zero (SIGFPE)
//   overflowOnThread()  endless recursion on a thread that called
//                prepare_thread (SIGSEGV on its alternate stack)
#include <node_api.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "vorn_backtrace/crash_reporter.hpp"

namespace crash_test_addon {
namespace {

// Volatile so that the compiler cannot see the null and turn the write into a trap.
int* volatile g_nowhere = nullptr;

[[gnu::noinline]] void write_through_null() { *g_nowhere = 42; }

[[gnu::noinline]] void break_invariant() { throw std::runtime_error("invariant broken in the test addon"); }

[[gnu::noinline]] void escape_noexcept() noexcept { break_invariant(); }

napi_value null_write(napi_env, napi_callback_info) {
  write_through_null();
  return nullptr;
}

napi_value abort_now(napi_env, napi_callback_info) { std::abort(); }

[[gnu::noinline]] int read_past_end_of_file() {
  FILE* f = ::tmpfile();
  const long page = ::sysconf(_SC_PAGESIZE);
  // A mapping of one page over an empty file: touching it is a bus error.
  auto* p = static_cast<volatile char*>(::mmap(nullptr, page, PROT_READ, MAP_SHARED, ::fileno(f), 0));
  return p[0];
}

napi_value bus_error(napi_env, napi_callback_info) {
  read_past_end_of_file();
  return nullptr;
}

napi_value illegal(napi_env, napi_callback_info) { __builtin_trap(); }

int volatile g_zero = 0;

napi_value divide_by_zero(napi_env, napi_callback_info) {
  int dividend = 1;
  const int divisor = g_zero;
  // An instruction the compiler cannot turn into something else (g++ makes
  // 1 / x a compare and a move).
  asm volatile("cltd\n\tidivl %1" : "+a"(dividend) : "r"(divisor) : "edx", "cc");
  return nullptr;
}

[[gnu::noinline]] int recurse(int depth) {
  if (depth < 0) return 0;  // never: the stack runs out first
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}

napi_value overflow_on_thread(napi_env, napi_callback_info) {
  std::thread([] {
    vorn::backtrace::prepare_thread();
    recurse(0);
  }).join();
  return nullptr;
}

napi_value panic(napi_env, napi_callback_info) {
  escape_noexcept();
  return nullptr;
}

bool export_function(napi_env env, napi_value exports, const char* name, napi_callback callback) {
  napi_value fn = nullptr;
  return napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &fn) == napi_ok &&
         napi_set_named_property(env, exports, name, fn) == napi_ok;
}

}  // namespace
}  // namespace crash_test_addon

NAPI_MODULE_INIT() {
  vorn::backtrace::install_crash_reporter();
  using namespace crash_test_addon;
  if (!export_function(env, exports, "nullWrite", null_write) ||
      !export_function(env, exports, "abort", abort_now) || !export_function(env, exports, "panic", panic) ||
      !export_function(env, exports, "busError", bus_error) || !export_function(env, exports, "illegal", illegal) ||
      !export_function(env, exports, "divideByZero", divide_by_zero) ||
      !export_function(env, exports, "overflowOnThread", overflow_on_thread)) {
    napi_throw_error(env, nullptr, "crash_test_addon: cannot define exports");
    return nullptr;
  }
  return exports;
}
