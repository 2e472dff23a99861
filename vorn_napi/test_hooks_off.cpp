// The shipped addon has no test hooks; vorn_test.node links test_hooks.cpp instead.
#include "vorn_napi/test_hooks.hpp"

namespace vorn::napi {

Result<void, BindingError> install_test_hooks(napi_env /*env*/, napi_value /*exports*/) { return {}; }

}  // namespace vorn::napi
