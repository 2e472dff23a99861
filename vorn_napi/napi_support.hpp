// The binding's side of Node-API calls: failed calls as `BindingError`s,
// errors thrown into JavaScript, the callback guard that keeps C++
// exceptions from crossing into Node, reading a call's receiver and
// arguments, and the argument kinds of the methods (string, Buffer, uint32,
// double, optional boolean / string / double, object of optional strings).
// Every function here runs on the JavaScript thread of `env`.
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/result.hpp"
#include "vorn_napi/binding_error.hpp"

namespace vorn::napi {

// The error of a failed Node-API call: its status (Unknown outside 1..22).
BindingError call_failed(napi_status status, std::string message);

// Throws `error` into JavaScript: nothing when its status is
// PendingException; a pending exception is rethrown as it is; otherwise an
// Error whose code is the status text and whose message is the message.
void throw_binding_error(napi_env env, const BindingError& error);

// A JavaScript Error with `code` = the status text; nullptr when it cannot be made.
napi_value make_error_object(napi_env env, const BindingError& error);

// Runs a callback body; a C++ exception that escapes it is thrown into
// JavaScript as GenericFailure with its text instead of ending the process.
template <class F>
napi_value guarded(napi_env env, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    throw_binding_error(env, BindingError::generic(e.what()));
  } catch (...) {
    throw_binding_error(env, BindingError::generic("unknown C++ exception in a native callback"));
  }
  return nullptr;
}

inline constexpr std::size_t kMaxArgs = 4;

struct CallInfo {
  napi_value this_arg = nullptr;
  std::array<napi_value, kMaxArgs> args{};  // missing ones are undefined
  void* data = nullptr;
};

// `napi_get_cb_info` for `n` (<= kMaxArgs) arguments; surplus ones ignored.
// Errors: "Failed to initialize napi function call." with the call's status.
[[nodiscard]] Result<CallInfo, BindingError> get_call_info(napi_env env, napi_callback_info info, std::size_t n);

// "undefined", "null", "number", "object", ...
std::string_view type_name(napi_valuetype t);

// What a value of the wrong kind is, for a message, as Node names it:
// "undefined", "null", "a number (NaN)", "a boolean (true)", "a bigint
// (5n)", "a string", "function name", "an array", "an object". Shown text
// is cut to a few dozen bytes; a string's or an object's contents never
// appear (a configuration object holds the API key).
std::string describe_value(napi_env env, napi_value value);

// "expected {kind}, got {describe_value}" with the failed call's status.
BindingError kind_error(napi_env env, napi_status status, std::string_view kind, napi_value value);

// The value's type; errors carry the status of napi_typeof.
[[nodiscard]] Result<napi_valuetype, BindingError> type_of(napi_env env, napi_value value);

// Argument kinds. Each names the expected kind and what it got in its
// message (kind_error).
[[nodiscard]] Result<std::string, BindingError> to_string(napi_env env, napi_value value);
// A copy of the bytes of a Buffer (or other ArrayBuffer view), taken now.
[[nodiscard]] Result<std::string, BindingError> to_buffer_copy(napi_env env, napi_value value);
[[nodiscard]] Result<double, BindingError> to_double(napi_env env, napi_value value);
// Undefined and null are absent.
[[nodiscard]] Result<std::optional<bool>, BindingError> to_optional_bool(napi_env env, napi_value value);
[[nodiscard]] Result<std::optional<std::string>, BindingError> to_optional_string(napi_env env, napi_value value);
[[nodiscard]] Result<std::optional<double>, BindingError> to_optional_double(napi_env env, napi_value value);
// The enumerable string-keyed properties (inherited ones included): an
// undefined value leaves the key out, null maps it to none, anything else
// must be a string. A key holding a NUL character is refused (InvalidArg).
// Messages name the metadata argument, or the key whose value is wrong.
[[nodiscard]] Result<std::map<std::string, std::optional<std::string>>, BindingError> to_object_of_optional_strings(
    napi_env env, napi_value value);

// Makers of result values; errors carry the failed call's status.
[[nodiscard]] Result<napi_value, BindingError> make_string(napi_env env, std::string_view text);
[[nodiscard]] Result<napi_value, BindingError> make_undefined(napi_env env);

// A plain object with one property per (name, value), defined in one
// napi_define_properties call, in order, writable, enumerable and configurable.
template <std::size_t N>
[[nodiscard]] Result<napi_value, BindingError> make_record(
    napi_env env, const std::array<std::pair<const char*, napi_value>, N>& fields) {
  napi_value object = nullptr;
  if (napi_status s = napi_create_object(env, &object); s != napi_ok)
    return Err(call_failed(s, "Failed to create a result object"));
  std::array<napi_property_descriptor, N> props{};
  for (std::size_t i = 0; i < N; ++i)
    props[i] = napi_property_descriptor{
        fields[i].first,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        fields[i].second,
        static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
        nullptr};
  if (napi_status s = napi_define_properties(env, object, N, props.data()); s != napi_ok)
    return Err(call_failed(s, "Failed to define the properties of a result object"));
  return object;
}

// A property of `object` by name (napi_get_property with a made key).
[[nodiscard]] Result<napi_value, BindingError> get_named(napi_env env, napi_value object, const char* name);

}  // namespace vorn::napi
