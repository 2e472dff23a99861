/*
 * Splits one server payload into its messages by reading their headers only, then hands each
 * message in order to the protocol handler, collecting the replies and noting whether a SyncStep2
 * was among them. A payload that cannot be framed is handed over whole. The first message that
 * fails stops the loop, discards the replies gathered so far and records whether it was a document
 * update.
 */
#include "vorn_core/vorn_data/mp/session_payload.hpp"

#include <utility>

#include "platform/crdt/lib0.hpp"

namespace vorn::core::mp {

namespace crdt = platform::crdt;

namespace {

// Message kinds and sync steps of the wire form (sync.hpp).
constexpr std::uint64_t kSync = 0, kAwareness = 1, kAuth = 2, kQueryAwareness = 3;
constexpr std::uint64_t kStep2 = 1, kUpdate = 2;

}  // namespace

std::optional<std::vector<FramedMessage>> frame_messages(std::span<const std::uint8_t> payload) {
  std::vector<FramedMessage> out;
  std::size_t pos = 0;
  // An empty payload still gets one pass: its kind cannot be read, so it is not framed and goes to
  // the handler whole.
  while (pos < payload.size() || out.empty()) {
    crdt::Decoder d(payload.subspan(pos));
    auto kind = d.read_var_uint();
    if (!kind) return std::nullopt;
    FramedMessage m;
    if (*kind == kSync || *kind == kAuth) {
      // A step (or the auth kind's 0), then a var-length body (an update,
      // a state vector or a reason text).
      auto step = d.read_var_uint();
      if (!step) return std::nullopt;
      m.step2 = *kind == kSync && *step == kStep2;
      m.document_update = *kind == kSync && (*step == kStep2 || *step == kUpdate);
    } else if (*kind != kAwareness && *kind != kQueryAwareness) {
      return std::nullopt;
    }
    // A query-awareness message has no body and ends right after its kind byte.
    std::size_t end = pos + d.position();
    if (*kind != kQueryAwareness) {
      auto len = d.read_var_uint();
      // A length that runs past the bytes left makes the whole payload unframeable.
      if (!len || *len > d.remaining()) return std::nullopt;
      end = pos + d.position() + static_cast<std::size_t>(*len);
    }
    m.bytes = payload.subspan(pos, end - pos);
    out.push_back(m);
    pos = end;
  }
  return out;
}

HandledPayload handle_session_payload(crdt::Awareness& awareness,
                                      std::shared_ptr<const std::vector<std::uint8_t>> payload,
                                      const std::string& origin) {
  HandledPayload h;
  auto framed = frame_messages(*payload);
  // Unframed: the handler's own result and error are taken as they are, and `refused_update` stays
  // false.
  if (!framed) {
    auto replies = crdt::handle_payload(awareness, *payload, origin);
    if (replies)
      h.replies = std::move(*replies);
    else
      h.error = std::move(replies).error();
    return h;
  }
  for (const FramedMessage& m : *framed) {
    // The whole payload's shared pointer goes with each message so the document can keep ranges of
    // it.
    auto replies = crdt::handle_payload(awareness, m.bytes, origin, payload);
    if (!replies) {
      h.replies.clear();
      h.error = std::move(replies).error();
      h.refused_update = m.document_update;
      return h;
    }
    if (m.step2) h.step2 = true;
    for (crdt::Message& r : *replies) h.replies.push_back(std::move(r));
  }
  return h;
}

}  // namespace vorn::core::mp
