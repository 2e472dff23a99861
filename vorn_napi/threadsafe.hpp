// `ThreadsafeFunction`: a Node-API thread-safe function together with a
// closed mark, so that worker threads never call a function that Node has
// already finalised (at environment teardown Node finalises thread-safe
// functions whatever their thread count). `call` holds the mark's lock for
// reading while it queues; the function's finaliser sets the mark under the
// lock for writing. Shared by its users through std::shared_ptr; `call` and
// `release` are thread-safe, `create`, `ref`, `unref` and `on_finalize` run
// on the JavaScript thread.
#pragma once

#include <node_api.h>

#include <functional>
#include <memory>
#include <shared_mutex>

#include "platform/base/result.hpp"
#include "platform/concurrent/guarded.hpp"
#include "vorn_napi/binding_error.hpp"

namespace vorn::napi {

class ThreadsafeFunction {
 public:
  // `call_js` gets the data of each call on the JavaScript thread, with a
  // null env at teardown (it must then only free the data). `js_function`
  // may be null. Errors carry the failed call's status and name the step.
  [[nodiscard]] static Result<std::shared_ptr<ThreadsafeFunction>, BindingError> create(
      napi_env env, napi_value js_function, const char* resource_name, napi_threadsafe_function_call_js call_js,
      void* context);

  // Queues `data` (never waits: the queue is unbounded). False when the
  // function is closed or closing: the caller still owns `data`.
  [[nodiscard]] bool call(void* data);

  // Gives up this holder's use; queued calls are still delivered, then Node
  // finalises the function. At most once; later calls do nothing.
  void release();

  // Lets the event loop end while the function exists, or again not.
  void unref(napi_env env);
  void ref(napi_env env);

  // `hook` runs on the JavaScript thread when Node finalises the function
  // (after `release` and the calls still queued, or at teardown). Set it on
  // the JavaScript thread, before the function is handed to other threads.
  void on_finalize(std::function<void(napi_env)> hook) { on_finalize_ = std::move(hook); }

  ThreadsafeFunction() = default;
  ThreadsafeFunction(const ThreadsafeFunction&) = delete;
  ThreadsafeFunction& operator=(const ThreadsafeFunction&) = delete;

 private:
  static void finalize(napi_env env, void* finalize_data, void* hint);

  struct Handle {
    napi_threadsafe_function fn = nullptr;
    bool closed = false;  // finalised or released
  };
  // Readers queue; the finaliser and release write.
  platform::concurrent::Guarded<Handle, std::shared_mutex> handle_;
  std::function<void(napi_env)> on_finalize_;  // JavaScript thread only
};

}  // namespace vorn::napi
