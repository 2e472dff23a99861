/*
 * Converts JavaScript argument values into C++ values and failed Node-API calls into
 * BindingErrors, and throws BindingErrors back into JavaScript. Each reader reports a value of the
 * wrong kind through kind_error, which pairs the failed call's status with describe_value's short
 * account of what it got. describe_value shows the text only of numbers, booleans, bigints and
 * function names, through shown_text, and never a string's or an object's contents.
 * throw_binding_error lets an exception JavaScript already has win over the binding's own error.
 * Every function here runs on the JavaScript thread of its env.
 */
#include "vorn_napi/napi_support.hpp"

#include <fmt/format.h>

#include <vector>

#include "platform/base/safe_text.hpp"
#include "platform/debug/debug.hpp"
#include "vorn_napi/checks.hpp"

namespace vorn::napi {
// Each listed napi_valuetype has its own text; any other value reaches the "unknown" fallback
// below the switch.
std::string_view type_name(napi_valuetype t) {
  switch (t) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "boolean";
    case napi_number: return "number";
    case napi_string: return "string";
    case napi_symbol: return "symbol";
    case napi_object: return "object";
    case napi_function: return "function";
    case napi_external: return "external";
    case napi_bigint: return "bigint";
  }
  return "unknown";
}

namespace {

// The text of a JavaScript string value; none when it is not one.
std::optional<std::string> string_value(napi_env env, napi_value value) {
  std::size_t len = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &len) != napi_ok) return std::nullopt;
  // Two passes: the first, with no buffer, yields the byte length without a terminator; the second
  // needs one more byte because Node writes a NUL and copies at most size minus one bytes. For
  // "abc", len is 3, the buffer is 4, and the resize drops the NUL.
  std::string out(len + 1, '\0');
  if (napi_get_value_string_utf8(env, value, out.data(), out.size(), &len) != napi_ok) return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace

std::string describe_value(napi_env env, napi_value value) {
  napi_valuetype t = napi_undefined;
  // A failed typeof still yields a phrase, so describing a value never turns into a second error.
  if (napi_typeof(env, value, &t) != napi_ok) return "an unknown value";
  switch (t) {
    case napi_undefined:
    case napi_null:
      return std::string(type_name(t));
    case napi_number:
    case napi_boolean:
    case napi_bigint: {
      std::string text;
      napi_value coerced = nullptr;
      // For NaN the coerced text is "NaN", giving "a number (NaN)". A bigint 5 coerces to "5" and
      // gains the suffix, giving "a bigint (5n)". If coercion fails, the text stays empty and only
      // the kind is shown.
      if (napi_coerce_to_string(env, value, &coerced) == napi_ok)
        if (auto s = string_value(env, coerced)) text = std::move(*s);
      if (t == napi_bigint && !text.empty()) text.push_back('n');
      if (text.empty()) return fmt::format("a {}", type_name(t));
      return fmt::format("a {} ({})", type_name(t), shown_text(std::move(text)));
    }
    case napi_string:
      return "a string";
    case napi_symbol:
      return "a symbol";
    case napi_function: {
      napi_value name = nullptr;
      // Reading `name` can run a getter. An anonymous function has the name "", which falls
      // through to "a function".
      if (napi_get_named_property(env, value, "name", &name) == napi_ok)
        if (auto s = string_value(env, name); s && !s->empty())
          return fmt::format("function {}", shown_text(std::move(*s)));
      // A getter of `name` may have thrown: the call reports the kind instead.
      bool pending = false;
      // This clearing matters: throw_binding_error rethrows any pending exception, which would
      // replace the kind error this description belongs to.
      if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        napi_value ignored = nullptr;
        napi_get_and_clear_last_exception(env, &ignored);
      }
      return "a function";
    }
    case napi_object: {
      bool array = false;
      // Arrays are told apart from other objects. Every other object, whatever its class, reads
      // "an object".
      if (napi_is_array(env, value, &array) == napi_ok && array) return "an array";
      return "an object";
    }
    case napi_external:
      return "an external value";
  }
  return "an unknown value";
}

BindingError kind_error(napi_env env, napi_status status, std::string_view kind, napi_value value) {
  return call_failed(status, fmt::format("expected {}, got {}", kind, describe_value(env, value)));
}

BindingError call_failed(napi_status status, std::string message) {
  // The status is looked up by its number, so a status this binding does not know still maps to
  // some BindingStatus.
  return BindingError{status_from_number(static_cast<std::uint32_t>(status)), std::move(message)};
}

napi_value make_error_object(napi_env env, const BindingError& error) {
  napi_value code = nullptr, message = nullptr, object = nullptr;
  std::string_view code_text = status_text(error.status);
  // Whatever the message holds (a service's text, an echoed path) reaches
  // JavaScript cleaned and cut to the bound.
  const std::string text = safe_text(error.message);
  // If any step fails, the result is nullptr. throw_binding_error then falls back to
  // napi_throw_error, and settle_promise rejects with undefined.
  if (napi_create_string_utf8(env, code_text.data(), code_text.size(), &code) != napi_ok ||
      napi_create_string_utf8(env, text.data(), text.size(), &message) != napi_ok ||
      napi_create_error(env, code, message, &object) != napi_ok)
    return nullptr;
  return object;
}

void throw_binding_error(napi_env env, const BindingError& error) {
  // This status only records that JavaScript already holds an exception, so nothing new is thrown
  // over it.
  if (error.status == BindingStatus::PendingException) return;
  bool pending = false;
  // A pending exception takes precedence over `error`. It is taken out and thrown again unchanged,
  // and `error` is dropped.
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_throw(env, exception);
    return;
  }
  if (napi_value object = make_error_object(env, error)) {
    napi_throw(env, object);
  } else {
    // The text is copied into a std::string because napi_throw_error needs a NUL-terminated code,
    // which a string_view does not promise.
    std::string code(status_text(error.status));
    napi_throw_error(env, code.c_str(), safe_text(error.message).c_str());
  }
}

Result<CallInfo, BindingError> get_call_info(napi_env env, napi_callback_info info, std::size_t n) {
  CallInfo out;
  // On entry argc is the capacity, so n must not exceed kMaxArgs. Node fills missing slots with
  // undefined and copies no more than n values.
  std::size_t argc = n;
  napi_status s = napi_get_cb_info(env, info, &argc, out.args.data(), &out.this_arg, &out.data);
  if (s != napi_ok) return Err(call_failed(s, "Failed to initialize napi function call."));
  return out;
}

Result<napi_valuetype, BindingError> type_of(napi_env env, napi_value value) {
  napi_valuetype t = napi_undefined;
  napi_status s = napi_typeof(env, value, &t);
  if (s != napi_ok) return Err(call_failed(s, "Failed to get the type of a napi value"));
  return t;
}

Result<std::string, BindingError> to_string(napi_env env, napi_value value) {
  std::size_t len = 0;
  // A failure in either pass becomes a kind error carrying that pass's status. For 42, the message
  // is "expected a string, got a number (42)".
  napi_status s = napi_get_value_string_utf8(env, value, nullptr, 0, &len);
  if (s == napi_ok) {
    std::string out(len + 1, '\0');
    s = napi_get_value_string_utf8(env, value, out.data(), out.size(), &len);
    if (s == napi_ok) {
      out.resize(len);
      return out;
    }
  }
  return Err(kind_error(env, s, "a string", value));
}

Result<std::string, BindingError> to_buffer_copy(napi_env env, napi_value value) {
  void* data = nullptr;
  std::size_t len = 0;
  napi_status s = napi_get_buffer_info(env, value, &data, &len);
  // The status is always napi_invalid_arg, whatever napi_get_buffer_info returned.
  if (s != napi_ok) return Err(kind_error(env, napi_invalid_arg, "a Buffer", value));
  return std::string(static_cast<const char*>(data), len);
}

Result<double, BindingError> to_double(napi_env env, napi_value value) {
  double out = 0;
  napi_status s = napi_get_value_double(env, value, &out);
  if (s != napi_ok) return Err(kind_error(env, s, "a number", value));
  return out;
}

Result<std::optional<bool>, BindingError> to_optional_bool(napi_env env, napi_value value) {
  VORN_TRY(napi_valuetype t, type_of(env, value));
  // Only undefined and null are absent. Any other non-boolean fails, so 0 gives "expected a
  // boolean, got a number (0)".
  if (t == napi_undefined || t == napi_null) return std::optional<bool>();
  bool out = false;
  napi_status s = napi_get_value_bool(env, value, &out);
  if (s != napi_ok) return Err(kind_error(env, s, "a boolean", value));
  return std::optional<bool>(out);
}

Result<std::optional<std::string>, BindingError> to_optional_string(napi_env env, napi_value value) {
  VORN_TRY(napi_valuetype t, type_of(env, value));
  if (t == napi_undefined || t == napi_null) return std::optional<std::string>();
  VORN_TRY(std::string out, to_string(env, value));
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<double>, BindingError> to_optional_double(napi_env env, napi_value value) {
  VORN_TRY(napi_valuetype t, type_of(env, value));
  if (t == napi_undefined || t == napi_null) return std::optional<double>();
  VORN_TRY(double out, to_double(env, value));
  return std::optional<double>(out);
}

Result<std::map<std::string, std::optional<std::string>>, BindingError> to_object_of_optional_strings(
    napi_env env, napi_value value) {
  // Node would throw its own TypeError for undefined and null; the binding's
  // error names the step, then the argument and what it got.
  VORN_TRY(napi_valuetype t, type_of(env, value));
  // Functions are accepted because they carry properties just as objects do. Any primitive,
  // undefined and null included, fails with ObjectExpected.
  if (t != napi_object && t != napi_function)
    return Err(BindingError{BindingStatus::ObjectExpected,
                            fmt::format("Failed to get property names of given object: metadata must be an object, "
                                        "got {}",
                                        describe_value(env, value))});
  napi_value names = nullptr;
  napi_status s = napi_get_property_names(env, value, &names);
  if (s != napi_ok) return Err(call_failed(s, "Failed to get property names of given object"));
  std::uint32_t count = 0;
  s = napi_get_array_length(env, names, &count);
  if (s != napi_ok) return Err(call_failed(s, "Failed to get Array length"));
  std::map<std::string, std::optional<std::string>> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    napi_value name = nullptr;
    s = napi_get_element(env, names, i, &name);
    if (s != napi_ok) return Err(call_failed(s, fmt::format("Failed to get element with index `{}`", i)));
    // Each element of the names array goes through the same string reader as the values, so a name
    // that is not a string fails as a kind error.
    VORN_TRY(std::string key, to_string(env, name));
    // Stored names are C strings at the service: a NUL would cut the key short.
    if (key.find('\0') != std::string::npos)
      return Err(BindingError::invalid_arg(
          fmt::format("metadata key {} contains a NUL character", platform::debug::debug_text(shown_text(key)))));
    // Read through the name value itself: a key is not a C string here.
    napi_value property = nullptr;
    s = napi_get_property(env, value, name, &property);
    if (s != napi_ok) return Err(call_failed(s, "Failed to get property of given object"));
    VORN_TRY(napi_valuetype t, type_of(env, property));
    // An undefined value leaves the key out entirely. A null value keeps the key with no string.
    if (t == napi_undefined) continue;
    if (t == napi_null) {
      // insert_or_assign means a name seen again replaces the earlier entry rather than failing.
      out.insert_or_assign(std::move(key), std::nullopt);
      continue;
    }
    Result<std::string, BindingError> text = to_string(env, property);
    if (!text) {
      BindingError named = std::move(text).error();
      // The key is prefixed to the reader's message while its status is kept. For example, a value
      // of 3 gives "metadata key <key>: expected a string, got a number (3)".
      named.message = fmt::format("metadata key {}: {}", platform::debug::debug_text(shown_text(key)), named.message);
      return Err(std::move(named));
    }
    out.insert_or_assign(std::move(key), std::move(*text));
  }
  return out;
}

Result<napi_value, BindingError> make_string(napi_env env, std::string_view text) {
  napi_value out = nullptr;
  napi_status s = napi_create_string_utf8(env, text.data(), text.size(), &out);
  if (s != napi_ok) return Err(call_failed(s, "Failed to create a JavaScript string"));
  return out;
}

Result<napi_value, BindingError> make_undefined(napi_env env) {
  napi_value out = nullptr;
  napi_status s = napi_get_undefined(env, &out);
  if (s != napi_ok) return Err(call_failed(s, "Failed to get undefined"));
  return out;
}

Result<napi_value, BindingError> get_named(napi_env env, napi_value object, const char* name) {
  napi_value key = nullptr, out = nullptr;
  // NAPI_AUTO_LENGTH makes Node measure `name` up to its NUL, so `name` must be NUL-terminated.
  napi_status s = napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &key);
  if (s != napi_ok) return Err(call_failed(s, fmt::format("Failed to create property key with `{}`", name)));
  s = napi_get_property(env, object, key, &out);
  if (s != napi_ok) return Err(call_failed(s, fmt::format("Failed to get property with field `{}`", name)));
  return out;
}

}  // namespace vorn::napi
