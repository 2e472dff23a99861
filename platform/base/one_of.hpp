// `OneOf<Self, Kinds>`: the base of a closed variant type, an error family or
// a record that holds exactly one of a fixed list of alternatives.
//
// `Kinds` declares the alternatives (usually as nested structs) and lists them
// as `using Variant = std::variant<...>`; `Alternatives<A, B, ...>` is such a
// list for alternatives declared elsewhere. `OneOf` inherits `Kinds`, so
// callers name the alternatives through the derived type (`Self::ReadOnly`).
// `Self` declares `using OneOf::OneOf;` and its own display and debug texts,
// which stay per type. The base gives:
//   - implicit construction from a value of exactly one alternative type (any
//     value category). Nothing else converts: not `Self`, not a type that
//     merely converts to an alternative, not an optional or expected holding
//     one. So copies and moves of `Self` use its own constructors, and
//     `std::optional<Result<T, Self>>` or `std::expected<Self, ...>` build
//     without looking inside the alternatives;
//   - `variant()`, `get_if<T>()` (nullptr unless the value is a T), `holds<T>()`;
//     naming a T that is not an alternative does not compile;
//   - `==` when every alternative has `==`.
// A type that wants another conversion (say, from an alternative's payload)
// or no public conversion at all writes its own constructors instead of
// `using OneOf::OneOf;` and calls the base's.
// A plain value: copyable and movable as its alternatives are; thread-safe as
// they are.
//
// Example:
//   struct ParseErrorKinds {
//     struct Empty {};
//     struct BadDigit { std::size_t at; };
//     using Variant = std::variant<Empty, BadDigit>;
//   };
//   class ParseError : public OneOf<ParseError, ParseErrorKinds> {
//    public:
//     using OneOf::OneOf;
//     void display(std::string& out, bool alternate) const;
//   };
//   Result<int, ParseError> parse(std::string_view s) {
//     if (s.empty()) return Err(ParseError::Empty{});
//     ...
//   }
//   if (const auto* bad = r.error().get_if<ParseError::BadDigit>()) report(bad->at);
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn {

namespace one_of_detail {

template <class T, class Variant>
struct IsAlternative : std::false_type {};
template <class T, class... A>
struct IsAlternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> + ... + 0) == 1> {};

template <class Variant>
struct AllEqualityComparable : std::false_type {};
template <class... A>
struct AllEqualityComparable<std::variant<A...>> : std::bool_constant<(std::equality_comparable<A> && ...)> {};

}  // namespace one_of_detail

// True when `T` is exactly one of the variant's alternatives (no cv, no reference).
template <class T, class Variant>
concept AlternativeOf = one_of_detail::IsAlternative<T, Variant>::value;

// A `Kinds` for alternatives declared outside the closed type.
template <class... A>
struct Alternatives {
  using Variant = std::variant<A...>;
};

template <class Self, class Kinds>
class OneOf : public Kinds {
 public:
  using Variant = typename Kinds::Variant;

  // The membership test looks only at the argument's own type, never at
  // what it converts to, so it cannot recurse through Self or its wrappers.
  template <class T>
    requires AlternativeOf<std::remove_cvref_t<T>, Variant>
  OneOf(T&& v) : v_(std::in_place_type<std::remove_cvref_t<T>>, std::forward<T>(v)) {  // NOLINT: implicit by design
    static_assert(std::is_base_of_v<OneOf, Self>, "Self must derive from OneOf<Self, Kinds>");
  }

  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  template <class T>
    requires AlternativeOf<T, Variant>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
    requires AlternativeOf<T, Variant>
  bool holds() const {
    return std::holds_alternative<T>(v_);
  }

  friend bool operator==(const Self& a, const Self& b)
    requires one_of_detail::AllEqualityComparable<Variant>::value
  {
    return a.variant() == b.variant();
  }

 private:
  static_assert(std::is_empty_v<Kinds>, "Kinds only declares the alternatives");
  Variant v_;
};

}  // namespace vorn
