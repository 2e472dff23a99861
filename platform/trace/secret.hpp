// `Secret<T>`: a value that must never reach a log, a debug text or an error
// message (API keys, authorization metadata, session tokens, URLs carrying
// them). Its display and debug texts, and its value as a trace field, are the
// fixed placeholder `kRedacted`; only `expose()` reads the value.
// Thread-safety is that of T.
#pragma once

#include <string_view>
#include <utility>

#include "platform/debug/debug.hpp"
#include "platform/trace/field.hpp"

namespace vorn::platform::trace {

inline constexpr std::string_view kRedacted = "[redacted]";

template <class T>
class Secret {
 public:
  Secret() = default;
  explicit Secret(T value) : value_(std::move(value)) {}

  // The value itself: pass it only to the code that uses the secret.
  const T& expose() const { return value_; }

  void display(std::string& out, bool /*alternate*/) const { out += kRedacted; }
  void debug_fmt(debug::DebugWriter& w) const { w.write(kRedacted); }

  bool operator==(const Secret&) const = default;

 private:
  T value_{};
};

// A secret as a field: only the placeholder.
template <class T>
Field field(std::string_view name, const Secret<T>& /*secret*/) {
  return Field{name, Value(std::in_place_type<DisplayValue>, DisplayValue{std::string(kRedacted)})};
}

}  // namespace vorn::platform::trace
