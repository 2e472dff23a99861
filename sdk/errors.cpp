#include "sdk/errors.hpp"

#include <fmt/format.h>

namespace vorn::sdk {

void VcsError::debug_fmt(DebugWriter& w) const { w.debug_tuple("Grpc").field(status_).finish(); }

void RestClientError::display(std::string& out, bool /*alternate*/) const {
  out += message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
}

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

void RestError::display(std::string& out, bool alternate) const {
  if (const auto* e = std::get_if<ClientError>(&variant())) {
    fmt::format_to(std::back_inserter(out), "http {}: {}", e->status, e->body);
  } else if (const auto* s = std::get_if<ServerError>(&variant())) {
    fmt::format_to(std::back_inserter(out), "http {}: {}", s->status, s->body);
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
  if (const auto* v = vcs())
    w.debug_tuple("Vcs").field(*v).finish();
  else
    w.debug_tuple("Rest").field(*rest()).finish();
}

}  // namespace vorn::sdk
