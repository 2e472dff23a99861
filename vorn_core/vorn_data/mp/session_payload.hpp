// One binary payload from the session server, handled message by message
// through the sync and awareness protocols, so that the session knows what
// it held: whether a SyncStep2 (the answer to our SyncStep1) was applied,
// which ends the initial sync, and whether a failure was the document
// refusing an update, which ends the session (the document would otherwise
// diverge from the session's for good).
//
// Messages are framed by their headers only (kind, step and length); their
// contents are read by the protocol handler. A payload whose framing cannot
// be read goes to the handler whole, for the handler's own error.
//
// Plain functions; as thread-safe as the awareness they are given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/crdt/awareness.hpp"
#include "platform/crdt/error.hpp"
#include "platform/crdt/sync.hpp"

namespace vorn::core::mp {

// One message of a payload.
struct FramedMessage {
  std::span<const std::uint8_t> bytes;
  bool step2 = false;            // a SyncStep2
  bool document_update = false;  // a SyncStep2 or an update
};

// The messages of `payload`, in order; none when a header cannot be read,
// a length runs past the end or a kind is unknown.
std::optional<std::vector<FramedMessage>> frame_messages(std::span<const std::uint8_t> payload);

struct HandledPayload {
  // The protocols' replies, in order; empty after a failure.
  std::vector<platform::crdt::Message> replies;
  // A SyncStep2 was applied.
  bool step2 = false;
  // The first failure; the messages after it are not handled.
  std::optional<platform::crdt::CrdtError> error;
  // The failing message was a document update that the document refused.
  bool refused_update = false;
};

// Hands each message of `payload` to the protocol handler with `awareness`
// (document transactions with `origin`). The document may keep ranges of
// the payload for large contents instead of copies.
// REQUIRES: payload is not null.
HandledPayload handle_session_payload(platform::crdt::Awareness& awareness,
                                      std::shared_ptr<const std::vector<std::uint8_t>> payload,
                                      const std::string& origin);

}  // namespace vorn::core::mp
