#include "vorn_napi/promise.hpp"

#include <memory>

#include "vorn_napi/env_data.hpp"
#include "vorn_napi/napi_support.hpp"
#include "vorn_napi/threadsafe.hpp"

namespace vorn::napi {
namespace {

namespace rt = platform::rt;

struct Settler {
  napi_deferred deferred = nullptr;
  napi_ref this_ref = nullptr;
  std::shared_ptr<ThreadsafeFunction> fn;
};

void delete_ref(napi_env env, napi_ref ref) {
  if (ref == nullptr) return;
  std::uint32_t count = 0;
  napi_reference_unref(env, ref, &count);
  napi_delete_reference(env, ref);
}

void settle_promise(napi_env env, napi_value /*js_callback*/, void* context, void* data) {
  std::unique_ptr<Settler> settler(static_cast<Settler*>(context));
  std::unique_ptr<MethodOutcome> outcome(static_cast<MethodOutcome*>(data));
  if (env == nullptr) return;  // teardown: nothing may touch JavaScript any more
  napi_ref this_ref = std::exchange(settler->this_ref, nullptr);
  Result<napi_value, BindingError> value = *outcome ? to_js(env, **outcome) : Err(outcome->error());
  settler->fn->release();
  if (value) {
    if (napi_status s = napi_resolve_deferred(env, settler->deferred, *value); s != napi_ok)
      if (napi_value error = make_error_object(env, call_failed(s, "Resolve deferred value failed")))
        napi_reject_deferred(env, settler->deferred, error);
  } else {
    napi_value error = make_error_object(env, value.error());
    if (error == nullptr) napi_get_undefined(env, &error);
    napi_reject_deferred(env, settler->deferred, error);
  }
  delete_ref(env, this_ref);
}

// Waits for the body and queues its outcome; a body that threw gives the panic error.
boost::asio::awaitable<void> settle_when_done(rt::JoinHandle<MethodOutcome> body,
                                              std::shared_ptr<ThreadsafeFunction> fn) {
  auto joined = co_await body.join();
  auto outcome = std::make_unique<MethodOutcome>(
      joined ? std::move(*joined) : MethodOutcome(Err(BindingError::generic(std::string(kPanicMessage)))));
  if (fn->call(outcome.get())) outcome.release();
}

}  // namespace

Result<napi_value, BindingError> to_js(napi_env env, const JsResult& value) {
  napi_value out = nullptr;
  napi_status s = napi_ok;
  if (std::holds_alternative<Nothing>(value)) {
    s = napi_get_undefined(env, &out);
  } else if (auto* text = std::get_if<std::string>(&value)) {
    return make_string(env, *text);
  } else if (auto* list = std::get_if<std::vector<std::string>>(&value)) {
    s = napi_create_array_with_length(env, list->size(), &out);
    for (std::size_t i = 0; s == napi_ok && i < list->size(); ++i) {
      VORN_TRY(napi_value item, make_string(env, (*list)[i]));
      s = napi_set_element(env, out, static_cast<std::uint32_t>(i), item);
    }
  } else if (auto* map = std::get_if<std::map<std::string, std::string>>(&value)) {
    s = napi_create_object(env, &out);
    for (auto it = map->begin(); s == napi_ok && it != map->end(); ++it) {
      VORN_TRY(napi_value key, make_string(env, it->first));
      VORN_TRY(napi_value item, make_string(env, it->second));
      s = napi_set_property(env, out, key, item);
    }
  } else if (auto* n = std::get_if<std::uint32_t>(&value)) {
    s = napi_create_uint32(env, *n, &out);
  } else if (auto* b = std::get_if<bool>(&value)) {
    s = napi_get_boolean(env, *b, &out);
  } else {
    const std::string& bytes = std::get<BufferResult>(value).bytes;
    s = napi_create_buffer_copy(env, bytes.size(), bytes.data(), nullptr, &out);
  }
  if (s != napi_ok) return Err(call_failed(s, "Failed to create the result value"));
  return out;
}

Result<napi_value, BindingError> start_method(napi_env env, napi_ref this_ref,
                                              boost::asio::awaitable<MethodOutcome> body,
                                              platform::trace::Span span) {
  auto settler = std::make_unique<Settler>();
  settler->this_ref = this_ref;
  auto fail = [&](BindingError e) {
    delete_ref(env, std::exchange(settler->this_ref, nullptr));
    return Err(std::move(e));
  };
  EnvData* data = env_data(env);
  if (data == nullptr || !data->runtime) return fail(BindingError::generic("the binding's runtime has shut down"));
  napi_value promise = nullptr;
  if (napi_status s = napi_create_promise(env, &settler->deferred, &promise); s != napi_ok)
    return fail(call_failed(s, "Failed to create the promise"));
  auto fn = ThreadsafeFunction::create(env, nullptr, "napi_resolve_deferred", &settle_promise, settler.get());
  if (!fn) return fail(std::move(fn).error());  // the promise was never handed out
  settler->fn = *fn;
  settler.release();  // owned by the thread-safe function's settle call from here on
  rt::Runtime& runtime = *data->runtime;
  auto handle = runtime.spawn(std::move(body), platform::trace::new_context(std::move(span)));
  runtime.spawn(settle_when_done(std::move(handle), *fn), platform::trace::new_context());
  return promise;
}

}  // namespace vorn::napi
