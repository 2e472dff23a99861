// `Fault`: a broken invariant of the core (`Internal`) or a failure of the
// operating system or a library (`System`), carried as a value by every core
// error type. A fault holds a boxed error object (anything with a display and
// a debug text) and the source location of the code that raised it.
//
// Faults are immutable values; copies share the boxed error object, so a
// fault can be handed to several waiters. Safe to use from any thread.
//
// Example:
//   if (entry == nullptr) return Err(Fault::internal("itable lookup failed on active inode"));
//   display_text(fault) -> "internal vorn bug: itable lookup failed on active inode (at vorn_core/x.cpp:12:5)"
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"

namespace vorn::core {

using platform::debug::DebugWriter;

// Any value with both a display text and a debug text can be boxed.
template <class E>
concept ErrorValue = platform::debug::Displayable<E> && requires(const E& e, DebugWriter& w) { w.value(e); };

// A shared, immutable, type-erased error value.
class ErrorObject {
 public:
  // Boxes `e`; its display and debug texts are what the box shows.
  template <ErrorValue E>
    requires(!std::same_as<std::decay_t<E>, ErrorObject>)
  explicit ErrorObject(E e) : box_(std::make_shared<const Model<E>>(std::move(e))) {}

  // A string error: displays as the message, debugs as the quoted message.
  static ErrorObject message(std::string text);

  void display(std::string& out, bool alternate) const { box_->display(out, alternate); }
  void debug_fmt(DebugWriter& w) const { box_->debug_fmt(w); }

  // True when both share one boxed value (a fault moved or copied unchanged).
  bool same_object(const ErrorObject& other) const { return box_ == other.box_; }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void display(std::string& out, bool alternate) const = 0;
    virtual void debug_fmt(DebugWriter& w) const = 0;
  };
  template <class E>
  struct Model final : Concept {
    explicit Model(E v) : value(std::move(v)) {}
    void display(std::string& out, bool alternate) const override { value.display(out, alternate); }
    void debug_fmt(DebugWriter& w) const override { w.value(value); }
    E value;
  };
  std::shared_ptr<const Concept> box_;
};

// The raising code's position. Texts: "file:line:column" (display) and
// `Location { file: "..", line: N, column: N }` (debug). The file is relative
// to the repository root: the errors library makes every target that links
// it record source paths without the build's source prefix.
class Location {
 public:
  explicit Location(std::source_location loc) : loc_(loc) {}

  std::string_view file() const { return loc_.file_name(); }
  std::uint32_t line() const { return loc_.line(); }
  std::uint32_t column() const { return loc_.column(); }

  void display(std::string& out, bool alternate) const;
  void debug_fmt(DebugWriter& w) const;

 private:
  std::source_location loc_;
};

class Fault {
 public:
  enum class Kind : std::uint8_t { System, Internal };

  // An internal fault whose error object is a string error holding a copy of
  // `message`. The location defaults to the caller's position.
  [[nodiscard]] static Fault internal(std::string_view message,
                                      std::source_location loc = std::source_location::current());
  // An internal fault carrying an error value of any type.
  template <ErrorValue E>
  [[nodiscard]] static Fault internal_error(E error, std::source_location loc = std::source_location::current()) {
    return Fault(Kind::Internal, box(std::move(error)), loc);
  }
  // A system fault carrying the failed call's error value.
  template <ErrorValue E>
  [[nodiscard]] static Fault system(E error, std::source_location loc = std::source_location::current()) {
    return Fault(Kind::System, box(std::move(error)), loc);
  }

  Kind kind() const { return kind_; }
  const ErrorObject& error() const { return error_; }
  Location location() const { return Location(loc_); }

  // "internal vorn bug: {error} (at {location})" or "system error: {error}".
  void display(std::string& out, bool alternate) const;
  // `Internal(<error debug>, <location debug>)` or `System(..)` alike.
  void debug_fmt(DebugWriter& w) const;

 private:
  Fault(Kind kind, ErrorObject error, std::source_location loc)
      : kind_(kind), error_(std::move(error)), loc_(loc) {}
  template <class E>
  static ErrorObject box(E e) {
    if constexpr (std::same_as<E, ErrorObject>)
      return e;
    else
      return ErrorObject(std::move(e));
  }

  Kind kind_;
  ErrorObject error_;
  std::source_location loc_;
};

}  // namespace vorn::core
