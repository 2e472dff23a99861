/*
 * Tests decoding and re-encoding of updates. Byte strings are written with spaces for readability,
 * and compact strips them before unhex. One update comes from a JavaScript peer. Further cases
 * cover each struct and content kind, which must re-encode to identical bytes, and malformed
 * updates, which must give an exact error. Other tests check that every truncation of a real
 * update fails with the target document unchanged, and the state vector encoding.
 */
#include "platform/crdt/update.hpp"

#include <gtest/gtest.h>

#include "platform/crdt/doc.hpp"
#include "platform/crdt/tests/test_bytes.hpp"

namespace vorn::platform::crdt {
namespace {

using testing::hex;
using testing::unhex;

// From the JavaScript peer: client 5 sets m["x"] = 1, client 900 sets
// m["y"] = 2, then both keys are deleted (and their contents collected).
constexpr const char* kTwoClients =
    "02"                            // two clients
    "01 8407 00 21 01 016d 0179 01"  // client 900: deleted content at m["y"]
    "01 05   00 21 01 016d 0178 01"  // client 5:   deleted content at m["x"]
    "02 8407 01 00 01 05 01 00 01";  // deleted: 900 0..1, 5 0..1

// Removes every space, including those inside a string, so test byte strings can be grouped
// freely.
std::string compact(std::string s) {
  std::erase(s, ' ');
  return s;
}

// Clients come out in wire order, so 900 is first. The var-uint 84 07 decodes as 4 + 7 × 128 =
// 900. Info byte 21 is deleted content (low bits 1) with the key bit 20 set and no origin bits, so
// the parent follows as a name ("m") and then the key ("y").
TEST(Update, DecodesStructsAndDeleteSet) {
  Bytes b = unhex(compact(kTwoClients));
  auto u = Update::decode(b);
  ASSERT_TRUE(u) << u.error().text();
  ASSERT_EQ(u->clients.size(), 2u);
  EXPECT_EQ(u->clients[0].client, 900u);
  const Item& y = *u->clients[0].structs.at(0);
  EXPECT_EQ(y.kind, Item::Kind::Item);
  ASSERT_TRUE(y.wire);
  EXPECT_EQ(y.wire->name, "m");
  EXPECT_EQ(y.parent_sub, "y");
  EXPECT_FALSE(y.origin);
  EXPECT_FALSE(y.content);  // deleted content holds nothing but its length
  EXPECT_EQ(y.len, 1u);
  EXPECT_EQ(u->ds.clients().at(5), (std::vector<DeleteRange>{{0, 1}}));
  EXPECT_EQ(hex(u->encode()), compact(kTwoClients));
}

// Every content kind, GC and Skip structs, origins with the parent-key bit.
TEST(Update, EveryStructKindReencodesUnchanged) {
  // The last two digits of every case are the empty delete set. In the map case, 28 is an any item
  // with a key, and a8 adds the origin bit, pointing at 7:0, which the second struct overwrites.
  // In the last case, 88 puts the origin at 7:4 for a struct at 7:5, which is allowed because 4
  // comes before 5.
  const char* cases[] = {
      "01 03 07 00  00 05  0a 02  01 01 0174 03  00",  // GC 0..5, Skip 5..7, deleted content
      "01 01 07 00  02 01 0174 02 0131 09756e646566696e6564 00",  // JSON ["1", undefined] in root "t"
      "01 01 07 00  03 01 0174 03 010203 00",      // binary
      "01 01 07 00  04 01 0174 04 f09f9880 00",      // string "😀" (two UTF-16 units)
      "01 01 07 00  05 01 0174 02 7b7d 00",          // embed {}
      "01 01 07 00  06 01 0174 01 62 04 74727565 00",  // format bold=true
      "01 01 07 00  07 01 0174 03 0170 00",          // xml element "p"
      "01 01 07 00  07 01 0174 05 0168 00",          // xml hook "h"
      "01 01 07 00  08 01 0174 01 7e 00",            // any [null]
      "01 01 07 00  09 01 0174 03677569 7f 00",    // sub-document "gui", options undefined
      "01 02 07 00  28 01 0174 016b 01 7d01  a8 07 00 01 7d02 00",  // map set, then overwrite with origin + key bit
      "01 01 07 05  88 07 04 01 7d01 00",            // origin in its own past
  };
  for (std::string c : cases) {
    c = compact(c);
    SCOPED_TRACE(c);
    Bytes b = unhex(c);
    auto u = Update::decode(b);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(hex(u->encode()), c);
  }
}

// ffffffff0f is the var-uint 4294967295, refused because no bytes follow it. 9007199254740991 is
// 2^53 − 1, so a length of 2, or a deleted range of 1, goes past the limit. "00 00 00" is a
// complete empty update (no clients, empty delete set) followed by one stray byte.
TEST(Update, MalformedUpdatesFailWithTheirReason) {
  struct Case { const char* bytes; CrdtError error; } cases[] = {
      {"", {CrdtError::Kind::UnexpectedEnd, "reading a var-uint"}},
      {"01 01 07 00 0b 01 0174", {CrdtError::Kind::UnknownContent, "content kind 11"}},
      {"01 01 07 00 1f 01 0174", {CrdtError::Kind::UnknownContent, "content kind 31"}},
      {"01 01 07 00 07 01 0174 07", {CrdtError::Kind::UnknownTypeRef, "type kind 7"}},
      {"ffffffff0f", {CrdtError::Kind::BadLength, "update declares 4294967295 entries but only 0 bytes are left"}},
      {"01 ffffff7f 07 00 00 01", {CrdtError::Kind::BadLength,
                                   "client structs declares 268435455 entries but only 4 bytes are left"}},
      {"01 01 07 00 03 01 0174 ffffff7f 00", {CrdtError::Kind::BadLength,
                                                 "buffer of 268435455 bytes but only 1 bytes are left"}},
      {"01 01 07 00 01 01 0174 00 00 00", {CrdtError::Kind::BadLength, "deleted content of length 0"}},
      {"01 01 07 00 00 00 00", {CrdtError::Kind::BadLength, "struct 7:0 of length 0"}},
      {"01 01 07 00 04 01 0174 00 00", {CrdtError::Kind::BadLength, "string content of length 0"}},
      {"01 01 07 03 88 07 05 01 7d01 00", {CrdtError::Kind::InvalidStruct,
                                           "struct 7:3 has its origin at 7:5, not before it"}},
      {"01 01 07 03 08 00 07 03 01 7d01 00", {CrdtError::Kind::InvalidStruct,
                                               "struct 7:3 has its parent at 7:3, not before it"}},
      {"01 01 07 ffffffffffffff0f 00 02 00", {CrdtError::Kind::InvalidStruct,
                                             "struct 7:9007199254740991 of length 2 passes 2^53"}},
      {"00 01 07 01 ffffffffffffff0f 01", {CrdtError::Kind::InvalidStruct,
                                           "deleted range 9007199254740991..+1 of client 7 passes 2^53"}},
      {"00 00 00", {CrdtError::Kind::TrailingBytes, "1 bytes after the update"}},
      {"00 01 07 02 00 01", {CrdtError::Kind::UnexpectedEnd, "reading a var-uint"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    Bytes b = unhex(compact(c.bytes));
    auto u = Update::decode(b);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error(), c.error);
  }
}

// The source holds a nested map, two values in it, and a key that was set and then removed, so the
// update also carries a delete set. Every strict prefix of it must fail, and the target's full
// encoded state must stay byte-for-byte as it was.
TEST(Update, EveryTruncationFailsAndLeavesTheDocumentUnchanged) {
  Doc src(11);
  {
    WriteTxn t = src.write();
    MapRef fs = t.get_or_create_map("fs");
    MapRef f = fs.insert_map(t, "a/b.txt");
    f.insert(t, "content", Any::bytes({1, 2, 3}));
    f.insert(t, "mode", Any::integer(100644));
    fs.insert(t, "s", Any::string("text"));
    fs.remove(t, "s");
  }
  Bytes full = src.read().encode_state_as_update(StateVector{});
  Doc dst(12);
  {
    WriteTxn t = dst.write();
    t.get_or_create_map("fs").insert(t, "mine", Any::number(1));
  }
  Bytes before = dst.read().encode_state_as_update(StateVector{});
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    auto r = dst.apply_update(std::span(full).first(n));
    ASSERT_FALSE(r);
    EXPECT_EQ(hex(dst.read().encode_state_as_update(StateVector{})), hex(before));
  }
  ASSERT_TRUE(dst.apply_update(full));
  ReadTxn t = dst.read();
  // The map holds "mine" and "a/b.txt". "s" was removed in the source, so the count is 2.
  EXPECT_EQ(t.get_map("fs")->len(t), 2u);
}

// Client 900 is set after client 5 but encoded first (8407 01, then 05 01), so clients are written
// in descending order. "00ff" is an empty vector plus one extra byte. "0201" declares two entries
// with only one byte behind the count.
TEST(StateVector, EncodesClientsDescendingAndRejectsTrailingBytes) {
  StateVector sv;
  sv.set(5, 1);
  sv.set(900, 1);
  EXPECT_EQ(hex(sv.encode()), "028407010501");
  EXPECT_EQ(StateVector::decode(unhex("028407010501")), sv);
  EXPECT_EQ(StateVector::decode(unhex("00ff")).error(),
            (CrdtError{CrdtError::Kind::TrailingBytes, "1 bytes after the state vector"}));
  EXPECT_EQ(StateVector::decode(unhex("0201")).error(),
            (CrdtError{CrdtError::Kind::BadLength, "state vector declares 2 entries but only 1 bytes are left"}));
}

}  // namespace
}  // namespace vorn::platform::crdt
