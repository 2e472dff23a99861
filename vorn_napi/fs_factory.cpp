#include "vorn_napi/fs_factory.hpp"

#include <atomic>

namespace vorn::napi {
namespace {
std::atomic<VornFsFactory> g_test_factory{nullptr};
}  // namespace

BindingError path_layer_missing() { return BindingError::generic(std::string(kPathLayerMissing)); }

void set_test_vorn_fs_factory(VornFsFactory factory) { g_test_factory.store(factory); }

Result<std::shared_ptr<core::VornFs>, BindingError> build_vorn_fs(core::VornFsConfig config,
                                                                  platform::rt::Runtime& /*runtime*/) {
  if (VornFsFactory factory = g_test_factory.load()) return factory(std::move(config));
  // When the path layer lands: block this thread on `VornFs::new(config)` run
  // on `runtime`, and map its FsError to GenericFailure with its display text.
  return Err(path_layer_missing());
}

}  // namespace vorn::napi
