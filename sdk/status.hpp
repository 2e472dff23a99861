// `Status`: our own value form of a gRPC status (code, message, opaque
// details, response metadata, optional underlying error), so that SDK errors
// can carry one without pulling the gRPC headers into every user. The
// conversion from the gRPC library's status lives in
// sdk/status_grpc.hpp (library vorn_sdk_grpc).
//
// A plain value with public fields (set details, metadata and source after
// construction); copy freely, no shared state, safe on any thread.
//
// Example:
//   Status s{Status::Code::Internal, "server returned empty change"};
//   fmt::format("{}", s)
//     -> code: 'Internal error', message: "server returned empty change"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"

namespace vorn::sdk {

using platform::debug::DebugWriter;

struct Status {
  // The 17 standard gRPC codes, with their numbers.
  enum class Code : std::uint8_t {
    Ok = 0,
    Cancelled = 1,
    Unknown = 2,
    InvalidArgument = 3,
    DeadlineExceeded = 4,
    NotFound = 5,
    AlreadyExists = 6,
    PermissionDenied = 7,
    ResourceExhausted = 8,
    FailedPrecondition = 9,
    Aborted = 10,
    OutOfRange = 11,
    Unimplemented = 12,
    Internal = 13,
    Unavailable = 14,
    DataLoss = 15,
    Unauthenticated = 16,
  };

  Status() = default;
  explicit Status(Code code, std::string message = {}) : code(code), message(std::move(message)) {}

  Code code = Code::Ok;
  std::string message;
  // Opaque bytes, as the service sent them.
  std::string details;
  // Response metadata in the order received; keys may repeat.
  std::vector<std::pair<std::string, std::string>> metadata;
  // The debug text of the underlying error (a transport failure, say), when
  // there is one.
  std::optional<std::string> source;
  // Made by this client from a reply that arrived but could not be read (not
  // a status the service sent): the same service would send the same bytes
  // again, so it is never retried. No part of the texts or of equality.
  bool unreadable_reply = false;

  bool ok() const { return code == Code::Ok; }

  // "code: '<description>'", then ", message: \"...\"" (escaped) when the
  // message is not empty, then ", source: <debug text>" when present.
  void display(std::string& out, bool alternate) const;
  // "Status { code: NotFound, message: ..., details: [...], metadata: {...},
  // source: None }"; message, details and metadata only when not empty.
  void debug_fmt(DebugWriter& w) const;

  friend bool operator==(const Status& a, const Status& b) {
    return a.code == b.code && a.message == b.message && a.details == b.details && a.metadata == b.metadata &&
           a.source == b.source;
  }
};

// The code's description as status display texts show it, e.g. NotFound ->
// "Some requested entity was not found".
std::string_view code_description(Status::Code code);
// The code's variant name, e.g. "NotFound".
std::string_view code_name(Status::Code code);
// A wire number to a code; numbers outside 0..16 read as Unknown, as gRPC does.
Status::Code code_from_int(int value);

// Debug text of a code: its variant name.
void debug_fmt(DebugWriter& w, Status::Code code);

}  // namespace vorn::sdk
