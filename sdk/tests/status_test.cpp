/*
 * Tests Status texts and the gRPC conversion against a separate table of the 17 codes, each with
 * its wire number, variant name and description. The display tests check when the message and
 * source appear and how the message is escaped. The debug tests check which fields are left out,
 * how bytes and metadata print and which metadata values are redacted. The last test feeds every
 * code through a real grpc::Status.
 */
#include "sdk/status.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sdk/status_grpc.hpp"

namespace vorn::sdk {
namespace {

using platform::debug::debug_text;
using platform::debug::display_text;
using platform::debug::kPretty;
using Code = Status::Code;
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Sets details, metadata and source after construction, since Status's constructor takes only code
// and message.
Status make(Code code, std::string message, std::string details = {}, Metadata metadata = {},
            std::optional<std::string> source = std::nullopt) {
  Status s(code, std::move(message));
  s.details = std::move(details);
  s.metadata = std::move(metadata);
  s.source = std::move(source);
  return s;
}

struct CodeCase {
  int number;
  Code code;
  std::string_view name;
  std::string_view description;
};

// Rows follow the wire numbers 0..16. The tests compare code_from_int, display and debug output
// against these literals, so any drift in status.cpp's table shows here.
constexpr CodeCase kCodeTable[] = {
    {0, Code::Ok, "Ok", "The operation completed successfully"},
    {1, Code::Cancelled, "Cancelled", "The operation was cancelled"},
    {2, Code::Unknown, "Unknown", "Unknown error"},
    {3, Code::InvalidArgument, "InvalidArgument", "Client specified an invalid argument"},
    {4, Code::DeadlineExceeded, "DeadlineExceeded", "Deadline expired before operation could complete"},
    {5, Code::NotFound, "NotFound", "Some requested entity was not found"},
    {6, Code::AlreadyExists, "AlreadyExists", "Some entity that we attempted to create already exists"},
    {7, Code::PermissionDenied, "PermissionDenied",
     "The caller does not have permission to execute the specified operation"},
    {8, Code::ResourceExhausted, "ResourceExhausted", "Some resource has been exhausted"},
    {9, Code::FailedPrecondition, "FailedPrecondition",
     "The system is not in a state required for the operation's execution"},
    {10, Code::Aborted, "Aborted", "The operation was aborted"},
    {11, Code::OutOfRange, "OutOfRange", "Operation was attempted past the valid range"},
    {12, Code::Unimplemented, "Unimplemented", "Operation is not implemented or not supported"},
    {13, Code::Internal, "Internal", "Internal error"},
    {14, Code::Unavailable, "Unavailable", "The service is currently unavailable"},
    {15, Code::DataLoss, "DataLoss", "Unrecoverable data loss or corruption"},
    {16, Code::Unauthenticated, "Unauthenticated", "The request does not have valid authentication credentials"},
};

TEST(StatusText, EveryCodeDisplaysItsDescriptionAndDebugsItsName) {
  for (const auto& c : kCodeTable) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code_from_int(c.number), c.code);
    Status s(c.code);
    EXPECT_EQ(display_text(s), fmt::format("code: '{}'", c.description));
    // A Status built from a code alone has empty message, details and metadata, so debug shows
    // only the code and source: None.
    EXPECT_EQ(debug_text(s), fmt::format("Status {{ code: {}, source: None }}", c.name));
  }
}

TEST(StatusText, NumbersOutsideTheStandardCodesReadAsUnknown) {
  // One above the last code and one below zero both map to Unknown.
  EXPECT_EQ(code_from_int(17), Code::Unknown);
  EXPECT_EQ(code_from_int(-1), Code::Unknown);
}

TEST(StatusText, MessageIsQuotedAndEscapedOnlyWhenPresent) {
  struct Case {
    Status status;
    std::string want;
  };
  const Case cases[] = {
      {Status(Code::NotFound), "code: 'Some requested entity was not found'"},
      {Status(Code::NotFound, "no \"x\" here"),
       R"(code: 'Some requested entity was not found', message: "no \"x\" here")"},
      {Status(Code::Internal, "server returned empty change"),
       R"(code: 'Internal error', message: "server returned empty change")"},
      {Status(Code::Internal, "back\\slash\ttab\nline\x01"),
       R"(code: 'Internal error', message: "back\\slash\ttab\nline\u{1}")"},
      {make(Code::Unavailable, "", "", {}, "Transport(\"connection refused\")"),
       R"(code: 'The service is currently unavailable', source: Transport("connection refused"))"},
      {make(Code::Unavailable, "down", "", {}, "Io"),
       R"(code: 'The service is currently unavailable', message: "down", source: Io)"},
      // Details and metadata never show in the display text.
      {make(Code::Aborted, "", "\x01", {{"k", "v"}}), "code: 'The operation was aborted'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(display_text(c.status), c.want);
    EXPECT_EQ(fmt::format("{}", c.status), c.want);
  }
}

TEST(StatusText, DebugListsMessageDetailsAndMetadataOnlyWhenNotEmpty) {
  struct Case {
    Status status;
    std::string want;
  };
  // Details are built with explicit length 2 so the NUL byte stays, and bytes print as unsigned
  // decimals 0 and 255. Metadata keeps received order, b before a. Redaction matches keys
  // regardless of case but keeps the key as sent, and other keys' values stay shown.
  const Case cases[] = {
      {Status(Code::NotFound, "gone"), R"(Status { code: NotFound, message: "gone", source: None })"},
      {make(Code::Internal, "", std::string("\x00\xff", 2)),
       "Status { code: Internal, details: [0, 255], source: None }"},
      {make(Code::Internal, "", "", {{"b", "2"}, {"a", "1"}}),
       R"(Status { code: Internal, metadata: {"b": "2", "a": "1"}, source: None })"},
      {make(Code::Unavailable, "m", "A", {{"k", "v"}}, "Io(Refused)"),
       R"(Status { code: Unavailable, message: "m", details: [65], metadata: {"k": "v"}, source: Some(Io(Refused)) })"},
      {make(Code::NotFound, "", "",
            {{"authorization", "Bearer s3cret"}, {"Set-Cookie", "id=s3cret"}, {"x-request-id", "r1"}}),
       R"(Status { code: NotFound, metadata: {"authorization": [redacted], "Set-Cookie": [redacted], )"
       R"("x-request-id": "r1"}, source: None })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(debug_text(c.status), c.want);
  }
  // Pretty form puts each field on its own line with a trailing comma.
  EXPECT_EQ(debug_text(Status(Code::NotFound, "gone"), kPretty),
            "Status {\n    code: NotFound,\n    message: \"gone\",\n    source: None,\n}");
}

TEST(StatusGrpc, ConversionKeepsCodeMessageAndDetails) {
  for (const auto& c : kCodeTable) {
    SCOPED_TRACE(c.name);
    // Details carry an embedded NUL through the length-3 string, checking that they are copied as
    // bytes and not cut at the NUL; static_cast of each number covers every code.
    grpc::Status g(static_cast<grpc::StatusCode>(c.number), "msg \"q\"", std::string("d\0e", 3));
    Status s = from_grpc(g);
    EXPECT_EQ(s, make(c.code, "msg \"q\"", std::string("d\0e", 3)));
  }
  // The library's OK status maps to Code::Ok.
  EXPECT_TRUE(from_grpc(grpc::Status::OK).ok());
}

}  // namespace
}  // namespace vorn::sdk
