// Our own reader of VCS replies. libprotobuf's parser (and gRPC 1.51's
// callback calls around it) cannot be told apart from a success when a reply
// is malformed, accepts a wrong wire type for a known tag, and lets an empty
// identifier through; replies therefore arrive as raw bytes and are read
// here, by the messages' descriptors, with the failure texts the rest of the
// system (and its logs) expect.
//
// Rules: keys above 2^32-1, wire types 6 and 7 and tag 0 fail; a known tag
// with another wire type fails; unknown tags are skipped by wire type; the
// last scalar wins, repeated fields append, a map keeps the last entry of
// each key, a nested message that occurs twice is merged; nested lengths are
// enforced; nesting (groups in skipped fields included) stops at 100 levels;
// `string` fields must be UTF-8; the `value` of an `Oid` must be 20 bytes
// and of a `ChangeId` 16 (absent: the all-zero id).
//
// Pure functions, no state; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace vorn::sdk::proto {

// The field name shown for `ResolveRefResponse.ref` in decode failures, behind
// its two-character escape prefix.
inline constexpr const char* kEscapedRefFieldName = "x_ref";

// Reads `bytes` into `out` (which should be empty). On failure returns the
// status message: "failed to decode Protobuf message: ", then "Message.field: "
// for each level from the innermost outward, then the failure's own text
// (for example "OID length mismatch: expected 20, got 19"); `out` is then
// left partly filled and must not be used.
[[nodiscard]] std::optional<std::string> decode_reply(std::string_view bytes, google::protobuf::Message& out);

// Routes libprotobuf's own log lines (for example about a request text that
// is not UTF-8) away from the host's standard error. Idempotent; thread-safe.
void silence_library_log();

}  // namespace vorn::sdk::proto
