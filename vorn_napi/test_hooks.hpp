// Test-only hooks, compiled only into the test addon (vorn_test.node; the
// shipped vorn.node links a version that installs nothing): a global object
// `__vornNapiTestHooks` (never on `exports`) that lets the JavaScript tests
// emit events inside an instance's span, reach the encodings directly and
// build instances without the path layer.
#pragma once

#include <node_api.h>

#include "platform/base/result.hpp"
#include "vorn_napi/binding_error.hpp"

namespace vorn::napi {

[[nodiscard]] Result<void, BindingError> install_test_hooks(napi_env env, napi_value exports);

}  // namespace vorn::napi
