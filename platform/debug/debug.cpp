/*
 * Formats values into debug text: the scalar overloads turn numbers, strings and characters into
 * text and pass it to DebugWriter::write, which in the pretty form puts four spaces per nesting
 * level at the start of each line. The Nested builders drive that indentation. In the pretty form
 * begin_entry raises the level and end_entry writes the ",\n" that ends every entry, then lowers
 * it again. In the plain form begin_entry writes the ", " separator itself.
 */
#include "debug.hpp"

#include <charconv>
#include <cmath>

#include "platform/base/utf8.hpp"

namespace vorn::platform::debug {
namespace {

void append_escaped(std::string& out, char32_t c, char32_t quote) {
  switch (c) {
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\0': out += "\\0"; return;
    case U'\\': out += "\\\\"; return;
    default: break;
  }
  if (c == quote) {
    out += '\\';
    out += static_cast<char>(c);
    return;
  }
  if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) {
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
    out += "\\u{";
    out.append(buf, end);
    out += '}';
    return;
  }
  append_utf8(out, c);
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) append_escaped(out, next_code_point(s, i), U'"');
  out += '"';
}

void append_quoted_char(std::string& out, char32_t c) {
  out += '\'';
  append_escaped(out, c, U'\'');
  out += '\'';
}

// at_line_start_ is tracked even when no padding is due. After "Outer {\n" is written at level 0,
// the next write, made at level 1, still gets its four spaces.
void DebugWriter::write(std::string_view s) {
  if (!pretty_ || indent_ == 0) {
    out_ += s;
    at_line_start_ = !s.empty() ? s.back() == '\n' : at_line_start_;
    return;
  }
  // Splits after each newline so a multi-line text is padded line by line; a text without a
  // newline is a single piece.
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl == std::string_view::npos ? s.size() : nl + 1);
    if (at_line_start_) out_.append(4 * static_cast<size_t>(indent_), ' ');
    out_ += line;
    at_line_start_ = line.back() == '\n';
    s.remove_prefix(line.size());
  }
}

void Nested::begin_entry(std::string_view open_plain, std::string_view open_pretty) {
  if (w_.pretty_) {
    if (!has_entries_) w_.write(open_pretty);
    ++w_.indent_;
  } else {
    w_.write(has_entries_ ? std::string_view(", ") : open_plain);
  }
  has_entries_ = true;
}

void Nested::end_entry() {
  if (w_.pretty_) {
    w_.write(",\n");
    --w_.indent_;
  }
}

void Nested::close(std::string_view close_plain, std::string_view close_pretty, std::string_view empty) {
  if (!has_entries_)
    w_.write(empty);
  else
    w_.write(w_.pretty_ ? close_pretty : close_plain);
}

// Pretty entries already end with ",\n", so only the ".." line is indented one level deeper and
// "}" lands at the struct's own level.
void DebugWriter::Struct::finish_non_exhaustive() {
  if (!has_entries_) {
    w_.write(" { .. }");
  } else if (w_.pretty_) {
    ++w_.indent_;
    w_.write("..\n");
    --w_.indent_;
    w_.write("}");
  } else {
    w_.write(", .. }");
  }
}

void debug_fmt(DebugWriter& w, bool v) { w.write(v ? "true" : "false"); }

void debug_fmt(DebugWriter& w, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  w.write(std::string_view(buf, end));
}

void debug_fmt(DebugWriter& w, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  w.write(std::string_view(buf, end));
}

// Shortest text that reads back as the same value; whole numbers keep ".0".
void debug_fmt(DebugWriter& w, double v) {
  // NaN and infinities are handled first so they get these spellings. Otherwise 1.0 prints as "1"
  // and gains ".0", while 1e+20 already has an exponent and is left as it is.
  if (std::isnan(v)) return w.write("NaN");
  if (std::isinf(v)) return w.write(v < 0 ? "-inf" : "inf");
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, end);
  w.write(text);
  if (text.find_first_of(".eE") == std::string_view::npos) w.write(".0");
}

void debug_fmt(DebugWriter& w, std::string_view v) {
  std::string quoted;
  append_quoted(quoted, v);
  w.write(quoted);
}

void debug_fmt(DebugWriter& w, char32_t v) {
  std::string quoted;
  append_quoted_char(quoted, v);
  w.write(quoted);
}

}  // namespace vorn::platform::debug
