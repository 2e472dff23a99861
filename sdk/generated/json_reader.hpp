// A strict, pull-style JSON reader for the REST records: the decoder asks for
// the value it expects next and gets either that value or an error that names
// the JSON path of the offending value and its position ("... at line L
// column C"). Only the first JSON value of the text is read; anything after
// it is left alone.
//
// A reader borrows its text and is used by one decoder on one thread. Errors
// are values; nothing here throws.
//
// Example:
//   JsonReader r(body);
//   VORN_TRY_VOID(r.begin_object());
//   while (true) { VORN_TRY(auto key, r.next_key()); if (!key) break; ... }
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"

namespace vorn::sdk::rest_api {

// Where decoding failed and why. `message` already ends in the position.
struct JsonDecodeError {
  std::string path;
  std::string message;

  // "JSON deserialization error at path '<path>': <message>".
  void display(std::string& out, bool alternate) const;
  friend bool operator==(const JsonDecodeError&, const JsonDecodeError&) = default;
};

class JsonReader {
 public:
  template <class T>
  using R = Result<T, JsonDecodeError>;

  enum class Kind { Null, Bool, Number, String, Array, Object };

  // Nesting deeper than this fails with "recursion limit exceeded".
  static constexpr int kMaxDepth = 128;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // The kind of the next value, after skipping white space; consumes nothing
  // of the value. Fails at the end of input or on a byte no value starts with.
  R<Kind> peek();

  // Each reads the next value of its type, or fails with "invalid type: <what
  // was there>, expected <expected>".
  R<std::string> read_string(std::string_view expected = "a string");
  R<bool> read_bool(std::string_view expected = "a boolean");
  // Any JSON value, as nlohmann-json holds it (a repeated key keeps the last).
  R<nlohmann::json> read_any();
  // Reads and drops the next value.
  R<void> skip();
  // Consumes a null and returns true, or returns false and consumes nothing.
  R<bool> consume_null();

  // Objects: begin_object() consumes "{" (or fails with invalid type against
  // `expected`); next_key() consumes the separator and the key with its ":",
  // or the closing "}" and then returns nullopt.
  R<void> begin_object(std::string_view expected = "a map");
  R<std::optional<std::string>> next_key();
  // Arrays: begin_array() consumes "["; next_element() consumes the
  // separator and returns true when an element follows, or consumes "]" and
  // returns false.
  R<void> begin_array(std::string_view expected = "a sequence");
  R<bool> next_element();
  // True when the next value is an array (skips white space only).
  R<bool> at_array();

  // The JSON path of the value being read: keys joined by ".", an index as
  // "[n]" after its array's key, "." at the top.
  void push_key(std::string_view key) { path_.emplace_back(std::string(key)); }
  void push_index(std::size_t index) { path_.emplace_back(index); }
  void pop() { path_.pop_back(); }
  std::string path() const;

  // An error at the current position (after the last byte read).
  JsonDecodeError error(std::string_view message) const;
  // "invalid type: <description of the next value>, expected <expected>";
  // reads the offending scalar to describe it.
  JsonDecodeError invalid_type(std::string_view expected);

 private:
  struct Number {
    std::variant<std::int64_t, std::uint64_t, double> value;
  };
  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  JsonDecodeError error_at(std::size_t end, std::string_view message) const;
  R<void> expect_literal(std::string_view word);
  R<std::string> parse_string();  // REQUIRES: at '"'
  R<Number> parse_number();       // REQUIRES: at '-' or a digit
  R<void> enter();
  void leave() { --depth_; }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<std::variant<std::string, std::size_t>> path_;
  // Per open container: whether an entry was read already (for ",").
  std::vector<bool> has_entries_;
};

}  // namespace vorn::sdk::rest_api
