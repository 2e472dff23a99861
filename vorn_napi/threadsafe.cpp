#include "vorn_napi/threadsafe.hpp"

#include <mutex>
#include <utility>

#include "vorn_napi/napi_support.hpp"

namespace vorn::napi {

Result<std::shared_ptr<ThreadsafeFunction>, BindingError> ThreadsafeFunction::create(
    napi_env env, napi_value js_function, const char* resource_name, napi_threadsafe_function_call_js call_js,
    void* context) {
  // None is allowed (the call_js side then does the work); anything else
  // must be a function.
  if (js_function != nullptr) {
    VORN_TRY(napi_valuetype type, type_of(env, js_function));
    if (type != napi_function) return Err(kind_error(env, napi_function_expected, "a function", js_function));
  }
  VORN_TRY(napi_value name, make_string(env, resource_name));
  auto self = std::make_shared<ThreadsafeFunction>();
  // The finaliser's own handle keeps the object alive until Node is done with it.
  auto* keep = new std::shared_ptr<ThreadsafeFunction>(self);
  napi_threadsafe_function fn = nullptr;
  napi_status s = napi_create_threadsafe_function(env, js_function, nullptr, name, 0, 1, keep, &finalize, context,
                                                  call_js, &fn);
  if (s != napi_ok) {
    delete keep;
    return Err(call_failed(s, "Failed to create threadsafe function"));
  }
  std::unique_lock lock(self->mu_);
  self->fn_ = fn;
  return self;
}

bool ThreadsafeFunction::call(void* data) {
  std::shared_lock lock(mu_);
  if (closed_) return false;
  return napi_call_threadsafe_function(fn_, data, napi_tsfn_nonblocking) == napi_ok;
}

void ThreadsafeFunction::release() {
  napi_threadsafe_function fn = nullptr;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    fn = fn_;
  }
  // Outside the lock: Node may finalise the function from inside this call.
  napi_release_threadsafe_function(fn, napi_tsfn_release);
}

void ThreadsafeFunction::unref(napi_env env) {
  std::shared_lock lock(mu_);
  if (!closed_) napi_unref_threadsafe_function(env, fn_);
}

void ThreadsafeFunction::ref(napi_env env) {
  std::shared_lock lock(mu_);
  if (!closed_) napi_ref_threadsafe_function(env, fn_);
}

void ThreadsafeFunction::finalize(napi_env env, void* finalize_data, void* /*hint*/) {
  auto* keep = static_cast<std::shared_ptr<ThreadsafeFunction>*>(finalize_data);
  {
    std::unique_lock lock((*keep)->mu_);
    (*keep)->closed_ = true;
  }
  if (auto hook = std::exchange((*keep)->on_finalize_, nullptr)) hook(env);
  delete keep;
}

}  // namespace vorn::napi
