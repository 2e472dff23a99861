// Test-only Node addon: loading it installs the crash reporter, as the real
// module does at load; its functions crash natively in chosen ways.
//   nullWrite()  a write through a null pointer (SIGSEGV from the kernel)
//   abort()      std::abort (SIGABRT)
//   panic()      an exception escaping a noexcept function (std::terminate)
#include <node_api.h>

#include <cstdlib>
#include <stdexcept>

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
      !export_function(env, exports, "abort", abort_now) || !export_function(env, exports, "panic", panic)) {
    napi_throw_error(env, nullptr, "crash_test_addon: cannot define exports");
    return nullptr;
  }
  return exports;
}
