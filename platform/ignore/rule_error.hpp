// Why a gitignore rule line or a matcher could not be compiled. `RuleError`
// names the rejected line and what is wrong with it; `BuildError` is the
// failure of building a matcher as a whole. Plain values, safe to copy and to
// use from any thread.
#pragma once

#include <string>
#include <variant>

#include "platform/base/one_of.hpp"
#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"

namespace vorn::platform::ignore {

using debug::DebugWriter;

class RuleError {
 public:
  // A "[" whose class is never closed by "]".
  struct UnclosedClass {
    void debug_fmt(DebugWriter& w) const { w.write("UnclosedClass"); }
    friend bool operator==(const UnclosedClass&, const UnclosedClass&) = default;
  };
  // A "[:name:]" inside a class whose name is not a known character class.
  struct UnknownClass {
    std::string name;
    void debug_fmt(DebugWriter& w) const { w.debug_struct("UnknownClass").field("name", name).finish(); }
    friend bool operator==(const UnknownClass&, const UnknownClass&) = default;
  };
  // A backslash with nothing after it.
  struct DanglingEscape {
    void debug_fmt(DebugWriter& w) const { w.write("DanglingEscape"); }
    friend bool operator==(const DanglingEscape&, const DanglingEscape&) = default;
  };
  using Kind = std::variant<UnclosedClass, UnknownClass, DanglingEscape>;

  RuleError(std::string rule, Kind kind) : rule_(std::move(rule)), kind_(std::move(kind)) {}

  // The rule line as it was handed to the builder.
  const std::string& rule() const { return rule_; }
  const Kind& kind() const { return kind_; }

  // `unclosed character class in "[ab"`, `unknown character class "[:nope:]"
  // in "[[:nope:]]"`, `dangling escape at the end of "ab\"`.
  void display(std::string& out, bool alternate) const;
  // `RuleError { rule: "[ab", kind: UnclosedClass }`.
  void debug_fmt(DebugWriter& w) const;

  friend bool operator==(const RuleError&, const RuleError&) = default;

 private:
  std::string rule_;
  Kind kind_;
};

// The alternatives, named through BuildError (`BuildError::InvalidRoot`).
struct BuildErrorKinds {
  // The root is not an absolute directory path ending in "/".
  struct InvalidRoot {
    std::string root;
    friend bool operator==(const InvalidRoot&, const InvalidRoot&) = default;
  };
  using Variant = std::variant<InvalidRoot>;
};

class BuildError : public OneOf<BuildError, BuildErrorKinds> {
 public:
  using OneOf::OneOf;

  // `matcher root must start and end with "/": "vorn"`.
  void display(std::string& out, bool alternate) const;
  // `InvalidRoot { root: "vorn" }`.
  void debug_fmt(DebugWriter& w) const;
};

}  // namespace vorn::platform::ignore
