// Structural debug texts: `Name { a: 1, b: "x" }`, `Name(1)`, `[1, 2]`,
// `{"k": v}`, quoted and escaped strings, and the pretty form with one field
// per indented line and trailing commas. Every type's debug text is written
// with this builder; nothing else assembles such texts by hand.
//
// A type takes part by a member `void debug_fmt(DebugWriter&) const` (or a
// free `debug_fmt(DebugWriter&, const T&)` found by ADL). Integers, bools,
// floats, strings, optionals, ranges and maps are built in.
//
// Example:
//   void Point::debug_fmt(DebugWriter& w) const {
//     w.debug_struct("Point").field("x", x).field("y", y).finish();
//   }
//   debug_text(Point{1, 2})          -> "Point { x: 1, y: 2 }"
//   debug_text(Point{1, 2}, kPretty) -> "Point {\n    x: 1,\n    y: 2,\n}"
//
// Not thread-safe; a writer is a short-lived local.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace vorn::platform::debug {

class DebugWriter;

template <class T>
concept HasDebugMember = requires(const T& v, DebugWriter& w) { v.debug_fmt(w); };

// Appends `s` as a double-quoted literal: backslash before `"` and `\`,
// \t \r \n \0 as such, other control characters as \u{hex}.
void append_quoted(std::string& out, std::string_view s);

// The form of a character inside single quotes, escaped the same way
// (and `'` escaped instead of `"`).
void append_quoted_char(std::string& out, char32_t c);

class DebugWriter {
 public:
  explicit DebugWriter(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  bool pretty() const { return pretty_; }

  // Raw text, indented as the current nesting requires in the pretty form.
  void write(std::string_view s);

  template <class T>
  void value(const T& v);

  class Struct;
  class Tuple;
  class List;
  class Map;
  Struct debug_struct(std::string_view name);
  Tuple debug_tuple(std::string_view name);
  List debug_list();
  Map debug_map();

 private:
  friend class Nested;
  std::string& out_;
  bool pretty_;
  int indent_ = 0;
  bool at_line_start_ = false;
};

// Common state of the four builders: whether anything was written yet.
class Nested {
 protected:
  explicit Nested(DebugWriter& w) : w_(w) {}
  // Opens an entry: the separator before it, or the opening text before the first.
  void begin_entry(std::string_view open_plain, std::string_view open_pretty);
  // Closes an entry in the pretty form (",\n" and the indent back).
  void end_entry();
  void close(std::string_view close_plain, std::string_view close_pretty, std::string_view empty);
  DebugWriter& w_;
  bool has_entries_ = false;
};

class DebugWriter::Struct : Nested {
 public:
  explicit Struct(DebugWriter& w) : Nested(w) {}
  template <class T>
  Struct& field(std::string_view name, const T& v) {
    begin_entry(" { ", " {\n");
    w_.write(name);
    w_.write(": ");
    w_.value(v);
    end_entry();
    return *this;
  }
  // Ends with ", .." to mark fields left out.
  void finish_non_exhaustive();
  void finish() { close(" }", "}", ""); }
};

class DebugWriter::Tuple : Nested {
 public:
  explicit Tuple(DebugWriter& w) : Nested(w) {}
  template <class T>
  Tuple& field(const T& v) {
    begin_entry("(", "(\n");
    w_.value(v);
    end_entry();
    return *this;
  }
  void finish() { close(")", ")", ""); }
};

class DebugWriter::List : Nested {
 public:
  explicit List(DebugWriter& w) : Nested(w) {}
  template <class T>
  List& entry(const T& v) {
    begin_entry("[", "[\n");
    w_.value(v);
    end_entry();
    return *this;
  }
  template <class R>
  List& entries(const R& range) {
    for (const auto& v : range) entry(v);
    return *this;
  }
  void finish() { close("]", "]", "[]"); }
};

class DebugWriter::Map : Nested {
 public:
  explicit Map(DebugWriter& w) : Nested(w) {}
  template <class K, class V>
  Map& entry(const K& k, const V& v) {
    begin_entry("{", "{\n");
    w_.value(k);
    w_.write(": ");
    w_.value(v);
    end_entry();
    return *this;
  }
  template <class R>
  Map& entries(const R& range) {
    for (const auto& [k, v] : range) entry(k, v);
    return *this;
  }
  void finish() { close("}", "}", "{}"); }
};

inline DebugWriter::Struct DebugWriter::debug_struct(std::string_view name) {
  write(name);
  return Struct(*this);
}
inline DebugWriter::Tuple DebugWriter::debug_tuple(std::string_view name) {
  write(name);
  return Tuple(*this);
}
inline DebugWriter::List DebugWriter::debug_list() { return List(*this); }
inline DebugWriter::Map DebugWriter::debug_map() { return Map(*this); }

// Wraps a text written as it is (a display text, a name) where a debug
// value is expected.
struct Raw {
  std::string_view text;
  void debug_fmt(DebugWriter& w) const { w.write(text); }
};

// Built-in forms.
void debug_fmt(DebugWriter& w, bool v);
void debug_fmt(DebugWriter& w, std::int64_t v);
void debug_fmt(DebugWriter& w, std::uint64_t v);
void debug_fmt(DebugWriter& w, double v);
void debug_fmt(DebugWriter& w, std::string_view v);
void debug_fmt(DebugWriter& w, char32_t v);

namespace detail {
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char32_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t>;
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; } && std::ranges::range<T>;
template <class T>
concept Pointer = requires(const T& p) {
  *p;
  typename T::element_type;
};
}  // namespace detail

template <class T>
void DebugWriter::value(const T& v) {
  if constexpr (HasDebugMember<T>) {
    v.debug_fmt(*this);
  } else if constexpr (std::same_as<T, bool>) {
    debug_fmt(*this, v);
  } else if constexpr (detail::Integer<T>) {
    if constexpr (std::is_signed_v<T>)
      debug_fmt(*this, static_cast<std::int64_t>(v));
    else
      debug_fmt(*this, static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    debug_fmt(*this, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    debug_fmt(*this, std::string_view(v));
  } else if constexpr (std::same_as<T, char32_t>) {
    debug_fmt(*this, v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v)
      debug_tuple("Some").field(*v).finish();
    else
      write("None");
  } else if constexpr (requires { debug_fmt(*this, v); }) {
    debug_fmt(*this, v);  // a free overload found by ADL
  } else if constexpr (detail::Pointer<T>) {
    if (v)
      value(*v);
    else
      write("None");
  } else if constexpr (detail::MapLike<T>) {
    debug_map().entries(v).finish();
  } else if constexpr (std::ranges::range<T>) {
    debug_list().entries(v).finish();
  } else {
    static_assert(sizeof(T) == 0, "no debug text for this type");
  }
}

inline constexpr bool kPretty = true;

// The debug text of `v`; `pretty` selects the indented form.
template <class T>
std::string debug_text(const T& v, bool pretty = false) {
  std::string out;
  DebugWriter w(out, pretty);
  w.value(v);
  return out;
}

}  // namespace vorn::platform::debug
