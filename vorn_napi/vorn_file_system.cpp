/*
 * Implements the native side of the JavaScript `VornFileSystem` class. The constructor callback
 * requires `new` and reads two arguments. `construct` then builds an `Instance` (configuration,
 * optional log callback, and a core file system on the shared runtime) and attaches a heap-held
 * `shared_ptr` to the object with napi_wrap and a type tag. `unwrap_vorn_file_system` checks that
 * tag before unwrapping. When the object is collected, `finalize_instance` drops the instance's
 * telemetry, or parks the instance in the environment's orphans while a take-back is pending;
 * `drop_orphans` releases it later.
 */
#include "vorn_napi/vorn_file_system.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_napi/env_data.hpp"
#include "vorn_napi/fs_factory.hpp"
#include "vorn_napi/napi_support.hpp"
#include "vorn_napi/promise.hpp"

namespace vorn::napi {

// `unwrap_vorn_file_system` compares objects against this tag, so only objects wrapped by
// `construct` are read as holding a `shared_ptr<Instance>`.
const napi_type_tag kVornFileSystemType = {0x5a3c1e7f9b2d4a60ULL, 0x8e41c2d7a96f3b15ULL};

namespace {

std::atomic<std::uint64_t> g_next_instance_id{1};

}  // namespace

Result<platform::rt::Runtime*, BindingError> get_runtime() {
  // The lambda runs once across all threads, and its outcome is kept in `cell`, so a failed build
  // is never retried and every later call reports the same message.
  static std::once_flag once;
  static std::variant<platform::rt::Runtime*, std::string> cell;
  std::call_once(once, [] {
    try {
      cell = &platform::rt::Runtime::system();
    } catch (const std::exception& e) {
      cell = std::string(e.what());
    }
  });
  if (auto* rt = std::get_if<platform::rt::Runtime*>(&cell)) return *rt;
  return Err(BindingError::generic("failed to create the system's own runtime: " + std::get<std::string>(cell)));
}

namespace {

void finalize_instance(napi_env env, void* data, void* /*hint*/) {
  // Takes ownership of the `shared_ptr` allocated in `construct`, so it is deleted on both return
  // paths; after the move into orphans, only an empty pointer is deleted.
  std::unique_ptr<std::shared_ptr<Instance>> record(static_cast<std::shared_ptr<Instance>*>(data));
  // Writes it said it would take back are taken back all the same: the
  // instance stays until that ends (the hook's next call drops it).
  if ((*record)->taking_back->load())
    if (EnvData* env_state = env_data(env)) {
      env_state->orphans.push_back(std::move(*record));
      return;
    }
  (*record)->telemetry.drop();  // no record reaches the callback from now on
}

Result<void, BindingError> construct(napi_env env, napi_value this_arg, napi_value config_value, napi_value on_log) {
  VORN_TRY(JsVornFileSystemConfig config, read_config(env, config_value));
  ensure_subscriber();
  // The number is taken before the steps that can fail, so a failed construction still uses up an
  // id.
  std::uint64_t id = g_next_instance_id.fetch_add(1, std::memory_order_relaxed);
  auto instance = std::make_shared<Instance>();
  instance->id = id;
  VORN_TRY(napi_valuetype log_type, type_of(env, on_log));
  if (log_type != napi_undefined && log_type != napi_null) {
    std::optional<std::string> level = config.telemetry ? config.telemetry->log_level : std::nullopt;
    VORN_TRY(instance->telemetry, register_instance_telemetry(env, id, on_log, level));
  }
  instance->org = config.org;
  // Built outside the instance's span: construction events reach no callback.
  VORN_TRY(core::VornFsConfig core_config, make_vorn_fs_config(std::move(config)));
  // The sweeper's failures go to the instance's callback.
  core_config.wal.log_span = instance->telemetry.span();
  VORN_TRY(platform::rt::Runtime * runtime, get_runtime());
  VORN_TRY(instance->fs, build_vorn_fs(std::move(core_config), *runtime));
  // Writes still to take back hold the event loop open.
  if (instance->fs) {
    VORN_TRY(std::function<void(bool)> hold, take_back_hold(env, instance->taking_back));
    instance->fs->on_take_backs_pending(std::move(hold));
  }

  // Allocated on the heap because napi_wrap keeps only a raw pointer; if the wrap fails, no
  // finaliser will run, so the pointer is deleted here.
  auto* record = new std::shared_ptr<Instance>(std::move(instance));
  napi_status s = napi_wrap(env, this_arg, record, &finalize_instance, nullptr, nullptr);
  if (s != napi_ok) {
    delete record;
    return Err(call_failed(s, "Failed to initialize class `VornFileSystem`"));
  }
  s = napi_type_tag_object(env, this_arg, &kVornFileSystemType);
  // Nothing is deleted here, because the wrap already succeeded and its finaliser owns `record`.
  if (s != napi_ok) return Err(call_failed(s, "Failed to initialize class `VornFileSystem`: type tag"));
  return {};
}

}  // namespace

void drop_orphans(std::vector<std::shared_ptr<Instance>>& orphans) {
  std::vector<std::shared_ptr<Instance>> done;
  // Finished instances are moved out first, and their telemetry is dropped after the erase pass.
  std::erase_if(orphans, [&](std::shared_ptr<Instance>& kept) {
    if (kept->taking_back->load()) return false;
    done.push_back(std::move(kept));
    return true;
  });
  for (const std::shared_ptr<Instance>& instance : done) instance->telemetry.drop();
}

std::uint64_t peek_next_instance_id() { return g_next_instance_id.load(std::memory_order_relaxed); }

Result<std::shared_ptr<Instance>, BindingError> unwrap_vorn_file_system(napi_env env, napi_value value) {
  constexpr const char* kMessage = "Failed to unwrap exclusive reference of `VornFileSystem` type from napi value";
  bool tagged = false;
  if (napi_status s = napi_check_object_type_tag(env, value, &kVornFileSystemType, &tagged); s != napi_ok)
    return Err(call_failed(s, kMessage));
  if (!tagged) return Err(BindingError::invalid_arg(kMessage));
  void* data = nullptr;
  if (napi_status s = napi_unwrap(env, value, &data); s != napi_ok) return Err(call_failed(s, kMessage));
  // Returns a copy, so a method task keeps the instance alive even if the object is collected
  // meanwhile.
  return *static_cast<std::shared_ptr<Instance>*>(data);
}

napi_value vorn_file_system_constructor(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    if (t_constructing) return nullptr;
    // As an ES class: a plain call (no new.target) would wrap whatever `this` is.
    napi_value new_target = nullptr;
    if (napi_get_new_target(env, info, &new_target) != napi_ok || new_target == nullptr) {
      napi_throw_type_error(env, nullptr, "Class constructor VornFileSystem cannot be invoked without 'new'");
      return nullptr;
    }
    // args[0] is the configuration and args[1] the log callback, which may be undefined or null.
    auto call = get_call_info(env, info, 2);
    if (!call) {
      throw_binding_error(env, call.error());
      return nullptr;
    }
    auto done = construct(env, call->this_arg, call->args[0], call->args[1]);
    // Failures become JavaScript exceptions; the callback returns null either way.
    if (!done) throw_binding_error(env, done.error());
    return nullptr;
  });
}

}  // namespace vorn::napi
