#include "platform/crdt/sync.hpp"

#include "platform/base/overload.hpp"

namespace vorn::platform::crdt {

namespace {
constexpr std::uint64_t kSync = 0;
constexpr std::uint64_t kAwareness = 1;
constexpr std::uint64_t kAuth = 2;
constexpr std::uint64_t kQueryAwareness = 3;

constexpr std::uint64_t kStep1 = 0;
constexpr std::uint64_t kStep2 = 1;
constexpr std::uint64_t kUpdate = 2;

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

Result<std::vector<Message>, CrdtError> decode_messages(std::span<const std::uint8_t> payload) {
  Decoder d(payload);
  std::vector<Message> out;
  do {
    VORN_TRY(std::uint64_t kind, d.read_var_uint());
    switch (kind) {
      case kSync: {
        VORN_TRY(std::uint64_t step, d.read_var_uint());
        if (step > kUpdate)
          return Err(CrdtError{CrdtError::Kind::UnknownMessage, "sync step " + std::to_string(step)});
        VORN_TRY(Bytes body, d.read_var_bytes());
        if (step == kStep1) out.emplace_back(SyncStep1{std::move(body)});
        else if (step == kStep2) out.emplace_back(SyncStep2{std::move(body)});
        else out.emplace_back(SyncUpdate{std::move(body)});
        break;
      }
      case kAwareness: {
        VORN_TRY(Bytes body, d.read_var_bytes());
        out.emplace_back(AwarenessUpdate{std::move(body)});
        break;
      }
      case kAuth: {
        VORN_TRY(std::uint64_t what, d.read_var_uint());
        if (what != kPermissionDenied)
          return Err(CrdtError{CrdtError::Kind::UnknownMessage, "auth kind " + std::to_string(what)});
        VORN_TRY(std::string reason, d.read_var_string());
        out.emplace_back(AuthDenied{std::move(reason)});
        break;
      }
      case kQueryAwareness: out.emplace_back(QueryAwareness{}); break;
      default: return Err(CrdtError{CrdtError::Kind::UnknownMessage, "message kind " + std::to_string(kind)});
    }
  } while (!d.at_end());
  return out;
}

Result<std::vector<Message>, CrdtError> handle_payload(Awareness& awareness, std::span<const std::uint8_t> payload,
                                                       std::string origin) {
  VORN_TRY(std::vector<Message> messages, decode_messages(payload));
  std::vector<Message> replies;
  for (auto& m : messages) {
    if (auto* s1 = std::get_if<SyncStep1>(&m)) {
      VORN_TRY(StateVector sv, StateVector::decode(s1->state_vector));
      replies.emplace_back(SyncStep2{awareness.doc().read().encode_state_as_update(sv)});
    } else if (auto* s2 = std::get_if<SyncStep2>(&m)) {
      VORN_TRY_VOID(awareness.doc().apply_update(s2->update, origin));
    } else if (auto* u = std::get_if<SyncUpdate>(&m)) {
      VORN_TRY_VOID(awareness.doc().apply_update(u->update, origin));
    } else if (auto* a = std::get_if<AwarenessUpdate>(&m)) {
      VORN_TRY_VOID(awareness.apply_update(a->update));
    } else if (auto* d = std::get_if<AuthDenied>(&m)) {
      return Err(CrdtError{CrdtError::Kind::PermissionDenied, d->reason});
    } else {
      replies.emplace_back(AwarenessUpdate{awareness.encode_update()});
    }
  }
  return replies;
}

}  // namespace vorn::platform::crdt
