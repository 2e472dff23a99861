#include "vorn_napi/threadsafe.hpp"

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
  self->handle_.lock()->fn = fn;
  return self;
}

bool ThreadsafeFunction::call(void* data) {
  auto h = handle_.lock_shared();
  if (h->closed) return false;
  return napi_call_threadsafe_function(h->fn, data, napi_tsfn_nonblocking) == napi_ok;
}

void ThreadsafeFunction::release() {
  napi_threadsafe_function fn = nullptr;
  {
    auto h = handle_.lock();
    if (h->closed) return;
    h->closed = true;
    fn = h->fn;
  }
  // Outside the lock: Node may finalise the function from inside this call.
  napi_release_threadsafe_function(fn, napi_tsfn_release);
}

void ThreadsafeFunction::unref(napi_env env) {
  auto h = handle_.lock_shared();
  if (!h->closed) napi_unref_threadsafe_function(env, h->fn);
}

void ThreadsafeFunction::ref(napi_env env) {
  auto h = handle_.lock_shared();
  if (!h->closed) napi_ref_threadsafe_function(env, h->fn);
}

void ThreadsafeFunction::finalize(napi_env env, void* finalize_data, void* /*hint*/) {
  auto* keep = static_cast<std::shared_ptr<ThreadsafeFunction>*>(finalize_data);
  (*keep)->handle_.lock()->closed = true;
  if (auto hook = std::exchange((*keep)->on_finalize_, nullptr)) hook(env);
  delete keep;
}

}  // namespace vorn::napi
