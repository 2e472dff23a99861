/*
 * Turns a CrdtError into text. `kind_name` gives each enumerator's own spelling for debug output.
 * A private `summary` gives the lowercase phrase that `display` puts in front of the detail.
 */
#include "platform/crdt/error.hpp"

namespace vorn::platform::crdt {

// Each case returns the enumerator spelled as in the enum. A new Kind needs a case here and in
// `summary`, or it falls through to "?".
const char* kind_name(CrdtError::Kind k) {
  switch (k) {
    case CrdtError::Kind::UnexpectedEnd: return "UnexpectedEnd";
    case CrdtError::Kind::IntegerOutOfRange: return "IntegerOutOfRange";
    case CrdtError::Kind::BadLength: return "BadLength";
    case CrdtError::Kind::UnknownContent: return "UnknownContent";
    case CrdtError::Kind::UnknownAny: return "UnknownAny";
    case CrdtError::Kind::UnknownTypeRef: return "UnknownTypeRef";
    case CrdtError::Kind::NestingTooDeep: return "NestingTooDeep";
    case CrdtError::Kind::InvalidStruct: return "InvalidStruct";
    case CrdtError::Kind::TrailingBytes: return "TrailingBytes";
    case CrdtError::Kind::InTransaction: return "InTransaction";
    case CrdtError::Kind::UnknownMessage: return "UnknownMessage";
    case CrdtError::Kind::PermissionDenied: return "PermissionDenied";
    case CrdtError::Kind::BadJson: return "BadJson";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "?";
}

namespace {
const char* summary(CrdtError::Kind k) {
  switch (k) {
    case CrdtError::Kind::UnexpectedEnd: return "unexpected end of data";
    case CrdtError::Kind::IntegerOutOfRange: return "integer out of range";
    case CrdtError::Kind::BadLength: return "bad length";
    case CrdtError::Kind::UnknownContent: return "unknown content kind";
    case CrdtError::Kind::UnknownAny: return "unknown value tag";
    case CrdtError::Kind::UnknownTypeRef: return "unknown type kind";
    case CrdtError::Kind::NestingTooDeep: return "values nested too deeply";
    case CrdtError::Kind::InvalidStruct: return "invalid struct";
    case CrdtError::Kind::TrailingBytes: return "trailing bytes";
    case CrdtError::Kind::InTransaction: return "document is inside a transaction";
    case CrdtError::Kind::UnknownMessage: return "unknown message kind";
    case CrdtError::Kind::PermissionDenied: return "permission denied";
    case CrdtError::Kind::BadJson: return "invalid JSON";
  }
  return "?";
}
}  // namespace

// The alternate flag is ignored. Kind UnexpectedEnd with detail "reading a var-uint" appends
// "unexpected end of data: reading a var-uint". An empty detail leaves just the summary, with no
// colon.
void CrdtError::display(std::string& out, bool) const {
  out += summary(kind_);
  if (!detail_.empty()) {
    out += ": ";
    out += detail_;
  }
}

void CrdtError::debug_fmt(debug::DebugWriter& w) const {
  // The kind goes through debug::Raw so it is written as a bare name, while the detail is written
  // as a string field.
  w.debug_struct("CrdtError").field("kind", debug::Raw{kind_name(kind_)}).field("detail", detail_).finish();
}

}  // namespace vorn::platform::crdt
