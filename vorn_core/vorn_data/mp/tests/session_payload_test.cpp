// Framing of session payloads from hand-made bytes, and what handling a
// payload reports: an applied SyncStep2, a refused document update, and a
// failure of another message.
#include "vorn_core/vorn_data/mp/session_payload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/crdt/lib0.hpp"
#include "platform/crdt/sync.hpp"

namespace vorn::core::mp {
namespace {

namespace crdt = platform::crdt;
using Bytes = std::vector<std::uint8_t>;

// Frame reduces one framed message to its byte count and its two flags, so a whole payload's
// framing can be checked against a table with a single EXPECT_EQ.
struct Frame {
  std::size_t size;
  bool step2;
  bool document_update;
  bool operator==(const Frame&) const = default;
};

// frames maps a framing failure to nullopt and keeps any other result as a list of Frames, so the
// table can tell a refused payload apart from a framed one.
std::optional<std::vector<Frame>> frames(const Bytes& payload) {
  auto framed = frame_messages(payload);
  if (!framed) return std::nullopt;
  std::vector<Frame> out;
  for (const FramedMessage& m : *framed) out.push_back({m.bytes.size(), m.step2, m.document_update});
  return out;
}

TEST(SessionPayload, FramesEveryMessageKindByItsHeaderAndRefusesBrokenFraming) {
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<std::vector<Frame>> expected;
  };
  // Each expected size counts the whole message, header bytes included; for example, "step two" is
  // all five of its bytes.
  const Case cases[] = {
      {"step one", {0, 0, 1, 0}, std::vector<Frame>{{4, false, false}}},
      {"step two", {0, 1, 2, 0, 0}, std::vector<Frame>{{5, true, true}}},
      {"update", {0, 2, 2, 0, 0}, std::vector<Frame>{{5, false, true}}},
      {"unknown step keeps its frame", {0, 7, 1, 9}, std::vector<Frame>{{4, false, false}}},
      {"awareness", {1, 3, 1, 2, 3}, std::vector<Frame>{{5, false, false}}},
      {"auth", {2, 0, 2, 'n', 'o'}, std::vector<Frame>{{5, false, false}}},
      {"query", {3}, std::vector<Frame>{{1, false, false}}},
      {"back to back", {0, 0, 1, 0, 3, 0, 1, 2, 0, 0, 1, 1, 7},
       std::vector<Frame>{{4, false, false}, {1, false, false}, {5, true, true}, {3, false, false}}},
      {"a length of more than two bytes", [] {
         // In lib0's seven-bit var-uint, 0x80 0x01 is 128, so padding to 4 + 128 bytes gives one
         // 132-byte message whose length field takes two bytes.
         Bytes b = {0, 2, 0x80, 0x01};
         b.resize(4 + 128, 0);
         return b;
       }(), std::vector<Frame>{{132, false, true}}},
      {"empty", {}, std::nullopt},
      {"unknown kind", {9}, std::nullopt},
      {"unknown kind after a good message", {3, 9}, std::nullopt},
      {"truncated header", {0}, std::nullopt},
      {"length past the end", {0, 2, 5, 0, 0}, std::nullopt},
      {"truncated var-uint", {0, 2, 0x80}, std::nullopt},
  };
  // SCOPED_TRACE adds the case name to any failure, which otherwise would not say which row of the
  // table failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frames(c.payload), c.expected);
  }
}

// Each test gets a fresh document with client id 1 and an awareness over it; handle wraps the
// payload in a shared buffer and names the origin "remote".
class HandledPayloadTest : public ::testing::Test {
 protected:
  std::shared_ptr<crdt::Doc> doc_ = std::make_shared<crdt::Doc>(1);
  crdt::Awareness awareness_{doc_};

  HandledPayload handle(const Bytes& payload) {
    return handle_session_payload(awareness_, std::make_shared<const Bytes>(payload), "remote");
  }
};

TEST_F(HandledPayloadTest, ReportsAnAppliedStepTwoWithTheRepliesInOrder) {
  // src is a separate document with client id 5 that supplies a real update, so the step two
  // carries content the local document accepts.
  crdt::Doc src(5);
  {
    crdt::WriteTxn t = src.write();
    t.get_or_create_map("fs").insert(t, "k", crdt::Any::string("v"));
  }
  // Step one, step two and a one-byte query sit back to back in one buffer; the expected replies
  // are a step two and then an awareness update, in that order.
  Bytes payload = crdt::encode_message(crdt::SyncStep1{crdt::StateVector{}.encode()});
  Bytes step2 = crdt::encode_message(crdt::SyncStep2{src.read().encode_state_as_update(crdt::StateVector{})});
  payload.insert(payload.end(), step2.begin(), step2.end());
  payload.push_back(3);  // a query
  HandledPayload h = handle(payload);
  // The streamed h.error->text() is evaluated only when the assertion fails, that is, only when
  // error holds a value.
  ASSERT_FALSE(h.error) << h.error->text();
  EXPECT_TRUE(h.step2);
  ASSERT_EQ(h.replies.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<crdt::SyncStep2>(h.replies[0]));
  EXPECT_TRUE(std::holds_alternative<crdt::AwarenessUpdate>(h.replies[1]));
  {
    // Ended before the next payload: a read held across it would take the
    // document's locks in the other order.
    crdt::ReadTxn t = doc_->read();
    EXPECT_TRUE(t.get_map("fs").has_value());
  }

  // A payload of step one alone gives no error, and step2 stays false: the flag reports an applied
  // step two, not a step two sent as a reply.
  HandledPayload only_step1 = handle(crdt::encode_message(crdt::SyncStep1{crdt::StateVector{}.encode()}));
  EXPECT_FALSE(only_step1.error);
  EXPECT_FALSE(only_step1.step2);
}

// A large content stays a range of the received payload (no copy), also in
// a message that does not start the payload, and outlives the caller's handle.
TEST_F(HandledPayloadTest, KeepsALargeContentAsARangeOfThePayload) {
  crdt::Doc src(5);
  // kShareAtLeast + 3 bytes put the content past the decoder's threshold, and the i * 13 pattern
  // makes a byte-for-byte comparison meaningful.
  Bytes content(crdt::Decoder::kShareAtLeast + 3);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13);
  {
    crdt::WriteTxn t = src.write();
    crdt::MapRef file = t.get_or_create_map("fs").insert_map(t, "big.bin");
    file.insert(t, "content", crdt::Any::bytes(content));
  }
  // The leading query puts the update at offset 1, so the content comes from a message that does
  // not start the payload.
  Bytes payload{3};  // a query first
  Bytes update = crdt::encode_message(crdt::SyncUpdate{src.read().encode_state_as_update(crdt::StateVector{})});
  payload.insert(payload.end(), update.begin(), update.end());
  auto shared = std::make_shared<const Bytes>(std::move(payload));
  // first and last are taken before shared is moved into the call, so the later range check
  // measures against the buffer the document still refers to.
  const std::uint8_t* first = shared->data();
  const std::uint8_t* last = first + shared->size();
  HandledPayload h = handle_session_payload(awareness_, std::move(shared), "remote");
  ASSERT_FALSE(h.error) << h.error->text();
  crdt::ReadTxn t = doc_->read();
  auto file = t.get_map("fs")->get(t, "big.bin");
  ASSERT_TRUE(file && std::holds_alternative<crdt::MapRef>(*file));
  auto kept = std::get<crdt::MapRef>(*file).get_binary(t, "content");
  ASSERT_TRUE(kept);
  // The kept bytes must lie within [first, last), a range of the received buffer, and must equal
  // the original content byte for byte.
  EXPECT_TRUE(kept->data() >= first && kept->data() + kept->size() <= last);
  EXPECT_TRUE(std::equal(kept->span().begin(), kept->span().end(), content.begin(), content.end()));
}

TEST_F(HandledPayloadTest, TellsARefusedDocumentUpdateFromOtherFailures) {
  struct Case {
    const char* name;
    Bytes payload;
    bool refused_update;
  };
  // Every row fails; refused_update is expected only where a step two or an update is what the
  // document refused, even after a good query.
  const Case cases[] = {
      {"a step two the document refuses", {0, 1, 1, 5}, true},
      {"an update the document refuses", {0, 2, 1, 5}, true},
      {"a refused update after a good query", {3, 0, 2, 1, 5}, true},
      {"an awareness update that cannot be read", {1, 1, 5}, false},
      {"an unknown step", {0, 7, 0}, false},
      {"an unknown kind (whole payload to the handler)", {9}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandledPayload h = handle(c.payload);
    // On any failure the result keeps no replies and step2 stays false, including when a good
    // query came before the refused update.
    ASSERT_TRUE(h.error.has_value());
    EXPECT_EQ(h.refused_update, c.refused_update);
    EXPECT_TRUE(h.replies.empty());
    EXPECT_FALSE(h.step2);
  }
}

}  // namespace
}  // namespace vorn::core::mp
