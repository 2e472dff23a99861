// The one door from the binding to the path layer `VornFs`, which is not
// built yet. Until it is, building a file system and running a method body
// fail here, with one text, as an internal bug; nothing pretends to succeed.
#pragma once

#include <memory>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/rt/runtime.hpp"
#include "vorn_core/config/config.hpp"
#include "vorn_napi/binding_error.hpp"

namespace vorn::core {
class VornFs;
}  // namespace vorn::core

namespace vorn::napi {

inline constexpr std::string_view kPathLayerMissing = "internal vorn bug: the path layer is not built yet";

// GenericFailure with kPathLayerMissing.
BindingError path_layer_missing();

// `VornFs::new` with `config`, run to completion on `runtime` from the
// calling (JavaScript) thread. Errors: the FsError's display text as
// GenericFailure. Today: always path_layer_missing().
[[nodiscard]] Result<std::shared_ptr<core::VornFs>, BindingError> build_vorn_fs(core::VornFsConfig config,
                                                                              platform::rt::Runtime& runtime);

// Test seam: replaces build_vorn_fs for the process (test hooks only).
using VornFsFactory = Result<std::shared_ptr<core::VornFs>, BindingError> (*)(core::VornFsConfig config);
void set_test_vorn_fs_factory(VornFsFactory factory);

}  // namespace vorn::napi
