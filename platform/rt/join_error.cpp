/*
 * Formats a JoinError as display text or as a debug tuple; every kind other than kCancelled shows
 * as a panic with its message.
 */
#include "platform/rt/join_error.hpp"

namespace vorn::platform::rt {

void JoinError::display(std::string& out, bool /*alternate*/) const {
  if (kind == Kind::kCancelled) {
    out += "task was cancelled";
  } else {
    out += "task panicked: ";
    out += message;
  }
}

void JoinError::debug_fmt(debug::DebugWriter& w) const {
  if (kind == Kind::kCancelled)
    w.write("Cancelled");
  else
    w.debug_tuple("Panicked").field(message).finish();
}

}  // namespace vorn::platform::rt
