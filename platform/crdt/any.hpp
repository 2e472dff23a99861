// `Any`: the self-describing values of the shared-document encoding (the
// JSON-like kinds plus 64-bit integers and byte buffers). A plain value type,
// copyable, safe to share between threads when not mutated.
//
// A number remembers the wire form it arrived in (var-int, float32 or
// float64) so that a peer's bytes re-encode unchanged; numbers we make choose
// the form the JavaScript peers choose (`Any::number`).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/shared_bytes.hpp"

namespace vorn::platform::crdt {

using Bytes = std::vector<std::uint8_t>;

struct Any;
using AnyArray = std::vector<Any>;
// Keys in their wire order; the order matters only for re-encoding.
using AnyObject = std::vector<std::pair<std::string, Any>>;

struct Undefined {
  friend bool operator==(Undefined, Undefined) = default;
};
struct Null {
  friend bool operator==(Null, Null) = default;
};

// A floating-point number (every JavaScript number) with its wire form.
struct Number {
  enum class Form : std::uint8_t { VarInt, Float32, Float64 };
  double value = 0;
  Form form = Form::Float64;
  friend bool operator==(const Number&, const Number&) = default;
};

// An array or object nested deeper than we build trees for (see
// kMaxAnyDepth), kept as its encoded bytes: it re-encodes unchanged and
// never costs stack to copy, compare or destroy.
struct AnyRaw {
  std::vector<std::uint8_t> encoded;
  friend bool operator==(const AnyRaw&, const AnyRaw&) = default;
};

struct Any {
  // int64_t is the encoding's 64-bit integer kind (a JavaScript bigint).
  using Value =
      std::variant<Undefined, Null, bool, Number, std::int64_t, std::string, Bytes, AnyArray, AnyObject, AnyRaw>;
  Value value;

  Any() = default;
  Any(Value v) : value(std::move(v)) {}  // NOLINT: implicit by design
  // The number in the form a JavaScript peer writes it: a var-int for
  // integers of at most 31 bits, float32 when exact, float64 otherwise.
  static Any number(double v);
  static Any integer(std::int64_t v) { return Any{Value{v}}; }
  static Any string(std::string s) { return Any{Value{std::move(s)}}; }
  static Any bytes(Bytes b) { return Any{Value{std::move(b)}}; }

  friend bool operator==(const Any&, const Any&) = default;
};

}  // namespace vorn::platform::crdt
