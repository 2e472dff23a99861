/*
 * Renders a field Value in two ways: append_value produces the text that log lines show, and the
 * debug_fmt overloads produce a tagged debug form of each alternative. Both use std::visit with
 * one operator() per alternative, so an alternative added to Value without a matching case fails
 * to compile.
 */
#include "platform/trace/field.hpp"

#include <fmt/format.h>

namespace vorn::platform::trace {

void append_value(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    // An unrecorded value adds nothing.
    void operator()(const Empty&) const {}
    void operator()(std::int64_t v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
    void operator()(std::uint64_t v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
    void operator()(bool v) const { out += v ? "true" : "false"; }
    void operator()(double v) const { out += debug::debug_text(v); }
    // Strings are quoted and escaped; debug and display texts are appended as they are.
    void operator()(const std::string& v) const { debug::append_quoted(out, v); }
    void operator()(const DebugValue& v) const { out += v.text; }
    void operator()(const DisplayValue& v) const { out += v.text; }
  };
  std::visit(Visitor{out}, value);
}

void debug_fmt(debug::DebugWriter& w, const Value& value) {
  struct Visitor {
    debug::DebugWriter& w;
    void operator()(const Empty&) const { w.write("Empty"); }
    void operator()(std::int64_t v) const { w.debug_tuple("I64").field(v).finish(); }
    void operator()(std::uint64_t v) const { w.debug_tuple("U64").field(v).finish(); }
    void operator()(bool v) const { w.debug_tuple("Bool").field(v).finish(); }
    void operator()(double v) const { w.debug_tuple("F64").field(v).finish(); }
    void operator()(const std::string& v) const { w.debug_tuple("Str").field(v).finish(); }
    void operator()(const DebugValue& v) const { w.debug_tuple("Debug").field(v.text).finish(); }
    void operator()(const DisplayValue& v) const { w.debug_tuple("Display").field(v.text).finish(); }
  };
  std::visit(Visitor{w}, value);
}

void debug_fmt(debug::DebugWriter& w, const Field& field) {
  w.debug_struct("Field").field("name", field.name).field("value", field.value).finish();
}

}  // namespace vorn::platform::trace
