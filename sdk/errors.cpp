/*
 * Formats the SDK's error types for display and debug output. SdkError hands display to whichever
 * alternative it holds. RestError picks its text by alternative and shows an HTTP status with its
 * body, or with a reason phrase when the body is empty. RestClientError joins its message and its
 * causes.
 */
#include "sdk/errors.hpp"

#include <fmt/format.h>

namespace vorn::sdk {

void VcsError::debug_fmt(DebugWriter& w) const { w.debug_tuple("Grpc").field(status_).finish(); }

// With no causes only the message is written; message "connect failed" with causes "dns" and
// "timeout" gives "connect failed: dns: timeout".
void RestClientError::display(std::string& out, bool /*alternate*/) const {
  out += message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
}

// Other, and any value outside the enum, falls through to the final write.
void debug_fmt(DebugWriter& w, RestClientError::Kind kind) {
  switch (kind) {
    case RestClientError::Kind::Timeout: return w.write("Timeout");
    case RestClientError::Kind::Connect: return w.write("Connect");
    case RestClientError::Kind::Other: break;
  }
  w.write("Other");
}

void RestClientError::debug_fmt(DebugWriter& w) const {
  w.debug_struct("RestClientError").field("kind", kind).field("message", message).field("causes", causes).finish();
}

namespace {

// The reason phrase of the statuses a REST reply brings, shown for a reply
// that gave no text of its own ("http 503: Service Unavailable").
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An unlisted status gets its class: 507 gives "server error", and 418 or any status below 500
    // gives "client error".
    default: return status >= 500 ? "server error" : "client error";
  }
}

void status_and_text(std::string& out, std::uint16_t status, const std::string& body) {
  // Status 503 with an empty body gives "http 503: Service Unavailable"; with the body "busy" it
  // gives "http 503: busy".
  fmt::format_to(std::back_inserter(out), "http {}: {}", status, body.empty() ? reason_phrase(status) : body);
}

}  // namespace

void RestError::display(std::string& out, bool alternate) const {
  // ClientError and ServerError share one format; the Client alternative, reached last through
  // std::get, uses the wrapped error's own display.
  if (const auto* e = std::get_if<ClientError>(&variant())) {
    status_and_text(out, e->status, e->body);
  } else if (const auto* s = std::get_if<ServerError>(&variant())) {
    status_and_text(out, s->status, s->body);
  } else if (const auto* u = std::get_if<UnexpectedResponse>(&variant())) {
    fmt::format_to(std::back_inserter(out), "unexpected REST response status {}", u->status);
  } else {
    std::get<Client>(variant()).error.display(out, alternate);
  }
}

void RestError::debug_fmt(DebugWriter& w) const {
  if (const auto* e = std::get_if<ClientError>(&variant())) {
    w.debug_struct("ClientError").field("status", e->status).field("body", e->body).finish();
  } else if (const auto* s = std::get_if<ServerError>(&variant())) {
    w.debug_struct("ServerError").field("status", s->status).field("body", s->body).finish();
  } else if (const auto* u = std::get_if<UnexpectedResponse>(&variant())) {
    w.debug_struct("UnexpectedResponse").field("status", u->status).finish();
  } else {
    w.debug_tuple("Client").field(std::get<Client>(variant()).error).finish();
  }
}

void SdkError::display(std::string& out, bool alternate) const {
  std::visit([&](const auto& e) { e.display(out, alternate); }, variant());
}

void SdkError::debug_fmt(DebugWriter& w) const {
  // Anything that is not a VCS error is written through rest().
  if (const auto* v = vcs())
    w.debug_tuple("Vcs").field(*v).finish();
  else
    w.debug_tuple("Rest").field(*rest()).finish();
}

}  // namespace vorn::sdk
