// Typed field values of spans and events, and the makers that pick a value's
// kind. A `Field` names its value with a string literal (static storage), so
// fields are cheap to build; the value owns its text.
//
// Example:
//   event(Level::Info, "vorn_core::vorn_ll", "blob read",
//         {field("size", n), field("repo", repo), debug_field("id", id)});
//
// Plain values; not synchronised.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"

namespace vorn::platform::trace {

// A field declared on a span and not recorded yet.
struct Empty {
  bool operator==(const Empty&) const = default;
};
// A value shown by its debug text.
struct DebugValue {
  std::string text;
  bool operator==(const DebugValue&) const = default;
};
// A value shown by its display text.
struct DisplayValue {
  std::string text;
  bool operator==(const DisplayValue&) const = default;
};

using Value = std::variant<Empty, std::int64_t, std::uint64_t, bool, double, std::string, DebugValue, DisplayValue>;

struct Field {
  std::string_view name;  // a string literal
  Value value;
  bool operator==(const Field&) const = default;
};

// Appends a value as logs show it: numbers and booleans as such, texts
// double-quoted and escaped, debug and display values as their texts, an
// empty value as nothing.
void append_value(std::string& out, const Value& value);

// Debug texts for test failures and diagnostics: `Field { name: "n", value: 1 }`.
void debug_fmt(debug::DebugWriter& w, const Value& value);
void debug_fmt(debug::DebugWriter& w, const Field& field);

template <class T>
class Secret;

namespace detail {
template <class T>
struct IsSecret : std::false_type {};
template <class T>
struct IsSecret<Secret<T>> : std::true_type {};
}  // namespace detail

// The field whose kind follows `v`: bool; signed integers as int64; unsigned
// as uint64; floating point as double; anything string-like as an owned text.
template <class T>
  requires(!detail::IsSecret<std::remove_cvref_t<T>>::value)
Field field(std::string_view name, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, bool>) {
    return Field{name, Value(std::in_place_type<bool>, v)};
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return Field{name, Value(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(v))};
  } else if constexpr (std::is_integral_v<U>) {
    return Field{name, Value(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(v))};
  } else if constexpr (std::is_floating_point_v<U>) {
    return Field{name, Value(std::in_place_type<double>, static_cast<double>(v))};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Field{name, Value(std::in_place_type<std::string>, std::string_view(v))};
  } else {
    static_assert(sizeof(T) == 0, "no field kind for this type: use debug_field or display_field");
  }
}

// The field holding `v`'s debug text.
template <class T>
Field debug_field(std::string_view name, const T& v) {
  return Field{name, Value(std::in_place_type<DebugValue>, DebugValue{debug::debug_text(v)})};
}

// The field holding `v`'s display text.
template <debug::Displayable T>
Field display_field(std::string_view name, const T& v) {
  return Field{name, Value(std::in_place_type<DisplayValue>, DisplayValue{debug::display_text(v)})};
}

// A span field declared now and recorded later with `Span::record`.
inline Field empty_field(std::string_view name) { return Field{name, Value(std::in_place_type<Empty>)}; }

}  // namespace vorn::platform::trace
