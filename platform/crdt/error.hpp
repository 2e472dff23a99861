// Why bytes in the shared-document encoding could not be read, or why a
// document operation was refused. A plain value: copyable, comparable, safe
// to use from any thread. `kind()` is for callers that branch; `detail()`
// says where and what, for people.
#pragma once

#include <string>

#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"

namespace vorn::platform::crdt {

class CrdtError {
 public:
  enum class Kind {
    UnexpectedEnd,       // the bytes end inside a value
    IntegerOutOfRange,   // a var-uint/var-int beyond 53 bits
    BadLength,           // a declared length larger than the bytes left, or zero where one is needed
    UnknownContent,      // a struct's content kind the format does not have
    UnknownAny,          // an `Any` value tag the format does not have
    UnknownTypeRef,      // a shared-type kind the format does not have
    NestingTooDeep,      // `Any` arrays/objects nested deeper than we read
    InvalidStruct,       // a struct that contradicts the format (clock overflow, reference to its own future)
    TrailingBytes,       // bytes left after a complete value that must fill the buffer
    InTransaction,       // the document was inside a transaction
    UnknownMessage,      // a protocol message kind the sync or awareness protocols do not have
    PermissionDenied,    // the server refused us access (an auth message)
    BadJson,             // an awareness state that is not JSON text
  };

  CrdtError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // `"unexpected end of data: reading a var-uint"` and the like.
  void display(std::string& out, bool alternate) const;
  // `CrdtError { kind: UnexpectedEnd, detail: "reading a var-uint" }`.
  void debug_fmt(debug::DebugWriter& w) const;
  std::string text() const { return debug::display_text(*this); }

  friend bool operator==(const CrdtError&, const CrdtError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

const char* kind_name(CrdtError::Kind k);

}  // namespace vorn::platform::crdt
