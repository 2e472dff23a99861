/*
 * Tests the sync message codec, the payload handler and the awareness table. Helpers build raw
 * awareness update bytes, one-key document updates and the sorted keys of the root map "fs", so
 * expectations can be written as bytes or key lists. Message tests pin exact wire bytes, round
 * trips and error texts. Handler tests check which replies come back, in what order, and that a
 * payload that fails to decode leaves the document untouched. Awareness tests walk one table
 * through a sequence of updates and check which changes its observer sees at each step.
 */
#include "platform/crdt/sync.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "platform/crdt/tests/test_bytes.hpp"

namespace vorn::platform::crdt {

namespace {

using testing::hex;
using testing::unhex;

// One awareness entry as it appears on the wire: the client id, its clock, and its state as JSON
// text, where the text "null" stands for a cleared state.
struct AwRecord {
  std::uint64_t client;
  std::uint64_t clock;
  std::string json;
};

// Writes a var-uint count and then, for each record, its client, clock and JSON as a var-string,
// in the given order. Tests can therefore feed unsorted, malformed or duplicate input that
// Awareness::encode_update would never produce.
Bytes awareness_bytes(const std::vector<AwRecord>& records) {
  Encoder e;
  e.write_var_uint(records.size());
  for (const auto& r : records) {
    e.write_var_uint(r.client);
    e.write_var_uint(r.clock);
    e.write_var_string(r.json);
  }
  return e.take();
}

// Returns the full update, encoded against an empty state vector, of a fresh document in which
// `client` has put one integer under `key` in the root map "fs".
Bytes doc_with(std::uint64_t client, const std::string& key, std::int64_t value) {
  Doc d(client);
  {
    // The inner block closes the write transaction before the document is read and encoded.
    WriteTxn t = d.write();
    t.get_or_create_map("fs").insert(t, key, Any::integer(value));
  }
  return d.read().encode_state_as_update(StateVector{});
}

// Yields an empty list when the document has no "fs" map. Sorting makes the comparisons
// independent of the order in which the map yields its entries.
std::vector<std::string> keys(Doc& d) {
  ReadTxn t = d.read();
  std::vector<std::string> out;
  if (auto m = t.get_map("fs"))
    for (auto& [k, v] : m->entries(t)) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

// Client 7 has written nothing, so its state vector is "00" (zero entries). Step one is kind 00,
// sub-kind 00, length 01, then that byte: "00000100". The empty awareness table encodes as "00",
// so its message is kind 01, length 01, then "00": "010100".
TEST(SyncMessages, OpeningOfAnEmptyDocumentIsTheBytesPeersExpect) {
  Awareness aw(std::make_shared<Doc>(7));
  Encoder e;
  encode_message(SyncStep1{aw.doc().read().state_vector().encode()}, e);
  encode_message(AwarenessUpdate{aw.encode_update()}, e);
  EXPECT_EQ(hex(e.bytes()), "00000100010100");
}

// Byte one is the message kind (00 sync, 01 awareness, 02 auth, 03 query awareness). Sync messages
// add a sub-kind byte (00 step one, 01 step two, 02 update). Payloads follow as a var-uint length
// and their bytes. The auth refusal has sub-kind 00 and a length-prefixed text, and the query has
// no body.
TEST(SyncMessages, EveryKindRoundTripsThroughItsWireForm) {
  struct Case {
    Message m;
    std::string wire;
  };
  std::vector<Case> cases = {
      {SyncStep1{{0x01, 0x02}}, "00000201" "02"},
      {SyncStep2{{0xff}}, "000101ff"},
      {SyncUpdate{{}}, "000200"},
      {AwarenessUpdate{{0x00}}, "010100"},
      {AuthDenied{"no"}, "0200026e6f"},
      {QueryAwareness{}, "03"},
  };
  // All the encodings are concatenated into one payload, which must decode to the same messages in
  // the same order. One payload may carry several messages.
  Bytes all;
  std::vector<Message> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    Bytes b = encode_message(c.m);
    EXPECT_EQ(hex(b), c.wire);
    auto d = decode_messages(b);
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_EQ(d->size(), 1u);
    EXPECT_EQ((*d)[0], c.m);
    all.insert(all.end(), b.begin(), b.end());
    expected.push_back(c.m);
  }
  auto d = decode_messages(all);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, expected);
}

// "80" has its continuation bit set and no next byte, so reading the var-uint runs off the end.
// "000005aa" declares five payload bytes but only one follows. In the two-message case the first
// message is valid, yet the whole decode fails and returns no messages.
TEST(SyncMessages, MalformedPayloadsAreRefusedWithWhatIsWrong) {
  struct Case {
    std::string wire;
    CrdtError error;
  };
  std::vector<Case> cases = {
      {"", {CrdtError::Kind::UnexpectedEnd, "reading a var-uint"}},
      {"07", {CrdtError::Kind::UnknownMessage, "message kind 7"}},
      {"0003", {CrdtError::Kind::UnknownMessage, "sync step 3"}},
      {"00", {CrdtError::Kind::UnexpectedEnd, "reading a var-uint"}},
      {"000005aa", {CrdtError::Kind::BadLength, "buffer of 5 bytes but only 1 bytes are left"}},
      {"0201", {CrdtError::Kind::UnknownMessage, "auth kind 1"}},
      // A good message followed by a truncated one.
      {"000200" "0101", {CrdtError::Kind::BadLength, "buffer of 1 bytes but only 0 bytes are left"}},
      {"80", {CrdtError::Kind::UnexpectedEnd, "reading a var-uint"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto d = decode_messages(unhex(c.wire));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), c.error) << debug::debug_text(d.error());
  }
}

// A state vector entry of client 5 with clock 1 means the peer holds that client's single struct.
// The reply must therefore equal the document's update relative to {5: 1}, which carries only
// client 6's insert.
TEST(SyncHandler, StepOneIsAnsweredWithWhatThePeerLacks) {
  auto doc = std::make_shared<Doc>(1);
  ASSERT_TRUE(doc->apply_update(doc_with(5, "a", 1)));
  ASSERT_TRUE(doc->apply_update(doc_with(6, "b", 2)));
  Awareness aw(doc);

  // The peer already has client 5's struct: the reply carries only client 6's.
  Doc peer(9);
  ASSERT_TRUE(peer.apply_update(doc_with(5, "a", 1)));
  Bytes payload = encode_message(SyncStep1{peer.read().state_vector().encode()});
  auto r = handle_payload(aw, payload);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  // get_if gives nullptr when the only reply is some other kind of message, and the assertion
  // below catches that.
  auto* s2 = std::get_if<SyncStep2>(&(*r)[0]);
  ASSERT_NE(s2, nullptr);
  StateVector sv;
  sv.set(5, 1);
  EXPECT_EQ(s2->update, doc->read().encode_state_as_update(sv));
  ASSERT_TRUE(peer.apply_update(s2->update));
  EXPECT_EQ(keys(peer), (std::vector<std::string>{"a", "b"}));
}

// The messages are handled in payload order. Step two and the update are applied with the given
// origin and send no reply. Step one is answered with a step two. The awareness query is answered
// with the current table, which is empty and so encodes as the single byte 00. That gives two
// replies.
TEST(SyncHandler, StepTwoAndUpdatesAreAppliedAndRepliedToInOrder) {
  auto doc = std::make_shared<Doc>(1);
  Awareness aw(doc);
  std::vector<std::string> origins;
  // Collects the origin of every update the document emits, so the test can check that both
  // applied updates carry "remote".
  auto sub = doc->observe_update_v1([&](const UpdateEvent& ev) { origins.emplace_back(ev.origin); });
  ASSERT_TRUE(sub);

  Encoder e;
  encode_message(SyncStep2{doc_with(5, "a", 1)}, e);
  encode_message(SyncStep1{StateVector{}.encode()}, e);
  encode_message(SyncUpdate{doc_with(6, "b", 2)}, e);
  encode_message(QueryAwareness{}, e);
  auto r = handle_payload(aw, e.bytes(), "remote");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(keys(*doc), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(origins, (std::vector<std::string>{"remote", "remote"}));
  ASSERT_EQ(r->size(), 2u);
  // The step-one reply was made after the first update and before the second.
  Doc check(3);
  ASSERT_TRUE(check.apply_update(std::get<SyncStep2>((*r)[0]).update));
  EXPECT_EQ(keys(check), (std::vector<std::string>{"a"}));
  EXPECT_EQ((*r)[1], Message{AwarenessUpdate{{0x00}}});
}

// The whole payload is decoded before anything is applied. The valid update in front of the
// unknown kind 9 is therefore dropped along with it.
TEST(SyncHandler, APayloadThatDoesNotDecodeChangesNothing) {
  auto doc = std::make_shared<Doc>(1);
  Awareness aw(doc);
  Bytes good = encode_message(SyncUpdate{doc_with(5, "a", 1)});
  Bytes payload = good;
  payload.push_back(0x09);  // an unknown message kind after a good update
  auto r = handle_payload(aw, payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (CrdtError{CrdtError::Kind::UnknownMessage, "message kind 9"}));
  EXPECT_TRUE(keys(*doc).empty());
  // The same document handles the next payload normally.
  auto ok = handle_payload(aw, good);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->empty());
  EXPECT_EQ(keys(*doc), (std::vector<std::string>{"a"}));
}

// Each case gets a fresh document and table. The messages decode, but their contents fail or they
// are refusals. In every case the handler must return an error and leave both the document and the
// awareness table empty.
TEST(SyncHandler, ContentErrorsAndRefusalsAreErrors) {
  struct Case {
    std::string name;
    Message m;
    CrdtError::Kind kind;
  };
  std::vector<Case> cases = {
      {"update that is not an update", SyncUpdate{{0x05}}, CrdtError::Kind::BadLength},
      {"step two that is not an update", SyncStep2{{0x01, 0x01}}, CrdtError::Kind::BadLength},
      {"state vector with trailing bytes", SyncStep1{{0x00, 0x00}}, CrdtError::Kind::TrailingBytes},
      {"awareness state that is not JSON", AwarenessUpdate{awareness_bytes({{4, 1, "{"}})}, CrdtError::Kind::BadJson},
      {"refusal", AuthDenied{"token expired"}, CrdtError::Kind::PermissionDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = std::make_shared<Doc>(1);
    Awareness aw(doc);
    auto r = handle_payload(aw, encode_message(c.m));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().text();
    EXPECT_TRUE(keys(*doc).empty());
    EXPECT_EQ(aw.size(), 0u);
  }
  // The refusal reason becomes the error text unchanged.
  auto aw = Awareness(std::make_shared<Doc>(1));
  EXPECT_EQ(handle_payload(aw, encode_message(AuthDenied{"token expired"})).error(),
            (CrdtError{CrdtError::Kind::PermissionDenied, "token expired"}));
}

// Records every change an awareness reports.
struct Changes {
  // Every change reported while `sub` is held, in the order reported. Tests clear it before each
  // step.
  std::vector<AwarenessChange> seen;
  Subscription sub;
  // The callback captures `this`, so a Changes object must stay at one address for as long as
  // `sub` keeps it registered.
  explicit Changes(Awareness& aw) : sub(aw.on_change([this](const AwarenessChange& c) { seen.push_back(c); })) {}
};

// An entry applies only if its clock is newer than the stored one. The one exception is a clear at
// the same clock as a stored state. A renewal with an equal state updates the clock silently. A
// cleared client stays in the table and counts toward size(). A returning client reports as
// updated, not added. A new client arriving at clock 0, or arriving with no state, reports
// nothing.
TEST(AwarenessTable, ObserverFiresForAddedChangedAndClearedStatesOnly) {
  Awareness aw(std::make_shared<Doc>(1));
  Changes ch(aw);
  struct Step {
    std::string name;
    std::vector<AwRecord> update;
    std::vector<AwarenessChange> fires;  // empty or one change
    // The expected number of entries, cleared ones included.
    std::size_t size;
  };
  std::vector<Step> steps = {
      {"two clients join", {{10, 1, R"({"name":"a"})"}, {11, 1, R"({"name":"b"})"}}, {{{10, 11}, {}, {}}}, 2},
      {"same clock again", {{10, 1, R"({"name":"x"})"}}, {}, 2},
      {"older clock", {{10, 0, R"({"name":"x"})"}}, {}, 2},
      {"clock renewal only (keys in another order)", {{10, 2, R"({"name":"a"})"}}, {}, 2},
      {"state changed", {{11, 2, R"({"name":"c"})"}}, {{{}, {11}, {}}}, 2},
      {"state cleared: the entry stays", {{10, 3, "null"}}, {{{}, {}, {10}}}, 2},
      {"cleared again at the same clock", {{10, 3, "null"}}, {}, 2},
      {"cleared again at a newer clock", {{10, 4, "null"}}, {}, 2},
      {"a cleared client comes back", {{10, 5, R"({"name":"a"})"}}, {{{}, {10}, {}}}, 2},
      {"a client that joins without a state", {{12, 1, "null"}}, {}, 3},
      {"clear at the same clock as the state", {{11, 2, "null"}}, {{{}, {}, {11}}}, 3},
      {"a newcomer's state at clock 0 is skipped, as peers do", {{13, 0, "{}"}}, {}, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ch.seen.clear();
    ASSERT_TRUE(aw.apply_update(awareness_bytes(s.update)));
    EXPECT_EQ(ch.seen, s.fires);
    EXPECT_EQ(aw.size(), s.size);
    // with_state() must match a direct count of the entries whose state is present.
    std::size_t with_state = 0;
    for (const auto& [client, e] : aw.states()) with_state += e.state ? 1 : 0;
    EXPECT_EQ(aw.with_state(), with_state);
  }
  // End state: client 10 came back at clock 5, client 11 was cleared at clock 2, client 12 joined
  // cleared at clock 1, and client 13 (clock 0) was never stored.
  auto st = aw.states();
  EXPECT_EQ(st.at(10), (AwarenessEntry{5, R"({"name":"a"})"}));
  EXPECT_EQ(st.at(11), (AwarenessEntry{2, std::nullopt}));
  EXPECT_EQ(st.at(12), (AwarenessEntry{1, std::nullopt}));
}

// Input lists client 300 before client 4. The encoding lists client 4 first, so entries are
// written in ascending client order. A second table that reads them back holds equal states.
TEST(AwarenessTable, EncodesEveryEntryAndReadsItBack) {
  Awareness aw(std::make_shared<Doc>(1));
  ASSERT_TRUE(aw.apply_update(awareness_bytes({{300, 2, R"({"a":[1,true]})"}, {4, 1, "null"}})));
  EXPECT_EQ(aw.encode_update(), awareness_bytes({{4, 1, "null"}, {300, 2, R"({"a":[1,true]})"}}));
  Awareness other(std::make_shared<Doc>(2));
  ASSERT_TRUE(other.apply_update(aw.encode_update()));
  EXPECT_EQ(other.states(), aw.states());
}

// Each update must be refused as a whole. Even when the first record is valid, the table stays
// empty and no change is reported.
TEST(AwarenessTable, AMalformedUpdateChangesNothing) {
  struct Case {
    std::string name;
    Bytes bytes;
    CrdtError error;
  };
  // Both byte strings start from a valid one-record update: one gets an extra byte appended, and
  // the other loses the last byte of its "{}" string.
  Bytes trailing = awareness_bytes({{1, 1, "{}"}});
  trailing.push_back(0);
  Bytes truncated = awareness_bytes({{1, 1, "{}"}});
  truncated.pop_back();
  std::vector<Case> cases = {
      {"second state not JSON", awareness_bytes({{1, 1, "{}"}, {2, 1, "{]"}}),
       {CrdtError::Kind::BadJson, "awareness state of client 2"}},
      {"trailing bytes", trailing, {CrdtError::Kind::TrailingBytes, "after an awareness update"}},
      {"truncated", truncated, {CrdtError::Kind::BadLength, "string of 2 bytes but only 1 bytes are left"}},
      {"count beyond the bytes", unhex("05"),
       {CrdtError::Kind::BadLength, "awareness clients declares 5 entries but only 0 bytes are left"}},
      {"unclosed nesting", awareness_bytes({{1, 1, std::string(300, '[')}}),
       {CrdtError::Kind::BadJson, "awareness state of client 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Awareness aw(std::make_shared<Doc>(1));
    Changes ch(aw);
    auto r = aw.apply_update(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << debug::debug_text(r.error());
    EXPECT_EQ(aw.size(), 0u);
    EXPECT_TRUE(ch.seen.empty());
  }
}

// Many peers moving their cursors: each move is one change of one client,
// equal states in another spelling are no change, states of any depth are
// taken, and the count of clients with a state follows joins and clears.
TEST(AwarenessTable, ChurnOfManyClientsReportsEachChangeOnly) {
  Awareness aw(std::make_shared<Doc>(1));
  Changes ch(aw);
  std::vector<AwRecord> join;
  for (std::uint64_t c = 1; c <= 500; ++c) join.push_back({c, 1, R"({"cursor":0,"user":{"name":"u"}})"});
  ASSERT_TRUE(aw.apply_update(awareness_bytes(join)));
  EXPECT_EQ(aw.with_state(), 500u);
  std::mt19937 rng(7);
  // Indexed by client id 1..500, with slot 0 unused. Every clock starts at 1 to match the join
  // above.
  std::vector<std::uint64_t> clock(501, 1);
  for (int move = 0; move < 2000; ++move) {
    // The fixed seed 7 makes the sequence of chosen clients the same on every run.
    const std::uint64_t c = 1 + rng() % 500;
    ch.seen.clear();
    // Doubled braces are literal braces in fmt. The cursor is move + 1, so each move really
    // changes the state and must report exactly one update.
    const std::string state = fmt::format(R"({{"cursor":{},"user":{{"name":"u"}}}})", move + 1);
    ASSERT_TRUE(aw.apply_update(awareness_bytes({{c, ++clock[c], state}})));
    ASSERT_EQ(ch.seen, (std::vector<AwarenessChange>{{{}, {c}, {}}}));
  }
  ch.seen.clear();
  ASSERT_TRUE(aw.apply_update(awareness_bytes({{1, ++clock[1], R"({"cursor":-5,"user":{"name":"u"}})"}})));
  // Spacing, key order and -5 versus -5.0 differ from the previous state but the value is equal,
  // so only the first of the two updates reports a change.
  ASSERT_TRUE(aw.apply_update(awareness_bytes({{1, ++clock[1], R"({ "user" : {"name":"u"}, "cursor" : -5.0 })"}})));
  EXPECT_EQ(ch.seen, (std::vector<AwarenessChange>{{{}, {1}, {}}}));  // the second is the same value
  ch.seen.clear();
  // The state nests 100000 levels deep and is still valid JSON. Only the first of the two
  // identical updates reports a change.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  ASSERT_TRUE(aw.apply_update(awareness_bytes({{2, ++clock[2], deep}})));
  ASSERT_TRUE(aw.apply_update(awareness_bytes({{2, ++clock[2], deep}})));
  EXPECT_EQ(ch.seen, (std::vector<AwarenessChange>{{{}, {2}, {}}}));
  // Clearing client 3 and adding client 501 with a state keep with_state at 500 (minus one, plus
  // one). size() grows to 501 because the cleared entry stays.
  ASSERT_TRUE(aw.apply_update(awareness_bytes({{3, ++clock[3], "null"}, {501, 1, "{}"}})));
  EXPECT_EQ(aw.with_state(), 500u);
  EXPECT_EQ(aw.size(), 501u);
}

// The observer can call size() on the table it observes and already sees the new entry. After
// reset() it is no longer called.
TEST(AwarenessTable, ObserversMayReadTheTableAndStopWhenReleased) {
  Awareness aw(std::make_shared<Doc>(1));
  std::vector<std::size_t> sizes;
  Subscription s = aw.on_change([&](const AwarenessChange&) { sizes.push_back(aw.size()); });
  ASSERT_TRUE(aw.apply_update(awareness_bytes({{1, 1, "{}"}})));
  s.reset();
  ASSERT_TRUE(aw.apply_update(awareness_bytes({{2, 1, "{}"}})));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1}));
}

}  // namespace
}  // namespace vorn::platform::crdt
