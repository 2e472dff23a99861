// The one door from the binding to the path layer's construction: builds a
// `VornFs` from the core configuration on the system's own runtime, blocking
// the calling (JavaScript) thread until it is ready. A test seam replaces the
// construction for tests that need no file system.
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

// GenericFailure with kPathLayerMissing: the body of a method whose
// path-layer operation does not exist yet.
BindingError path_layer_missing();

// `VornFs::create` with `config`, run to completion on `runtime` while the
// calling thread waits; the tasks it starts (the sweeper among them) keep
// running on `runtime`. Errors: GenericFailure with the FsError's display
// text, or with the panic's text when the construction task threw (panic_error).
// REQUIRES: not called on one of `runtime`'s threads.
[[nodiscard]] Result<std::shared_ptr<core::VornFs>, BindingError> build_vorn_fs(core::VornFsConfig config,
                                                                              platform::rt::Runtime& runtime);

// Test seam: replaces build_vorn_fs for the process (test hooks only).
using VornFsFactory = Result<std::shared_ptr<core::VornFs>, BindingError> (*)(core::VornFsConfig config);
void set_test_vorn_fs_factory(VornFsFactory factory);

}  // namespace vorn::napi
