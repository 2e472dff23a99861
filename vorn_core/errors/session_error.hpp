// `SessionError`: why a multiplayer session could not be joined. The session
// server refused the connection, could not be reached, broke off or went
// silent during the initial sync, or sent what the document cannot apply.
// These are conditions of the service and the network, not faults of ours.
// Every alternative names the session by its URI as the service gave it (the
// access token travels apart from it and is never shown).
//
// A plain value; safe to move between threads. The data layer carries it as
// `DataError::Session`.
//
// Example:
//   return Err(DataError(SessionError(SessionError::Silent{uri, 15})));
//   // "multiplayer session wss://mp.example/s/1 sent nothing for 15s during its initial sync"
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/base/one_of.hpp"
#include "platform/debug/debug.hpp"

namespace vorn::core {

// The alternatives, named through SessionError (`SessionError::Refused`).
struct SessionErrorKinds {
  // The handshake was answered by an HTTP response instead of an upgrade.
  struct Refused {
    std::string uri;
    std::uint32_t status = 0;
    std::string reason;
    std::string body;  // as text, invalid UTF-8 replaced
  };
  // No connection: name resolution, TCP, TLS, the client's connect time
  // limit, or a URI the client cannot dial.
  struct Unreachable {
    std::string uri;
    std::string cause;
  };
  // No byte for `seconds` during the initial sync.
  struct Silent {
    std::string uri;
    std::uint32_t seconds = 0;
  };
  // The server kept the connection busy for `seconds` without answering
  // the sync or sending the document.
  struct Unanswered {
    std::string uri;
    std::uint32_t seconds = 0;
  };
  // The server ended the connection before the initial sync was complete.
  struct Closed {
    std::string uri;
  };
  // Sending or receiving failed during the initial sync.
  struct Broken {
    std::string uri;
    std::string cause;
  };
  // A message of the server that the document's protocol handler refused.
  struct BadData {
    std::string uri;
    std::string cause;
  };
  using Variant = std::variant<Refused, Unreachable, Silent, Unanswered, Closed, Broken, BadData>;
};

class SessionError : public OneOf<SessionError, SessionErrorKinds> {
 public:
  using OneOf::OneOf;

  // "multiplayer session {uri} ..." with one text per alternative.
  void display(std::string& out, bool alternate) const;
  // `Refused { uri: "..", status: 401, reason: "..", body: ".." }`,
  // `Closed { uri: ".." }`, ...
  void debug_fmt(platform::debug::DebugWriter& w) const;
};

}  // namespace vorn::core
