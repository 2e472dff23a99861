// Test-only hooks, installed only when VORN_NAPI_TEST_HOOKS=1 is set when the
// module is required: a global object `__vornNapiTestHooks` (never on
// `exports`) that lets the JavaScript tests emit events inside an instance's
// span, reach the encodings directly and build instances without the path
// layer. Without the variable nothing is installed.
#pragma once

#include <node_api.h>

#include "platform/base/result.hpp"
#include "vorn_napi/binding_error.hpp"

namespace vorn::napi {

[[nodiscard]] Result<void, BindingError> install_test_hooks(napi_env env, napi_value exports);

}  // namespace vorn::napi
