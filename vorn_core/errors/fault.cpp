/*
 * Implements Fault's texts and a plain-text error object. ErrorObject::message boxes a string in
 * the private StringError, and Fault::internal uses it together with the caller's source location.
 * display prefixes the kind and, for Internal only, appends the location as file:line:column.
 * debug_fmt names the kind and shows both the error and the location.
 */
#include "vorn_core/errors/fault.hpp"

#include <fmt/format.h>

namespace vorn::core {
namespace {

// A minimal error type holding only text. Its display ignores the alternate flag, and its debug
// form is the quoted value.
struct StringError {
  std::string text;
  void display(std::string& out, bool) const { out += text; }
  void debug_fmt(DebugWriter& w) const { w.value(text); }
};

}  // namespace

ErrorObject ErrorObject::message(std::string text) { return ErrorObject(StringError{std::move(text)}); }

void Location::display(std::string& out, bool) const {
  fmt::format_to(std::back_inserter(out), "{}:{}:{}", file(), line(), column());
}

void Location::debug_fmt(DebugWriter& w) const {
  w.debug_struct("Location").field("file", file()).field("line", line()).field("column", column()).finish();
}

Fault Fault::internal(std::string_view message, std::source_location loc) {
  return Fault(Kind::Internal, ErrorObject::message(std::string(message)), loc);
}

// System faults show no location in display, although debug_fmt prints one for both kinds.
void Fault::display(std::string& out, bool alternate) const {
  switch (kind_) {
    case Kind::System:
      out += "system error: ";
      error_.display(out, alternate);
      return;
    case Kind::Internal:
      out += "internal vorn bug: ";
      error_.display(out, alternate);
      out += " (at ";
      location().display(out, alternate);
      out += ')';
      return;
  }
}

void Fault::debug_fmt(DebugWriter& w) const {
  // Any kind other than System prints as Internal.
  w.debug_tuple(kind_ == Kind::System ? "System" : "Internal").field(error_).field(location()).finish();
}

}  // namespace vorn::core
