// Checks of a decoded VCS reply that libprotobuf does not make: every `Oid`
// must hold exactly 20 bytes and every `ChangeId` exactly 16 (an empty value
// stands for the all-zero identifier and passes). Pure functions, no state,
// callable from any thread. The schema's generated types stay out of this
// header: callers pass any message of the vorn.vcs package.
#pragma once

#include <optional>
#include <string>

namespace google::protobuf {
class Message;
}

namespace vorn::sdk::proto {

// The field name shown for `ResolveRefResponse.ref` in decode failures, behind
// its two-character escape prefix.
inline constexpr const char* kEscapedRefFieldName = "x_ref";

// The status message of the first identifier of wrong length in `reply`, in
// field order, depth first; nullopt when every identifier is well formed.
// The text is "failed to decode Protobuf message: ", then "Message.field: "
// for each level from the innermost outward, then
// "OID length mismatch: expected {20|16}, got {n}".
// A caller turns it into an INTERNAL status; nothing of the reply is used.
[[nodiscard]] std::optional<std::string> reply_decode_error(const google::protobuf::Message& reply);

}  // namespace vorn::sdk::proto
