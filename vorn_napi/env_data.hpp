// Per-environment state of the module (one per Node.js main thread or worker):
// the binding's runtime that runs method bodies, and references to the class
// constructors. Made by the entry point; the runtime is shut down by the
// environment's clean-up hook. JavaScript thread only, except the runtime
// itself, which is thread-safe.
#pragma once

#include <node_api.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/rt/runtime.hpp"

namespace vorn::napi {

class TaskStarter;  // promise.cpp
class ThreadsafeFunction;
struct Instance;

struct EnvData {
  std::unique_ptr<platform::rt::Runtime> runtime;  // none after the clean-up hook
  napi_ref vorn_file_system_class = nullptr;
  napi_ref mp_subscription_class = nullptr;
  napi_ref dirents_builder = nullptr;  // see make_dirents_builder
  std::shared_ptr<TaskStarter> starter;  // made by the first method call
  // Carries every promise method's outcome back; made by the first call (or
  // instance),
  // referenced while `in_flight` > 0 or `take_backs` > 0 (`holding_loop`).
  std::shared_ptr<ThreadsafeFunction> settle_queue;
  std::size_t in_flight = 0;  // promise calls started and not yet settled
  // Instances with writes still to take back (counted from any thread).
  std::shared_ptr<std::atomic<std::int64_t>> take_backs = std::make_shared<std::atomic<std::int64_t>>(0);
  bool holding_loop = false;  // whether the settle queue is referenced
  // Instances whose object was collected while they had writes to take
  // back: kept until their take-back ends or gives up (`drop_orphans`).
  std::vector<std::shared_ptr<Instance>> orphans;
};

// The state of `env`; nullptr before registration.
EnvData* env_data(napi_env env);

// Set while the binding itself constructs an instance (napi_new_instance
// from native code): constructors then return without reading arguments.
extern thread_local bool t_constructing;

}  // namespace vorn::napi
