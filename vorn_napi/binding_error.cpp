/*
 * Maps Node-API status numbers to `BindingStatus` and to their names, and writes a `BindingError`
 * for debug output. Both lookups index one text table by the enum's numeric value, so the table's
 * order must match the enum from 0 to 22.
 */
#include "vorn_napi/binding_error.hpp"

#include <array>

namespace vorn::napi {
namespace {

// Indexed by status number: 23 entries cover 0 to 22, and the table's size is the bound both
// lookups check.
constexpr std::array<std::string_view, 23> kStatusTexts = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};

}  // namespace

BindingStatus status_from_number(std::uint32_t n) {
  // For example, 22 gives NoExternalBuffersAllowed and 23 gives Unknown.
  return n < kStatusTexts.size() ? static_cast<BindingStatus>(n) : BindingStatus::Unknown;
}

std::string_view status_text(BindingStatus status) {
  auto n = static_cast<std::uint32_t>(status);
  // Unknown is 0xffffffff, past the table's end, so it takes the fallback text.
  return n < kStatusTexts.size() ? kStatusTexts[n] : std::string_view("Unknown");
}

void BindingError::debug_fmt(platform::debug::DebugWriter& w) const {
  w.debug_struct("BindingError").field("status", status_text(status)).field("message", message).finish();
}

}  // namespace vorn::napi
