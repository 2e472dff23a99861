/*
 * Implements a pull reader over one JSON text. Callers peek at the kind of the next value, then
 * read a scalar, or step through an object with begin_object and next_key, or through an array
 * with begin_array and next_element. Path segments pushed by callers name the failing location,
 * and each error message carries the line and column. pos_ is the only cursor. depth_ and the
 * has_entries_ stack track nesting and whether the open container already has an entry, which
 * decides whether a comma is required. read_any builds an nlohmann::json from any value, and skip
 * uses it to discard one.
 */
#include "sdk/generated/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/base/hex.hpp"
#include "platform/base/utf8.hpp"
#include "platform/debug/debug.hpp"

namespace vorn::sdk::rest_api {
namespace {

// Each end-of-input message names what was being parsed when the text ran out.
constexpr std::string_view kEofValue = "unexpected end of input while parsing a value";
constexpr std::string_view kEofString = "unexpected end of input while parsing a string";
constexpr std::string_view kEofObject = "unexpected end of input while parsing an object";
constexpr std::string_view kEofArray = "unexpected end of input while parsing an array";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The power of ten of a JSON number's leading digit (1.5e3 -> 3, 0.02 -> -2),
// saturated; only called for numbers that are not zero.
long long decimal_order(std::string_view number) {
  std::size_t e = number.find_first_of("eE");
  std::string_view mantissa = number.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    bool minus = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (minus) exponent = -exponent;
  }
  std::size_t point = mantissa.find('.');
  std::size_t int_end = point == std::string_view::npos ? mantissa.size() : point;
  long long position = 0;  // of the first non-zero digit, relative to the point
  bool found = false;
  for (std::size_t i = 0; i < mantissa.size() && !found; ++i) {
    char c = mantissa[i];
    if (c < '1' || c > '9') continue;
    found = true;
    position = i < int_end ? static_cast<long long>(int_end - i - 1) : -static_cast<long long>(i - int_end);
  }
  return found ? position + exponent : -1;
}

std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  // A whole double such as 3 prints as "3", so ".0" is added to keep it reading as floating point.
  // Texts containing 'n', such as nan or inf, are left as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

void JsonDecodeError::display(std::string& out, bool) const {
  fmt::format_to(std::back_inserter(out), "JSON deserialization error at path '{}': {}", path, message);
}

// Keys are joined with '.' and indices are written as "[i]" with no dot, so ["repos", 2, "name"]
// gives "repos[2].name". An empty path gives ".".
std::string JsonReader::path() const {
  if (path_.empty()) return ".";
  std::string out;
  for (const auto& seg : path_) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      if (!out.empty()) out += '.';
      out += *key;
    } else {
      fmt::format_to(std::back_inserter(out), "[{}]", std::get<std::size_t>(seg));
    }
  }
  return out;
}

JsonDecodeError JsonReader::error_at(std::size_t end, std::string_view message) const {
  end = std::min(end, text_.size());
  std::string_view before = text_.substr(0, end);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t nl = before.rfind('\n');
  std::size_t column = nl == std::string_view::npos ? end : end - nl - 1;
  return JsonDecodeError{path(), fmt::format("{} at line {} column {}", message, line, column)};
}

JsonDecodeError JsonReader::error(std::string_view message) const { return error_at(pos_, message); }

// Only the four JSON whitespace characters are skipped.
void JsonReader::skip_ws() {
  while (!at_end()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// peek consumes only whitespace and judges the kind by the first character alone. The literal
// itself is checked later by expect_literal, so "nope" is reported at that point.
JsonReader::R<JsonReader::Kind> JsonReader::peek() {
  skip_ws();
  if (at_end()) return Err(error_at(pos_, kEofValue));
  char c = text_[pos_];
  switch (c) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: break;
  }
  if (c == '-' || is_digit(c)) return Kind::Number;
  return Err(error_at(pos_ + 1, "expected value"));
}

JsonReader::R<void> JsonReader::expect_literal(std::string_view word) {
  for (char want : word) {
    if (at_end()) return Err(error_at(pos_, kEofValue));
    // "tru" at the end of input gives the end-of-value message, while "trux" gives "expected
    // ident" at the x.
    if (text_[pos_] != want) return Err(error_at(pos_ + 1, "expected ident"));
    ++pos_;
  }
  return {};
}

JsonReader::R<std::string> JsonReader::parse_string() {
  // Precondition: pos_ is on the opening quote.
  ++pos_;  // the opening quote
  std::string out;
  while (true) {
    if (at_end()) return Err(error_at(pos_, kEofString));
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    // Raw bytes below 0x20 are rejected inside strings, while 0x7f passes through.
    if (c < 0x20) return Err(error_at(pos_ + 1, "control character found while parsing a string"));
    if (c >= 0x80) {
      // A multi-byte character is copied as a whole. A length of 0 means the bytes at pos_ are not
      // a valid UTF-8 sequence.
      std::size_t len = utf8_sequence_length(text_, pos_);
      if (len == 0) return Err(error_at(pos_ + 1, "invalid UTF-8 in string"));
      out.append(text_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    ++pos_;
    if (at_end()) return Err(error_at(pos_, kEofString));
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; continue;
      case '\\': out += '\\'; continue;
      case '/': out += '/'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': break;
      // pos_ has already passed the escape letter, so the column points at that letter.
      default: return Err(error_at(pos_, "invalid escape"));
    }
    // Four hex digits are combined high nibble first, so "00e9" gives 0xe9.
    auto read_hex4 = [&]() -> R<char32_t> {
      char32_t v = 0;
      for (int k = 0; k < 4; ++k) {
        if (at_end()) return Err(error_at(pos_, kEofString));
        int h = hex_digit_value(text_[pos_++]);
        if (h < 0) return Err(error_at(pos_, "invalid escape"));
        v = (v << 4) | static_cast<char32_t>(h);
      }
      return v;
    };
    VORN_TRY(char32_t cp, read_hex4());
    if (cp >= 0xdc00 && cp <= 0xdfff) return Err(error_at(pos_, "lone trailing surrogate in hex escape"));
    if (cp >= 0xd800 && cp <= 0xdbff) {
      if (text_.substr(pos_, 2) != "\\u") return Err(error_at(pos_, "lone leading surrogate in hex escape"));
      pos_ += 2;
      VORN_TRY(char32_t low, read_hex4());
      if (low < 0xdc00 || low > 0xdfff) return Err(error_at(pos_, "lone leading surrogate in hex escape"));
      cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    append_utf8(out, cp);
  }
}

// Precondition: pos_ is on '-' or a digit. The grammar is checked by hand: "0" is valid but "01"
// is not, and a fraction or exponent needs at least one digit.
JsonReader::R<JsonReader::Number> JsonReader::parse_number() {
  std::size_t start = pos_;
  bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  auto digits = [&] {
    std::size_t n = 0;
    while (!at_end() && is_digit(text_[pos_])) ++pos_, ++n;
    return n;
  };
  if (at_end()) return Err(error_at(pos_, kEofValue));
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return Err(error_at(pos_ + 1, "invalid number"));
  } else if (digits() == 0) {
    return Err(error_at(pos_ + 1, "invalid number"));
  }
  bool integer = true;
  if (!at_end() && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    // "1." at the end of input gives the end-of-value message, while "1.x" gives "invalid number"
    // at the x.
    if (digits() == 0) return Err(error_at(at_end() ? pos_ : pos_ + 1, at_end() ? kEofValue : "invalid number"));
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return Err(error_at(at_end() ? pos_ : pos_ + 1, at_end() ? kEofValue : "invalid number"));
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // A negative integer is read as int64 and any other integer as uint64, so 18446744073709551615
  // stays exact. An integer that fits neither falls through to double.
  if (integer) {
    if (negative) {
      std::int64_t v;
      if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) return Number{v};
    } else {
      std::uint64_t v;
      if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) return Number{v};
    }
  }
  double d;
  auto [p, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; only overflow is an error.
    if (decimal_order(std::string_view(first, last)) >= 0) return Err(error_at(pos_, "number out of range"));
    return Number{negative ? -0.0 : 0.0};
  }
  if (ec != std::errc() || p != last || std::isinf(d)) return Err(error_at(pos_, "number out of range"));
  return Number{d};
}

// A scalar is consumed so that the message can quote its value and the position lands just after
// it. An array or object is not consumed, and the error points at its bracket.
JsonDecodeError JsonReader::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return kind.error();
  std::string what;
  switch (*kind) {
    case Kind::Null: {
      if (auto r = expect_literal("null"); !r) return r.error();
      what = "null";
      break;
    }
    case Kind::Bool: {
      // Precondition: peek reported Bool, so pos_ is on 't' or 'f'.
      bool value = text_[pos_] == 't';
      if (auto r = expect_literal(value ? "true" : "false"); !r) return r.error();
      what = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return n.error();
      if (const auto* i = std::get_if<std::int64_t>(&n->value))
        what = fmt::format("integer `{}`", *i);
      else if (const auto* u = std::get_if<std::uint64_t>(&n->value))
        what = fmt::format("integer `{}`", *u);
      else
        what = fmt::format("floating point `{}`", float_text(std::get<double>(n->value)));
      break;
    }
    case Kind::String: {
      auto s = parse_string();
      if (!s) return s.error();
      what = "string ";
      platform::debug::append_quoted(what, *s);
      break;
    }
    case Kind::Array: return error_at(pos_ + 1, fmt::format("invalid type: sequence, expected {}", expected));
    case Kind::Object: return error_at(pos_ + 1, fmt::format("invalid type: map, expected {}", expected));
  }
  return error(fmt::format("invalid type: {}, expected {}", what, expected));
}

JsonReader::R<std::string> JsonReader::read_string(std::string_view expected) {
  VORN_TRY(Kind kind, peek());
  if (kind != Kind::String) return Err(invalid_type(expected));
  return parse_string();
}

JsonReader::R<bool> JsonReader::read_bool(std::string_view expected) {
  VORN_TRY(Kind kind, peek());
  if (kind != Kind::Bool) return Err(invalid_type(expected));
  bool value = text_[pos_] == 't';
  VORN_TRY_VOID(expect_literal(value ? "true" : "false"));
  return value;
}

JsonReader::R<bool> JsonReader::consume_null() {
  VORN_TRY(Kind kind, peek());
  // A value that is not null is left unconsumed so the caller can read it with another method.
  if (kind != Kind::Null) return false;
  VORN_TRY_VOID(expect_literal("null"));
  return true;
}

JsonReader::R<bool> JsonReader::at_array() {
  skip_ws();
  // At the end of input this returns false and does not fail.
  return !at_end() && text_[pos_] == '[';
}

JsonReader::R<void> JsonReader::enter() {
  // The depth limit is checked before the bracket is consumed, so the error points at that
  // bracket.
  if (++depth_ > kMaxDepth) return Err(error_at(pos_ + 1, "recursion limit exceeded"));
  has_entries_.push_back(false);
  return {};
}

JsonReader::R<void> JsonReader::begin_object(std::string_view expected) {
  VORN_TRY(Kind kind, peek());
  if (kind != Kind::Object) return Err(invalid_type(expected));
  VORN_TRY_VOID(enter());
  ++pos_;
  return {};
}

JsonReader::R<void> JsonReader::begin_array(std::string_view expected) {
  VORN_TRY(Kind kind, peek());
  if (kind != Kind::Array) return Err(invalid_type(expected));
  VORN_TRY_VOID(enter());
  ++pos_;
  return {};
}

// Returns the next key with pos_ just past its ':', or nullopt once '}' closes the object. The
// caller must read or skip the value before calling again. The first entry needs no comma, each
// later entry needs one, and a comma before '}' is rejected.
JsonReader::R<std::optional<std::string>> JsonReader::next_key() {
  skip_ws();
  if (at_end()) return Err(error_at(pos_, kEofObject));
  if (text_[pos_] == '}') {
    ++pos_;
    has_entries_.pop_back();
    leave();
    return std::optional<std::string>();
  }
  if (has_entries_.back()) {
    if (text_[pos_] != ',') return Err(error_at(pos_ + 1, "expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (at_end()) return Err(error_at(pos_, kEofObject));
    if (text_[pos_] == '}') return Err(error_at(pos_ + 1, "trailing comma"));
  }
  if (text_[pos_] != '"') return Err(error_at(pos_ + 1, "key must be a string"));
  VORN_TRY(std::string key, parse_string());
  skip_ws();
  if (at_end()) return Err(error_at(pos_, kEofObject));
  if (text_[pos_] != ':') return Err(error_at(pos_ + 1, "expected `:`"));
  ++pos_;
  // The entry is marked only after both the key and the colon have been read.
  has_entries_.back() = true;
  return std::optional<std::string>(std::move(key));
}

// Returns true with pos_ before the next element, or false after ']' closes the array. Comma rules
// match next_key.
JsonReader::R<bool> JsonReader::next_element() {
  skip_ws();
  if (at_end()) return Err(error_at(pos_, kEofArray));
  if (text_[pos_] == ']') {
    ++pos_;
    has_entries_.pop_back();
    leave();
    return false;
  }
  if (has_entries_.back()) {
    if (text_[pos_] != ',') return Err(error_at(pos_ + 1, "expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (at_end()) return Err(error_at(pos_, kEofArray));
    if (text_[pos_] == ']') return Err(error_at(pos_ + 1, "trailing comma"));
  }
  has_entries_.back() = true;
  return true;
}

// Recursion depth is bounded by enter's limit. The int64, uint64 or double type of a number is
// kept. For a duplicate key, the later value replaces the earlier one.
JsonReader::R<nlohmann::json> JsonReader::read_any() {
  VORN_TRY(Kind kind, peek());
  switch (kind) {
    case Kind::Null:
      VORN_TRY_VOID(expect_literal("null"));
      return nlohmann::json(nullptr);
    case Kind::Bool: {
      VORN_TRY(bool b, read_bool());
      return nlohmann::json(b);
    }
    case Kind::Number: {
      VORN_TRY(Number n, parse_number());
      return std::visit([](auto v) { return nlohmann::json(v); }, n.value);
    }
    case Kind::String: {
      VORN_TRY(std::string s, parse_string());
      return nlohmann::json(std::move(s));
    }
    case Kind::Array: {
      VORN_TRY_VOID(begin_array());
      nlohmann::json out = nlohmann::json::array();
      for (std::size_t i = 0;; ++i) {
        VORN_TRY(bool more, next_element());
        if (!more) break;
        push_index(i);
        VORN_TRY(nlohmann::json v, read_any());
        pop();
        out.push_back(std::move(v));
      }
      return out;
    }
    case Kind::Object: {
      VORN_TRY_VOID(begin_object());
      nlohmann::json out = nlohmann::json::object();
      while (true) {
        VORN_TRY(std::optional<std::string> key, next_key());
        if (!key) break;
        push_key(*key);
        VORN_TRY(nlohmann::json v, read_any());
        pop();
        out[*key] = std::move(v);
      }
      return out;
    }
  }
  return nlohmann::json(nullptr);
}

// The value is fully parsed and validated before it is dropped, so malformed skipped content still
// fails.
JsonReader::R<void> JsonReader::skip() {
  VORN_TRY_VOID(read_any());
  return {};
}

}  // namespace vorn::sdk::rest_api
