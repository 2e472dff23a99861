#include "vorn_napi/methods.hpp"

#include <algorithm>
#include <utility>

#include "platform/trace/context.hpp"
#include "vorn_napi/fs_factory.hpp"
#include "vorn_napi/method_families.hpp"
#include "vorn_napi/napi_support.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {

namespace {
using K = ArgKind;
constexpr std::array<ArgKind, 4> k(std::initializer_list<ArgKind> l) {
  std::array<ArgKind, 4> out{K::Any, K::Any, K::Any, K::Any};
  std::size_t i = 0;
  for (ArgKind a : l) out[i++] = a;
  return out;
}
}  // namespace

const std::array<MethodSpec, 35> kMethods = {{
    {"appendBytes", MethodId::appendBytes, 2, k({K::String, K::Buffer})},
    {"appendText", MethodId::appendText, 3, k({K::String, K::String, K::OptString})},
    {"chmod", MethodId::chmod, 2, k({K::String, K::Double})},
    {"clearMetadata", MethodId::clearMetadata, 1, k({K::String})},
    {"cp", MethodId::cp, 3, k({K::String, K::String, K::OptBool})},
    {"createBookmark", MethodId::createBookmark, 2, k({K::String, K::String})},
    {"currentChange", MethodId::currentChange, 1, k({K::String})},
    {"editChange", MethodId::editChange, 4, k({K::String, K::OptString, K::OptString, K::OptBool})},
    {"exists", MethodId::exists, 1, k({K::String})},
    {"getAllPaths", MethodId::getAllPaths, 0, k({}), true},
    {"getMetadata", MethodId::getMetadata, 1, k({K::String})},
    {"link", MethodId::link, 2, k({K::String, K::String})},
    {"listBookmarks", MethodId::listBookmarks, 1, k({K::String})},
    {"listChanges", MethodId::listChanges, 2, k({K::String, K::OptDouble})},
    {"lstat", MethodId::lstat, 1, k({K::String})},
    {"mkdir", MethodId::mkdir, 2, k({K::String, K::OptBool})},
    {"moveBookmark", MethodId::moveBookmark, 3, k({K::String, K::String, K::String})},
    {"mpPeerCount", MethodId::mpPeerCount, 1, k({K::String})},
    {"mpSubscribe", MethodId::mpSubscribe, 2, k({K::String, K::Any}), true},
    {"mv", MethodId::mv, 2, k({K::String, K::String})},
    {"newChange", MethodId::newChange, 4, k({K::String, K::OptString, K::OptString, K::OptString})},
    {"readBytes", MethodId::readBytes, 1, k({K::String})},
    {"readText", MethodId::readText, 2, k({K::String, K::OptString})},
    {"readdir", MethodId::readdir, 1, k({K::String})},
    {"readdirWithFileTypes", MethodId::readdirWithFileTypes, 1, k({K::String})},
    {"readlink", MethodId::readlink, 1, k({K::String})},
    {"realpath", MethodId::realpath, 1, k({K::String})},
    {"resolvePath", MethodId::resolvePath, 2, k({K::String, K::String}), true},
    {"rm", MethodId::rm, 3, k({K::String, K::OptBool, K::OptBool})},
    {"setMetadata", MethodId::setMetadata, 2, k({K::String, K::Object})},
    {"stat", MethodId::stat, 1, k({K::String})},
    {"symlink", MethodId::symlink, 2, k({K::String, K::String})},
    {"utimes", MethodId::utimes, 3, k({K::String, K::Double, K::Double})},
    {"writeBytes", MethodId::writeBytes, 2, k({K::String, K::Buffer})},
    {"writeText", MethodId::writeText, 3, k({K::String, K::String, K::OptString})},
}};

namespace {

// Converts `v` by `kind` into `out` (left absent for an absent optional).
Result<void, BindingError> convert(napi_env env, ArgKind kind, napi_value v, ArgValue& out) {
  switch (kind) {
    case K::String: {
      VORN_TRY(std::string s, to_string(env, v));
      out.emplace<std::string>(std::move(s));
      return {};
    }
    case K::Buffer: {
      VORN_TRY(std::string bytes, to_buffer_copy(env, v));
      out.emplace<BufferArg>(BufferArg{std::move(bytes)});
      return {};
    }
    case K::Double: {
      VORN_TRY(double d, to_double(env, v));
      out.emplace<double>(d);
      return {};
    }
    case K::OptBool: {
      VORN_TRY(std::optional<bool> b, to_optional_bool(env, v));
      if (b) out.emplace<bool>(*b);
      return {};
    }
    case K::OptString: {
      VORN_TRY(std::optional<std::string> s, to_optional_string(env, v));
      if (s) out.emplace<std::string>(std::move(*s));
      return {};
    }
    case K::OptDouble: {
      VORN_TRY(std::optional<double> d, to_optional_double(env, v));
      if (d) out.emplace<double>(*d);
      return {};
    }
    case K::Object: {
      VORN_TRY(Metadata m, to_object_of_optional_strings(env, v));
      out.emplace<Metadata>(std::move(m));
      return {};
    }
    case K::Any:
      return {};
  }
  return {};
}

// Steps 1-8 of a promise method's callback.
Result<napi_value, BindingError> call_promise_method(napi_env env, napi_callback_info info, const MethodSpec& spec) {
  VORN_TRY(CallInfo call, get_call_info(env, info, spec.count));
  if (call.this_arg == nullptr) return Err(BindingError::invalid_arg("referenced ptr is null"));
  auto instance = unwrap_vorn_file_system(env, call.this_arg);
  if (!instance) return Err(std::move(instance).error());
  MethodCall method{spec.id, {}};
  method.args.resize(spec.count);
  for (std::size_t i = 0; i < spec.count; ++i)
    VORN_TRY_VOID(convert(env, spec.kinds[i], call.args[i], method.args[i]));
  platform::trace::Span span = (*instance)->telemetry.span();
  const Start where = start_of(spec.id);
  std::optional<platform::rt::Begun<MethodOutcome>> begun;
  if (where == Start::Here) {
    platform::trace::ScopedContext in_span(platform::trace::new_context(span));
    begun = begin_method(**instance, method);
  }
  // Known at once: settled with no task, and nothing of the call is left to
  // happen, so `this` need not be kept.
  if (begun && std::holds_alternative<MethodOutcome>(*begun))
    return settle_method(env, nullptr, std::get<MethodOutcome>(std::move(*begun)));
  // Kept until the call settles: the instance's log callback outlives it.
  napi_ref this_ref = nullptr;
  if (napi_status s = napi_create_reference(env, call.this_arg, 1, &this_ref); s != napi_ok)
    return Err(call_failed(s, "failed to create napi ref"));
  if (begun) {
    // The rest of the body, from where it stopped, with the instance kept.
    auto rest = [](std::shared_ptr<Instance> /*keep*/, boost::asio::awaitable<MethodOutcome> body)
        -> boost::asio::awaitable<MethodOutcome> { co_return co_await std::move(body); };
    return start_method(
        env, this_ref,
        [rest, instance = std::move(*instance),
         body = std::get<boost::asio::awaitable<MethodOutcome>>(std::move(*begun))]() mutable {
          return rest(std::move(instance), std::move(body));
        },
        std::move(span), where);
  }
  return start_method(
      env, this_ref,
      [instance = std::move(*instance), method = std::move(method)]() mutable {
        return run_method_body(std::move(instance), std::move(method));
      },
      std::move(span), where);
}

// The synchronous methods.
Result<napi_value, BindingError> call_sync_method(napi_env env, napi_callback_info info, const MethodSpec& spec) {
  VORN_TRY(CallInfo call, get_call_info(env, info, spec.count));
  VORN_TRY(std::shared_ptr<Instance> instance, unwrap_vorn_file_system(env, call.this_arg));
  std::vector<ArgValue> args(spec.count);
  for (std::size_t i = 0; i < spec.count; ++i) VORN_TRY_VOID(convert(env, spec.kinds[i], call.args[i], args[i]));
  if (spec.id == MethodId::getAllPaths) {
    napi_value out = nullptr;
    if (napi_status s = napi_create_array_with_length(env, 0, &out); s != napi_ok)
      return Err(call_failed(s, "Failed to create an array"));
    return out;
  }
  if (spec.id == MethodId::resolvePath) {
    VORN_TRY(std::string resolved, resolve_path(std::get<std::string>(args[0]), std::get<std::string>(args[1])));
    return make_string(env, resolved);
  }
  return mp_subscribe(env, *instance, std::get<std::string>(args[0]), call.args[1]);
}

template <std::size_t I>
napi_value method_callback(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    const MethodSpec& spec = kMethods[I];
    auto result = spec.sync ? call_sync_method(env, info, spec) : call_promise_method(env, info, spec);
    if (!result) {
      throw_binding_error(env, result.error());
      return nullptr;
    }
    return *result;
  });
}

template <std::size_t... I>
std::vector<PropertyRecord> method_records(std::index_sequence<I...>) {
  return {PropertyRecord{kMethods[I].name.data(), &method_callback<I>}...};
}

}  // namespace

std::vector<PropertyRecord> vorn_file_system_properties() {
  std::vector<PropertyRecord> records = method_records(std::make_index_sequence<kMethods.size()>());
  PropertyRecord ctor{"constructor", &vorn_file_system_constructor};
  ctor.is_constructor = true;
  // Byte-wise order of the names puts "constructor" after "clearMetadata".
  auto at = std::find_if(records.begin(), records.end(),
                         [](const PropertyRecord& r) { return std::string_view(r.name) > "constructor"; });
  records.insert(at, ctor);
  return records;
}

}  // namespace vorn::napi
