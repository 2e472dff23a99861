// Module load. The static initialisers below run, in this order, when the
// library is loaded: they fill the ExportRegistry, install the crash
// reporter and prepare the process for the TLS clients. The entry point then
// turns the registry into `exports` for each Node.js environment that
// requires the module, and creates that environment's binding runtime.
#include <node_api.h>

#include <fmt/format.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "platform/concurrent/guarded.hpp"
#include "platform/rt/exit.hpp"
#include "platform/rt/thread_start.hpp"
#include "vorn_backtrace/crash_reporter.hpp"
#include "vorn_napi/env_data.hpp"
#include "vorn_napi/methods.hpp"
#include "vorn_napi/mp_subscription.hpp"
#include "vorn_napi/napi_support.hpp"
#include "vorn_napi/promise.hpp"
#include "vorn_napi/registry.hpp"
#include "vorn_napi/test_hooks.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {

thread_local bool t_constructing = false;

EnvData* env_data(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<EnvData*>(data);
}

namespace {

void register_vorn_file_system_class() { ExportRegistry::instance().add_class(kVornFileSystemType, "VornFileSystem"); }

void register_vorn_file_system_methods() {
  ExportRegistry::instance().add_properties(kVornFileSystemType, vorn_file_system_properties());
}

void on_load() {
  static std::once_flag crash_reporter_once;
  std::call_once(crash_reporter_once, [] {
    backtrace::install_crash_reporter();
    // Every thread the system starts gets an alternate signal stack, so a
    // stack overflow on it is reported too.
    platform::rt::set_thread_start_hook(&backtrace::prepare_thread);
  });
  // The TLS policy is applied per connection context (platform/tls), never
  // to the process's OpenSSL, which belongs to Node; gRPC's resolver is
  // chosen when the first client is built (sdk/client), without leaving
  // anything in the process's environment.
}

Result<napi_value, BindingError> rw_mode_to_js_object(napi_env env) {
  napi_value object = nullptr;
  if (napi_status s = napi_create_object(env, &object); s != napi_ok)
    return Err(call_failed(s, "Failed to create the RwMode object"));
  for (auto [key, value] : {std::pair{"Ro", "ro"}, std::pair{"Rw", "rw"}}) {
    VORN_TRY(napi_value v, make_string(env, value));
    if (napi_status s = napi_set_named_property(env, object, key, v); s != napi_ok)
      return Err(call_failed(s, "Failed to set an RwMode property"));
  }
  return object;
}

void register_rw_mode() { ExportRegistry::instance().add_export("RwMode", &rw_mode_to_js_object); }

void register_mp_subscription_class() { ExportRegistry::instance().add_class(kMpSubscriptionType, "MpSubscription"); }

void register_mp_subscription_methods() {
  ExportRegistry::instance().add_properties(kMpSubscriptionType, mp_subscription_properties());
}

struct StaticInit {
  explicit StaticInit(void (*step)()) { step(); }
};
// Order matters: the methods attach to the class registered before them.
const StaticInit init_1(&register_vorn_file_system_class);
const StaticInit init_2(&register_vorn_file_system_methods);
const StaticInit init_3(&on_load);
const StaticInit init_4(&register_rw_mode);
const StaticInit init_5(&register_mp_subscription_class);
const StaticInit init_6(&register_mp_subscription_methods);

// Defines one class: the constructor with the class, every other record on
// the prototype (so that a foreign receiver reaches our callback instead of
// V8's own "Illegal invocation"). Methods are made as named functions, so
// that each has its `name`, as a method of a JavaScript class does.
Result<napi_value, BindingError> define_class(napi_env env, const ClassEntry& entry) {
  auto fail = [&](napi_status s) {
    return Err(call_failed(s, fmt::format("Failed to register class `{}`", entry.js_name)));
  };
  napi_callback ctor = &refusing_constructor;
  std::vector<napi_property_descriptor> props;
  for (const PropertyRecord& r : entry.properties) {
    if (r.is_constructor) {
      ctor = r.method;
      continue;
    }
    napi_value fn = nullptr;
    if (napi_status s = napi_create_function(env, r.name, NAPI_AUTO_LENGTH, r.method, nullptr, &fn); s != napi_ok)
      return fail(s);
    props.push_back(napi_property_descriptor{r.name, nullptr, nullptr, nullptr, nullptr, fn, r.attributes, nullptr});
  }
  napi_value cls = nullptr, prototype = nullptr;
  if (napi_status s = napi_define_class(env, entry.js_name, NAPI_AUTO_LENGTH, ctor, nullptr, 0, nullptr, &cls);
      s != napi_ok)
    return fail(s);
  if (napi_status s = napi_get_named_property(env, cls, "prototype", &prototype); s != napi_ok) return fail(s);
  if (napi_status s = napi_define_properties(env, prototype, props.size(), props.data()); s != napi_ok)
    return fail(s);
  return cls;
}

// The environments whose binding runtime still runs, for the process's exit
// handler. Never destroyed: the handler runs among the static destructors.
platform::concurrent::Guarded<std::set<EnvData*>>& live_envs() {
  static auto* envs = new platform::concurrent::Guarded<std::set<EnvData*>>();
  return *envs;
}

// Node runs no environment clean-up hook on process.exit() or on an uncaught
// exception: it goes straight to the C library's exit, whose handlers tear
// down libraries (the crypto library among them) while our threads may still
// use them. Registered after those libraries' own handlers, this one runs
// before them and stops every runtime's work first.
void stop_runtimes_at_exit() {
  constexpr auto kLimit = std::chrono::seconds(2);
  {
    auto envs = live_envs().lock();
    for (EnvData* data : *envs) {
      if (data->runtime) platform::rt::park_threads(*data->runtime, kLimit);
    }
  }
  // The file systems' own work (sessions, listeners, uploads) runs there,
  // and its blocking calls (requests, file I/O) in the pool.
  platform::rt::park_threads(platform::rt::Runtime::system(), kLimit);
  platform::rt::park_blocking_pool(kLimit);
}

void cleanup_env(void* arg) {
  // Stops the binding's runtime: its tasks are aborted and its threads joined
  // before the environment goes.
  auto* data = static_cast<EnvData*>(arg);
  live_envs().lock()->erase(data);
  for (const std::shared_ptr<Instance>& kept : data->orphans) kept->telemetry.drop();
  data->orphans.clear();
  abort_started_here(*data);
  data->runtime.reset();
}

void delete_env_data(napi_env /*env*/, void* data, void* /*hint*/) {
  live_envs().lock()->erase(static_cast<EnvData*>(data));
  delete static_cast<EnvData*>(data);
}

Result<napi_value, BindingError> register_module(napi_env env, napi_value exports) {
  const ExportRegistry& registry = ExportRegistry::instance();
  for (const ExportEntry& entry : registry.exports()) {
    auto value = entry.build(env);
    napi_status s = value ? napi_set_named_property(env, exports, entry.js_name, *value) : napi_generic_failure;
    if (s != napi_ok) return Err(call_failed(s, fmt::format("Failed to register export `{}`", entry.js_name)));
  }
  auto data = std::make_unique<EnvData>();
  for (const ClassEntry& entry : registry.classes()) {
    VORN_TRY(napi_value cls, define_class(env, entry));
    napi_ref* slot = same_type(entry.type, kVornFileSystemType) ? &data->vorn_file_system_class
                                                                : &data->mp_subscription_class;
    napi_status s = napi_create_reference(env, cls, 1, slot);
    if (s == napi_ok) s = napi_set_named_property(env, exports, entry.js_name, cls);
    if (s != napi_ok) return Err(call_failed(s, fmt::format("Failed to register class `{}`", entry.js_name)));
  }
  data->dirents_builder = make_dirents_builder(env);
  // Bodies run here only between their awaits (I/O and blocking calls run
  // elsewhere), so a few threads keep up with the JavaScript thread; a thread
  // per core only added wake-ups and lock traffic (a warm tree walk took
  // about a third longer with 8 than with 4).
  const std::size_t threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  try {
    data->runtime = std::make_unique<platform::rt::Runtime>("vorn-binding", threads);
  } catch (const std::exception& e) {
    napi_fatal_error("vorn", NAPI_AUTO_LENGTH, fmt::format("cannot create the binding's runtime: {}", e.what()).c_str(),
                     NAPI_AUTO_LENGTH);
  }
  EnvData* raw = data.release();
  if (napi_status s = napi_set_instance_data(env, raw, &delete_env_data, nullptr); s != napi_ok) {
    delete raw;
    return Err(call_failed(s, "Failed to set the module's instance data"));
  }
  if (napi_status s = napi_add_env_cleanup_hook(env, &cleanup_env, raw); s != napi_ok)
    return Err(call_failed(s, "Failed to add the environment clean-up hook"));
  live_envs().lock()->insert(raw);
  static std::once_flag exit_handler_once;
  std::call_once(exit_handler_once, [] {
    // The crypto library registers its exit handler on first use, which may
    // come later than this: initialised first, it is torn down after ours.
    OPENSSL_init_ssl(0, nullptr);
    std::atexit(&stop_runtimes_at_exit);
  });
  VORN_TRY_VOID(install_test_hooks(env, exports));
  return exports;
}

}  // namespace
}  // namespace vorn::napi

NAPI_MODULE_INIT() {
  return vorn::napi::guarded(env, [&]() -> napi_value {
    auto result = vorn::napi::register_module(env, exports);
    if (!result) {
      vorn::napi::throw_binding_error(env, result.error());
      return nullptr;
    }
    return *result;
  });
}
