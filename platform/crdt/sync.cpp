/*
 * Turns protocol messages into their wire form and back, and applies a received payload to a
 * document and its awareness. Encoding writes each variant's kind, its step or subkind and its
 * body through one Encoder. Decoding first parses the whole payload into Raw records whose bodies
 * are spans of the payload, so a malformed message anywhere fails before anything is applied.
 * decode_messages copies those bodies into owned Messages, while handle works on the spans and
 * collects replies. The handle_payload overloads differ only in what owner, if any, keeps the
 * payload's bytes alive for the document.
 */
#include "platform/crdt/sync.hpp"

#include <fmt/format.h>

#include "platform/base/overload.hpp"

namespace vorn::platform::crdt {

namespace {
// Message kinds: the first var-uint of every message.
constexpr std::uint64_t kSync = 0;
constexpr std::uint64_t kAwareness = 1;
constexpr std::uint64_t kAuth = 2;
constexpr std::uint64_t kQueryAwareness = 3;

// Sync steps, read only after kind kSync; read_messages rejects any step above kUpdate.
constexpr std::uint64_t kStep1 = 0;
constexpr std::uint64_t kStep2 = 1;
constexpr std::uint64_t kUpdate = 2;

// The only auth subkind this code writes or accepts.
constexpr std::uint64_t kPermissionDenied = 0;
}  // namespace

void encode_message(const Message& m, Encoder& e) {
  std::visit(Overload{
                 [&](const SyncStep1& s) {
                   e.write_var_uint(kSync);
                   e.write_var_uint(kStep1);
                   e.write_var_bytes(s.state_vector);
                 },
                 [&](const SyncStep2& s) {
                   e.write_var_uint(kSync);
                   e.write_var_uint(kStep2);
                   e.write_var_bytes(s.update);
                 },
                 [&](const SyncUpdate& s) {
                   e.write_var_uint(kSync);
                   e.write_var_uint(kUpdate);
                   e.write_var_bytes(s.update);
                 },
                 [&](const AwarenessUpdate& a) {
                   e.write_var_uint(kAwareness);
                   e.write_var_bytes(a.update);
                 },
                 [&](const AuthDenied& a) {
                   e.write_var_uint(kAuth);
                   e.write_var_uint(kPermissionDenied);
                   e.write_var_string(a.reason);
                 },
                 [&](const QueryAwareness&) { e.write_var_uint(kQueryAwareness); },
             },
             m);
}

Bytes encode_message(const Message& m) {
  Encoder e;
  encode_message(m, e);
  return e.take();
}

namespace {

// One message as read, its body a view of the payload: applying an update
// reads it in place, without a copy of its bytes.
struct Raw {
  std::uint64_t kind = 0;
  std::uint64_t step = 0;
  std::span<const std::uint8_t> body;
  std::string reason;
};

// Reads a var-uint length and returns that many bytes as a span of `payload`, moving the decoder
// past them. The length is checked against what is left before the skip, so a length of 10 with 4
// bytes left is a BadLength error. `d` must be reading `payload` itself, because its position
// indexes into `payload`.
Result<std::span<const std::uint8_t>, CrdtError> read_body(Decoder& d, std::span<const std::uint8_t> payload) {
  VORN_TRY(std::uint64_t n, d.read_var_uint());
  if (n > d.remaining())
    return Err(CrdtError{CrdtError::Kind::BadLength,
                         fmt::format("buffer of {} bytes but only {} bytes are left", n, d.remaining())});
  const std::size_t at = d.position();
  VORN_TRY_VOID(d.skip(n));
  return payload.subspan(at, n);
}

Result<std::vector<Raw>, CrdtError> read_messages(std::span<const std::uint8_t> payload) {
  Decoder d(payload);
  std::vector<Raw> out;
  // At least one message is read, so an empty payload fails on its first read. The loop ends only
  // when the decoder is exactly at the end, so trailing bytes must form whole messages.
  do {
    Raw m;
    VORN_TRY(m.kind, d.read_var_uint());
    switch (m.kind) {
      case kSync: {
        VORN_TRY(m.step, d.read_var_uint());
        if (m.step > kUpdate)
          return Err(CrdtError{CrdtError::Kind::UnknownMessage, "sync step " + std::to_string(m.step)});
        VORN_TRY(m.body, read_body(d, payload));
        break;
      }
      case kAwareness: {
        VORN_TRY(m.body, read_body(d, payload));
        break;
      }
      case kAuth: {
        VORN_TRY(std::uint64_t what, d.read_var_uint());
        if (what != kPermissionDenied)
          return Err(CrdtError{CrdtError::Kind::UnknownMessage, "auth kind " + std::to_string(what)});
        VORN_TRY(m.reason, d.read_var_string());
        break;
      }
      // A query has no body; its Raw keeps an empty span.
      case kQueryAwareness: break;
      default: return Err(CrdtError{CrdtError::Kind::UnknownMessage, "message kind " + std::to_string(m.kind)});
    }
    out.push_back(std::move(m));
  } while (!d.at_end());
  return out;
}

}  // namespace

Result<std::vector<Message>, CrdtError> decode_messages(std::span<const std::uint8_t> payload) {
  VORN_TRY(std::vector<Raw> raw, read_messages(payload));
  std::vector<Message> out;
  for (Raw& m : raw) {
    // Copies the body out of the payload so the Message outlives it; auth and query messages have
    // an empty span and get an empty body.
    Bytes body(m.body.begin(), m.body.end());
    if (m.kind == kSync && m.step == kStep1) out.emplace_back(SyncStep1{std::move(body)});
    else if (m.kind == kSync && m.step == kStep2) out.emplace_back(SyncStep2{std::move(body)});
    else if (m.kind == kSync) out.emplace_back(SyncUpdate{std::move(body)});
    else if (m.kind == kAwareness) out.emplace_back(AwarenessUpdate{std::move(body)});
    else if (m.kind == kAuth) out.emplace_back(AuthDenied{std::move(m.reason)});
    else out.emplace_back(QueryAwareness{});
  }
  return out;
}

namespace {
Result<std::vector<Message>, CrdtError> handle(Awareness& awareness, std::span<const std::uint8_t> payload,
                                               std::string origin, const std::shared_ptr<const void>& owner) {
  // The whole payload is parsed before any message is acted on, so decode errors leave the
  // document and awareness untouched.
  VORN_TRY(std::vector<Raw> messages, read_messages(payload));
  std::vector<Message> replies;
  for (const Raw& m : messages) {
    if (m.kind == kSync && m.step == kStep1) {
      VORN_TRY(StateVector sv, StateVector::decode(m.body));
      replies.emplace_back(SyncStep2{awareness.doc().read().encode_state_as_update(sv)});
    } else if (m.kind == kSync) {
      // Both SyncStep2 and SyncUpdate land here; `owner` lets the document keep ranges of the body
      // instead of copying them.
      VORN_TRY_VOID(awareness.doc().apply_update(m.body, origin, owner));
    } else if (m.kind == kAwareness) {
      VORN_TRY_VOID(awareness.apply_update(m.body));
    } else if (m.kind == kAuth) {
      // Stops at the first auth message; replies gathered so far are dropped, while earlier
      // updates stay applied.
      return Err(CrdtError{CrdtError::Kind::PermissionDenied, m.reason});
    } else {
      // Only a query reaches here, since read_messages rejects unknown kinds.
      replies.emplace_back(AwarenessUpdate{awareness.encode_update()});
    }
  }
  return replies;
}
}  // namespace

Result<std::vector<Message>, CrdtError> handle_payload(Awareness& awareness, std::span<const std::uint8_t> payload,
                                                       std::string origin) {
  return handle(awareness, payload, std::move(origin), nullptr);
}

Result<std::vector<Message>, CrdtError> handle_payload(Awareness& awareness, std::shared_ptr<const Bytes> payload,
                                                       std::string origin) {
  // The span is taken before `payload` is moved into the owner argument, because the move leaves
  // `payload` empty.
  const std::span<const std::uint8_t> bytes = *payload;
  return handle(awareness, bytes, std::move(origin), std::move(payload));
}

Result<std::vector<Message>, CrdtError> handle_payload(Awareness& awareness, std::span<const std::uint8_t> payload,
                                                       std::string origin, std::shared_ptr<const void> owner) {
  return handle(awareness, payload, std::move(origin), owner);
}

}  // namespace vorn::platform::crdt
