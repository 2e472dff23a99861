#include "vorn_napi/fs_factory.hpp"

#include <atomic>
#include <mutex>

#include "platform/debug/display.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_napi/promise.hpp"

namespace vorn::napi {
namespace {
std::atomic<VornFsFactory> g_test_factory{nullptr};
}  // namespace

BindingError path_layer_missing() { return BindingError::generic(std::string(kPathLayerMissing)); }

void set_test_vorn_fs_factory(VornFsFactory factory) { g_test_factory.store(factory); }

namespace {

// Working directories that processes which ended without dropping their
// instances (process.exit, an uncaught exception) left in the temporary
// directory; live ones are locked or belong to a running process.
void reclaim_abandoned_working_dirs() {
  static std::once_flag once;
  std::call_once(once, [] {
    core::VornFs::reclaim_abandoned_working_dirs();
  });
}

}  // namespace

Result<std::shared_ptr<core::VornFs>, BindingError> build_vorn_fs(core::VornFsConfig config,
                                                                  platform::rt::Runtime& runtime) {
  reclaim_abandoned_working_dirs();
  if (VornFsFactory factory = g_test_factory.load()) return factory(std::move(config));
  auto built = runtime.block_on(core::VornFs::create(std::move(config)), platform::trace::new_context());
  if (!built) return Err(panic_error(built.error()));
  if (!*built) return Err(BindingError::generic(platform::debug::display_text(built->error())));
  return std::move(**built);
}

}  // namespace vorn::napi
