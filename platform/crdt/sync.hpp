// The sync and awareness protocols of a shared document's session: the
// messages a payload carries back to back, their codec, and the handler that
// applies a received payload to a document and its awareness and yields the
// replies the protocols require.
//
// Wire form of one message: a var-uint kind (0 sync, 1 awareness, 2 auth,
// 3 awareness query), then for sync a var-uint step (0 state vector, 1 the
// state the peer lacks, 2 an update) and a var-bytes payload; for awareness a
// var-bytes awareness update; for auth a var-uint 0 and a var-string reason
// (access refused); nothing for a query.
//
// Plain functions and values; the handler is as thread-safe as the document
// and awareness it is given.
//
// Example (opening of a session):
//   Encoder e;
//   encode_message(SyncStep1{doc.read().state_vector().encode()}, e);
//   encode_message(AwarenessUpdate{awareness.encode_update()}, e);
//   VORN_TRY(std::vector<Message> replies, handle_payload(awareness, received));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/crdt/awareness.hpp"
#include "platform/crdt/error.hpp"
#include "platform/crdt/lib0.hpp"

namespace vorn::platform::crdt {

// The sender's state vector (its wire form).
struct SyncStep1 {
  Bytes state_vector;
  friend bool operator==(const SyncStep1&, const SyncStep1&) = default;
};
// What the receiver of a SyncStep1 has that its sender lacks (an update).
struct SyncStep2 {
  Bytes update;
  friend bool operator==(const SyncStep2&, const SyncStep2&) = default;
};
// One update.
struct SyncUpdate {
  Bytes update;
  friend bool operator==(const SyncUpdate&, const SyncUpdate&) = default;
};
struct AwarenessUpdate {
  Bytes update;
  friend bool operator==(const AwarenessUpdate&, const AwarenessUpdate&) = default;
};
// The server refused access, for `reason`.
struct AuthDenied {
  std::string reason;
  friend bool operator==(const AuthDenied&, const AuthDenied&) = default;
};
// Asks for the awareness update of every known client.
struct QueryAwareness {
  friend bool operator==(const QueryAwareness&, const QueryAwareness&) = default;
};

using Message = std::variant<SyncStep1, SyncStep2, SyncUpdate, AwarenessUpdate, AuthDenied, QueryAwareness>;

void encode_message(const Message& m, Encoder& e);
// Into a new buffer (capacity 1024, grows as needed).
Bytes encode_message(const Message& m);

// Every message of `payload`, in order; at least one. Errors: UnexpectedEnd,
// IntegerOutOfRange, BadLength, UnknownMessage.
Result<std::vector<Message>, CrdtError> decode_messages(std::span<const std::uint8_t> payload);

// Decodes the whole payload, then handles its messages in order: a SyncStep1
// yields a SyncStep2 with what the document has beyond that state vector;
// a SyncStep2 or an update is applied to the document (with `origin`); an
// awareness update is applied to `awareness`; a query yields the awareness
// update of every known client. The replies come in the order of the
// messages that caused them. Errors: those of `decode_messages`, of
// `StateVector::decode`, of `Doc::apply_update` and of
// `Awareness::apply_update`; PermissionDenied (with the reason) for an auth
// message. Messages before the failing one stay applied.
Result<std::vector<Message>, CrdtError> handle_payload(Awareness& awareness, std::span<const std::uint8_t> payload,
                                                       std::string origin = {});
// The same for a payload the document may keep: large binary contents of its
// updates stay ranges of it (no copy; the payload lives as long as they do).
Result<std::vector<Message>, CrdtError> handle_payload(Awareness& awareness, std::shared_ptr<const Bytes> payload,
                                                       std::string origin = {});
// The same for part of a kept buffer.
// REQUIRES: `owner` keeps the bytes of `payload` alive.
Result<std::vector<Message>, CrdtError> handle_payload(Awareness& awareness, std::span<const std::uint8_t> payload,
                                                       std::string origin, std::shared_ptr<const void> owner);

}  // namespace vorn::platform::crdt
