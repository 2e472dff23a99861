// `VornFileSystem`: the JavaScript class. Its native record (`Instance`) is
// attached to each object with napi_wrap and a type tag, so that methods
// recognise a foreign receiver. The record's fields are constant after
// construction; method tasks share it through std::shared_ptr, so it outlives
// the object while a task still runs, and a pending take-back keeps it past
// the object's collection until the take-back ends. Its telemetry is dropped
// with it (on the JavaScript thread).
#pragma once

#include <node_api.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/result.hpp"
#include "platform/rt/runtime.hpp"
#include "vorn_napi/binding_error.hpp"
#include "vorn_napi/js_config.hpp"
#include "vorn_napi/telemetry.hpp"

namespace vorn::core {
class VornFs;
}  // namespace vorn::core

namespace vorn::napi {

extern const napi_type_tag kVornFileSystemType;

struct Instance {
  std::uint64_t id = 0;
  InstanceTelemetry telemetry;
  std::string org;
  std::shared_ptr<core::VornFs> fs;
  // Whether writes of this instance wait to be taken back (set from any
  // thread by the journal's hook): its object's collection then leaves the
  // instance to finish them.
  std::shared_ptr<std::atomic<bool>> taking_back = std::make_shared<std::atomic<bool>>(false);
};

// Drops the instances of `orphans` (see `EnvData`) whose take-back ended.
// JavaScript thread.
void drop_orphans(std::vector<std::shared_ptr<Instance>>& orphans);

// The record behind a receiver. Errors: "Failed to unwrap exclusive
// reference of `VornFileSystem` type from napi value", with InvalidArg for
// an object that is not a VornFileSystem, else the failed call's status.
[[nodiscard]] Result<std::shared_ptr<Instance>, BindingError> unwrap_vorn_file_system(napi_env env, napi_value value);

// Reads the configuration object (JavaScript thread). Errors carry the
// field suffixes " on Record.field" from the innermost record outwards.
[[nodiscard]] Result<JsVornFileSystemConfig, BindingError> read_config(napi_env env, napi_value value);

// The system's own runtime, built at the first call; a failure to build it
// is kept and reported again by every call (GenericFailure).
[[nodiscard]] Result<platform::rt::Runtime*, BindingError> get_runtime();

// The constructor callback.
napi_value vorn_file_system_constructor(napi_env env, napi_callback_info info);

// The number the next successful configuration read takes (for tests).
std::uint64_t peek_next_instance_id();

}  // namespace vorn::napi
