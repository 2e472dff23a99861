// The SDK's error family. Every failure that leaves the SDK is an `SdkError`:
// either a `VcsError` (a gRPC status from the VCS service, or one the VCS
// client made itself when a reply broke the service's contract) or a
// `RestError` (a failure of the REST API client). `ErrorWithContext` pairs an
// `SdkError` with the caller's record of which operation on which resource
// failed.
//
// The display texts are shown to users through the layers above, so they are
// exact. All types are plain values, safe to move between threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/one_of.hpp"
#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"
#include "sdk/status.hpp"

namespace vorn::sdk {

using platform::debug::DebugWriter;

// A failure of the VCS service call. Its one variant, Grpc, holds the status.
class VcsError {
 public:
  explicit VcsError(Status status) : status_(std::move(status)) {}

  const Status& status() const { return status_; }

  // The status's display text, nothing before or after it.
  void display(std::string& out, bool alternate) const { status_.display(out, alternate); }
  // "Grpc(Status { .. })".
  void debug_fmt(DebugWriter& w) const;

  friend bool operator==(const VcsError&, const VcsError&) = default;

 private:
  Status status_;
};

// The REST client's general error: an outermost message and the messages of
// its causes, outermost first. `kind` marks transport failures that the
// retry policy treats as transient.
struct RestClientError {
  enum class Kind : std::uint8_t {
    Other,
    Timeout,  // the request timed out somewhere in the chain
    Connect,  // the connection could not be established
  };

  RestClientError() = default;
  explicit RestClientError(std::string message, std::vector<std::string> causes = {}, Kind kind = Kind::Other)
      : message(std::move(message)), causes(std::move(causes)), kind(kind) {}

  std::string message;
  std::vector<std::string> causes;
  Kind kind = Kind::Other;

  // The message, then ": <cause>" for each cause (a transport failure's
  // reason, a certificate problem, is what the reader needs).
  void display(std::string& out, bool alternate) const;
  // "RestClientError { kind: Other, message: \"..\", causes: [..] }".
  void debug_fmt(DebugWriter& w) const;

  friend bool operator==(const RestClientError&, const RestClientError&) = default;
};

void debug_fmt(DebugWriter& w, RestClientError::Kind kind);

struct RestErrorKinds {
  // A documented error status below 500, with the service's error body
  // written back out as compact JSON.
  struct ClientError {
    std::uint16_t status;
    std::string body;
    friend bool operator==(const ClientError&, const ClientError&) = default;
  };
  // A documented error status of 500 or above (or 503 of a session request,
  // with an empty body).
  struct ServerError {
    std::uint16_t status;
    std::string body;
    friend bool operator==(const ServerError&, const ServerError&) = default;
  };
  // A status the API does not document for the operation.
  struct UnexpectedResponse {
    std::uint16_t status = 0;
    friend bool operator==(const UnexpectedResponse&, const UnexpectedResponse&) = default;
  };
  // Validation, URL, transport, body-read and JSON decoding failures.
  struct Client {
    RestClientError error;
    friend bool operator==(const Client&, const Client&) = default;
  };
  using Variant = std::variant<ClientError, ServerError, UnexpectedResponse, Client>;
};

// A failure of a REST API call.
class RestError : public OneOf<RestError, RestErrorKinds> {
 public:
  using OneOf::OneOf;
  RestError(RestClientError e) : OneOf(Client{std::move(e)}) {}  // NOLINT: implicit by design

  // "http <status>: <body>", "unexpected REST response status <status>", or
  // the general error's text with its causes.
  void display(std::string& out, bool alternate) const;
  // "ClientError { status: 404, body: \"..\" }", "UnexpectedResponse { status: 502 }",
  // "Client(RestClientError { .. })".
  void debug_fmt(DebugWriter& w) const;
};

// Any failure that leaves the SDK. Converts without loss from a Status (Vcs),
// a VcsError and a RestError (Rest).
class SdkError : public OneOf<SdkError, Alternatives<VcsError, RestError>> {
 public:
  using OneOf::OneOf;
  SdkError(Status s) : OneOf(VcsError(std::move(s))) {}  // NOLINT: implicit by design

  // The inner error when it is of that variant, else null.
  const VcsError* vcs() const { return get_if<VcsError>(); }
  const RestError* rest() const { return get_if<RestError>(); }

  // The inner error's display text, without any prefix.
  void display(std::string& out, bool alternate) const;
  // "Vcs(Grpc(Status { .. }))" or "Rest(..)".
  void debug_fmt(DebugWriter& w) const;
};

template <class T>
concept ErrorContext = platform::debug::Displayable<T> && requires(const T& v, DebugWriter& w) { w.value(v); };

// An SDK failure with the caller's context (which operation on which
// resource). The SDK gives it no display text: the context's owner composes
// one from the two parts.
template <ErrorContext Context>
struct ErrorWithContext {
  Context context;
  SdkError source;

  // "ErrorWithContext { context: .., source: .. }".
  void debug_fmt(DebugWriter& w) const {
    w.debug_struct("ErrorWithContext").field("context", context).field("source", source).finish();
  }
};

}  // namespace vorn::sdk
