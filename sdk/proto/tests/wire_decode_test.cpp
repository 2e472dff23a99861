/*
 * Tests decode_reply against replies of the vorn.vcs schema. A reflection-driven round trip writes
 * every top-level message with libprotobuf and reads it back. Table-driven cases feed it
 * serialized messages with wrong identifier lengths, and hand-built wire bytes, and compare the
 * exact failure text, including its chain of "Message.field" levels. Further tests cover map
 * entries, the depth limit on groups, how repeated keys merge, and the schema's own presence
 * rules. Each table case runs under SCOPED_TRACE with its name, so a failing expectation reports
 * which case broke.
 */
#include "sdk/proto/wire_decode.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "vorn/vcs.pb.h"

namespace vorn::sdk::proto {
namespace {

namespace vcs = ::vorn::vcs;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Identifier values are built with this, where only their length matters to the decoder.
std::string bytes_of(std::size_t n, char c = 'a') { return std::string(n, c); }

// The error `bytes` give when read as a `M`.
template <class M>
std::optional<std::string> decode_as(const std::string& bytes) {
  M out;
  // nullopt on success; the decoded message is discarded, so only the failure text is compared.
  // Its signature lets it convert to BytesCase::decode.
  return decode_reply(bytes, out);
}

// ---- round trip: every message of the schema, written by libprotobuf

// Adds a map entry through the message's own parser: libprotobuf's
// reflection over map fields (AddMessage) crashes in ThreadSanitizer builds.
void add_map_entry(Message& msg, const FieldDescriptor& f, const std::string& key, const std::string& value) {
  // The map field's entry type, whose key and value are assumed here to be string or bytes fields
  // set through SetString.
  const Descriptor* d = f.message_type();
  std::unique_ptr<Message> entry(google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
  entry->GetReflection()->SetString(entry.get(), d->map_key(), key);
  entry->GetReflection()->SetString(entry.get(), d->map_value(), value);
  const std::string bytes = entry->SerializeAsString();
  // The hand-made head below is a one-byte key and a one-byte length. The key (number << 3) | 2
  // fits in seven bits only for field numbers below 16, and the length only for entries under 128
  // bytes. For example, field 1 gives the key 0x0a.
  ASSERT_LT(f.number(), 16);
  ASSERT_LT(bytes.size(), 128u);
  const char head[2] = {static_cast<char>((f.number() << 3) | 2), static_cast<char>(bytes.size())};
  // MergeFromString appends the entry to those already in `msg`. A failed ASSERT here returns from
  // this helper only, not from the test.
  ASSERT_TRUE(msg.MergeFromString(std::string(head, 2) + bytes));
}

// Fills every field of `msg` with a value other than its default (repeated
// fields with two elements, identifiers with their exact length, texts with
// non-ASCII letters). `member` picks which member of each oneof is set.
void fill(Message& msg, int member, int depth) {
  const Descriptor* d = msg.GetDescriptor();
  const auto* r = msg.GetReflection();
  // Identifiers get their exact lengths, 20 and 16, with a byte that varies by depth, so nested
  // ids differ from their parents'. field(0) is taken as the value field.
  if (d->full_name() == "vorn.vcs.Oid") {
    r->SetString(&msg, d->field(0), bytes_of(20, static_cast<char>(0xa0 + depth)));
    return;
  }
  if (d->full_name() == "vorn.vcs.ChangeId") {
    r->SetString(&msg, d->field(0), bytes_of(16, static_cast<char>(0xf0 - depth)));
    return;
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Only one member of each real oneof is set: the one at member modulo the member count. With
    // three members and member 4, that is index 1. Synthetic oneofs of proto3 optional fields are
    // not real, so those fields are always set.
    if (const auto* oneof = f->real_containing_oneof()) {
      if (oneof->field(member % oneof->field_count()) != f) continue;
    }
    // Two elements for a repeated field, so the test also shows that the decoder appends rather
    // than replaces.
    const int n = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      const bool rep = f->is_repeated();
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          // The depth cap stops recursion through messages that contain themselves. Message fields
          // below it stay unset. The break leaves the switch, so both elements of a repeated field
          // are skipped.
          if (depth > 6) break;
          if (f->is_map()) {
            // The key has non-ASCII UTF-8 letters, which the decoder must accept. The value holds
            // 0xff and a NUL, which it must keep as sent.
            add_map_entry(msg, *f, "k\xc3\xa9y" + std::to_string(k), std::string("\xff\x00v", 3));
            break;
          }
          // Each element gets member + k, so the two elements of a repeated field choose different
          // oneof members.
          Message* child = rep ? r->AddMessage(&msg, f) : r->MutableMessage(&msg, f);
          fill(*child, member + k, depth + 1);
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
          // Bytes fields get a NUL and 0xff. Text fields get two- and three-byte UTF-8 sequences
          // plus k, so the two elements differ.
          const std::string v = f->type() == FieldDescriptor::TYPE_BYTES
                                    ? std::string(
                                          "\x00\xff"
                                          "b",
                                          3)
                                    : "t\xc3\xa9xt \xe2\x82\xac" + std::to_string(k);
          rep ? r->AddString(&msg, f, v) : r->SetString(&msg, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_BOOL: rep ? r->AddBool(&msg, f, true) : r->SetBool(&msg, f, true); break;
        case FieldDescriptor::CPPTYPE_UINT32:
          // These values need long varints: 0xfffffff0 takes five bytes, ~0ULL ten, and the
          // negative numbers ten once sign-extended.
          rep ? r->AddUInt32(&msg, f, 0xfffffff0u) : r->SetUInt32(&msg, f, 0xfffffff0u);
          break;
        case FieldDescriptor::CPPTYPE_INT32: rep ? r->AddInt32(&msg, f, -7) : r->SetInt32(&msg, f, -7); break;
        case FieldDescriptor::CPPTYPE_UINT64:
          rep ? r->AddUInt64(&msg, f, ~0ULL) : r->SetUInt64(&msg, f, ~0ULL);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          rep ? r->AddInt64(&msg, f, -1234567890123LL) : r->SetInt64(&msg, f, -1234567890123LL);
          break;
        // SetEnumValue takes a raw number, so 77 is written as it stands; the decoder keeps enum
        // numbers as sent.
        case FieldDescriptor::CPPTYPE_ENUM: rep ? r->AddEnumValue(&msg, f, 77) : r->SetEnumValue(&msg, f, 77); break;
        // Any field type not handled above fails the test, so no schema field goes untested.
        default: FAIL() << "field type not covered: " << f->full_name();
      }
    }
  }
}

TEST(DecodeReply, EveryMessageOfTheSchemaRoundTrips) {
  // Only the top-level messages of the file that declares Change; nested types are not in
  // message_type.
  const auto* file = vcs::Change::descriptor()->file();
  int messages = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    // Six passes, so every member of a oneof with up to six members is chosen at least once
    // through member % count.
    for (int member = 0; member < 6; ++member) {
      SCOPED_TRACE(d->full_name() + " oneof member " + std::to_string(member));
      std::unique_ptr<Message> sent(prototype->New());
      fill(*sent, member, 0);
      std::unique_ptr<Message> read(prototype->New());
      // ASSERT stops the whole test at the first message that fails to decode, since comparing it
      // further would mean nothing.
      ASSERT_EQ(decode_reply(sent->SerializeAsString(), *read), std::nullopt);
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*sent, *read))
          << sent->DebugString() << "\nread back as\n" << read->DebugString();
    }
    // Present but empty: every message field written as its key and a zero length.
    std::unique_ptr<Message> empty(prototype->New());
    // MutableMessage marks each singular message field present with no fields of its own. It is
    // serialized as its key and a zero length, and the decoder must keep that presence,
    // identifiers included.
    for (int k = 0; k < d->field_count(); ++k) {
      const FieldDescriptor* f = d->field(k);
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated()) {
        empty->GetReflection()->MutableMessage(empty.get(), f);
      }
    }
    std::unique_ptr<Message> read(prototype->New());
    ASSERT_EQ(decode_reply(empty->SerializeAsString(), *read), std::nullopt) << d->full_name();
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*empty, *read)) << d->full_name();
    ++messages;
  }
  // A floor on the message count, so that iterating the wrong or an empty file cannot pass.
  EXPECT_GE(messages, 40);
}

// ---- identifiers written by libprotobuf with a wrong length

struct ReplyCase {
  // Label shown through SCOPED_TRACE.
  const char* name;
  // Builds the reply with libprotobuf. Only its serialized bytes reach decode_reply.
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
  // nullopt for a reply that must decode, or else the exact failure text.
  std::optional<std::string> expected;
};

TEST(DecodeReply, ReportsFirstBadIdentifierWithItsFieldPath) {
  const ReplyCase cases[] = {
      {"well-formed change",
       [] {
         auto r = std::make_unique<vcs::GetChangeResponse>();
         // Exact lengths, 16 for the change id and 20 for each oid, decode without failure.
         r->mutable_change()->mutable_id()->set_value(bytes_of(16));
         r->mutable_change()->mutable_current_commit_oid()->set_value(bytes_of(20));
         r->mutable_change()->mutable_current_commit()->add_parent_oids()->set_value(bytes_of(20));
         return r;
       },
       std::nullopt},
      {"empty identifiers stand for all-zero ids",
       [] {
         auto r = std::make_unique<vcs::GetChangeResponse>();
         // Identifier messages present with no value field written are accepted.
         r->mutable_change()->mutable_id();
         r->mutable_change()->mutable_current_commit_oid();
         return r;
       },
       std::nullopt},
      {"19-byte commit oid inside the change",
       [] {
         auto r = std::make_unique<vcs::GetChangeResponse>();
         // Levels run innermost first. The Oid's own value field is never named; the chain starts
         // with the field that holds the Oid.
         r->mutable_change()->mutable_current_commit_oid()->set_value(bytes_of(19));
         return r;
       },
       "failed to decode Protobuf message: Change.current_commit_oid: GetChangeResponse.change: "
       "OID length mismatch: expected 20, got 19"},
      {"21-byte oid is refused although the bytes are there",
       [] {
         auto r = std::make_unique<vcs::GetCommitResponse>();
         r->mutable_commit()->mutable_tree_oid()->set_value(bytes_of(21));
         return r;
       },
       "failed to decode Protobuf message: Commit.tree_oid: GetCommitResponse.commit: "
       "OID length mismatch: expected 20, got 21"},
      {"change id of 20 bytes names the change-id length",
       [] {
         auto r = std::make_unique<vcs::ApplyOpsResponse>();
         r->mutable_change_id()->set_value(bytes_of(20));
         return r;
       },
       "failed to decode Protobuf message: ApplyOpsResponse.change_id: "
       "OID length mismatch: expected 16, got 20"},
      {"second element of a repeated field, three levels deep",
       [] {
         auto r = std::make_unique<vcs::ListChangesResponse>();
         r->add_changes()->mutable_current_commit()->add_parent_oids()->set_value(bytes_of(20));
         r->add_changes()->mutable_current_commit()->add_parent_oids()->set_value(bytes_of(3));
         return r;
       },
       "failed to decode Protobuf message: Commit.parent_oids: Change.current_commit: "
       "ListChangesResponse.changes: OID length mismatch: expected 20, got 3"},
      {"the ref field shows its escaped name",
       [] {
         auto r = std::make_unique<vcs::ResolveRefResponse>();
         r->mutable_ref()->mutable_change_id()->set_value(bytes_of(15));
         return r;
       },
       "failed to decode Protobuf message: RefInfo.change_id: ResolveRefResponse.x_ref: "
       "OID length mismatch: expected 16, got 15"},
      {"the first bad field in field order wins",
       [] {
         auto r = std::make_unique<vcs::SnapshotChangeResponse>();
         r->mutable_change_id()->set_value(bytes_of(1));
         r->mutable_commit_oid()->set_value(bytes_of(2));
         return r;
       },
       "failed to decode Protobuf message: SnapshotChangeResponse.change_id: "
       "OID length mismatch: expected 16, got 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = c.make();
    // A fresh message of the same concrete type as the one sent.
    std::unique_ptr<Message> read(msg->New());
    // Serialization writes fields in number order, and the decoder stops at the first failure, so
    // only one failure is ever reported.
    EXPECT_EQ(decode_reply(msg->SerializeAsString(), *read), c.expected);
  }
}

// ---- hand-made bytes

struct BytesCase {
  // Label shown through SCOPED_TRACE.
  const char* name;
  // Decodes the bytes as one fixed reply type; each entry uses decode_as with that type.
  std::function<std::optional<std::string>(const std::string&)> decode;
  std::string bytes;
  std::optional<std::string> expected;
};

// Each int is truncated to a char, so the values 0 to 255 give the bytes written out in the cases.
std::string b(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// The same prefix that decode_reply puts before every failure.
constexpr const char* kPrefix = "failed to decode Protobuf message: ";

TEST(DecodeReply, HandMadeFailuresNameTheirFieldsAndCause) {
  // An Oid body with its value field of 20 bytes, 22 bytes in all, for cases that need a
  // well-formed identifier after other data.
  const std::string oid20 = b({0x0a, 20}) + bytes_of(20);
  const BytesCase cases[] = {
      // Keys.
      {"key above 2^32-1", decode_as<vcs::GetCommitResponse>, b({0x80, 0x80, 0x80, 0x80, 0x10}),
       std::string(kPrefix) + "invalid key value: 4294967296"},
      {"wire type 6", decode_as<vcs::GetCommitResponse>, b({0x0e}),
       std::string(kPrefix) + "invalid wire type value: 6"},
      {"wire type 7 inside the commit", decode_as<vcs::GetCommitResponse>, b({0x0a, 0x01, 0x0f}),
       std::string(kPrefix) + "GetCommitResponse.commit: invalid wire type value: 7"},
      {"tag 0", decode_as<vcs::GetCommitResponse>, b({0x00}), std::string(kPrefix) + "invalid tag value: 0"},
      {"varint of eleven bytes", decode_as<vcs::Change>,
       b({0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       std::string(kPrefix) + "Change.last_op_id: invalid varint"},
      {"tenth varint byte above 1", decode_as<vcs::Change>,
       b({0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
       std::string(kPrefix) + "Change.last_op_id: invalid varint"},
      {"largest varint is fine", decode_as<vcs::Change>,
       b({0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), std::nullopt},
      {"truncated varint", decode_as<vcs::Change>, b({0x28, 0x80}),
       std::string(kPrefix) + "Change.last_op_id: invalid varint"},
      {"truncated key", decode_as<vcs::Change>, b({0x80}), std::string(kPrefix) + "invalid varint"},
      // Wire types of known tags.
      {"varint where a message belongs", decode_as<vcs::GetCommitResponse>, b({0x08, 0x01}),
       std::string(kPrefix) + "GetCommitResponse.commit: invalid wire type: Varint (expected LengthDelimited)"},
      {"bytes where a varint belongs, nested", decode_as<vcs::GetChangeResponse>, b({0x0a, 0x03, 0x2a, 0x01, 0x00}),
       std::string(kPrefix) + "Change.last_op_id: GetChangeResponse.change: invalid wire type: LengthDelimited "
                              "(expected Varint)"},
      {"fixed32 where a string belongs", decode_as<vcs::SetXattrsResponse>, b({0x0d, 1, 2, 3, 4}),
       std::string(kPrefix) + "SetXattrsResponse.removed: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"varint where the oid value belongs", decode_as<vcs::GetCommitResponse>, b({0x0a, 0x04, 0x0a, 0x02, 0x08, 0x01}),
       std::string(kPrefix) +
           "Commit.oid: GetCommitResponse.commit: invalid wire type: Varint (expected LengthDelimited)"},
      // Identifiers.
      {"present oid of length 0", decode_as<vcs::GetCommitResponse>, b({0x0a, 0x04, 0x0a, 0x02, 0x0a, 0x00}),
       std::string(kPrefix) + "Commit.oid: GetCommitResponse.commit: OID length mismatch: expected 20, got 0"},
      {"present change id of length 0", decode_as<vcs::ApplyOpsResponse>, b({0x0a, 0x02, 0x0a, 0x00}),
       std::string(kPrefix) + "ApplyOpsResponse.change_id: OID length mismatch: expected 16, got 0"},
      {"oid without value is all zero", decode_as<vcs::SnapshotChangeResponse>, b({0x12, 0x00}), std::nullopt},
      {"oid declared 20, 5 bytes left", decode_as<vcs::SnapshotChangeResponse>, b({0x12, 0x07, 0x0a, 0x14}) + "abcde",
       std::string(kPrefix) + "SnapshotChangeResponse.commit_oid: OID: buffer underrun"},
      {"oid declared 21 with 21 bytes there", decode_as<vcs::SnapshotChangeResponse>,
       b({0x12, 0x17, 0x0a, 0x15}) + bytes_of(21),
       std::string(kPrefix) + "SnapshotChangeResponse.commit_oid: OID length mismatch: expected 20, got 21"},
      {"unknown field inside an oid is skipped", decode_as<vcs::SnapshotChangeResponse>,
       b({0x12, 0x18, 0x10, 0x05}) + oid20, std::nullopt},
      // Lengths.
      {"nested length beyond the buffer", decode_as<vcs::GetCommitResponse>, b({0x0a, 0x05, 0x50, 0x01}),
       std::string(kPrefix) + "GetCommitResponse.commit: buffer underflow"},
      {"string length beyond the buffer", decode_as<vcs::GetCommitResponse>, b({0x0a, 0x03, 0x52, 0x09, 0x61}),
       std::string(kPrefix) + "Commit.message: GetCommitResponse.commit: buffer underflow"},
      {"field running past its message's end", decode_as<vcs::GetCommitResponse>,
       b({0x0a, 0x02, 0x52, 0x03, 0x61, 0x62, 0x63}),
       std::string(kPrefix) + "GetCommitResponse.commit: delimited length exceeded"},
      {"skipped fixed64 cut short", decode_as<vcs::GetCommitResponse>, b({0x11, 1, 2, 3}),
       std::string(kPrefix) + "buffer underflow"},
      // Texts.
      {"commit message of byte 0xff", decode_as<vcs::GetCommitResponse>, b({0x0a, 0x03, 0x52, 0x01, 0xff}),
       std::string(kPrefix) +
           "Commit.message: GetCommitResponse.commit: invalid string value: data is not UTF-8 encoded"},
      {"tree entry name with a lone continuation byte", decode_as<vcs::ListTreeResponse>,
       b({0x0a, 0x04, 0x0a, 0x02, 0x61, 0x80}),
       std::string(kPrefix) +
           "TreeEntry.name: ListTreeResponse.entries: invalid string value: data is not UTF-8 encoded"},
      {"overlong slash", decode_as<vcs::SetXattrsResponse>, b({0x0a, 0x02, 0xc0, 0xaf}),
       std::string(kPrefix) + "SetXattrsResponse.removed: invalid string value: data is not UTF-8 encoded"},
      {"surrogate half", decode_as<vcs::SetXattrsResponse>, b({0x0a, 0x03, 0xed, 0xa0, 0x80}),
       std::string(kPrefix) + "SetXattrsResponse.removed: invalid string value: data is not UTF-8 encoded"},
      {"four-byte letter is fine", decode_as<vcs::SetXattrsResponse>, b({0x0a, 0x04, 0xf0, 0x9f, 0x98, 0x80}),
       std::nullopt},
      {"map key not UTF-8 names only the map", decode_as<vcs::GetXattrsResponse>,
       b({0x0a, 0x05, 0x0a, 0x01, 0xfe, 0x12, 0x00}),
       std::string(kPrefix) + "GetXattrsResponse.xattrs: invalid string value: data is not UTF-8 encoded"},
      {"map value may be any bytes", decode_as<vcs::GetXattrsResponse>, b({0x0a, 0x05, 0x0a, 0x01, 0x6b, 0x12, 0x00}),
       std::nullopt},
      // Groups and nesting.
      {"end group with no start", decode_as<vcs::GetCommitResponse>, b({0x1c}),
       std::string(kPrefix) + "unexpected end group tag"},
      {"group closed by another tag", decode_as<vcs::GetCommitResponse>, b({0x1b, 0x24}),
       std::string(kPrefix) + "unexpected end group tag"},
      {"skipped group with fields inside", decode_as<vcs::GetCommitResponse>, b({0x1b, 0x08, 0x01, 0x1c}),
       std::nullopt},
      {"unterminated group", decode_as<vcs::GetCommitResponse>, b({0x1b, 0x08, 0x01}),
       std::string(kPrefix) + "invalid varint"},
      {"ref shows its escaped name", decode_as<vcs::ResolveRefResponse>, b({0x0a, 0x03, 0x0a, 0x05, 0x61}),
       std::string(kPrefix) + "RefInfo.ref_name: ResolveRefResponse.x_ref: buffer underflow"},
      {"deep prefix chain", decode_as<vcs::ListChangesResponse>, b({0x0a, 0x06, 0x3a, 0x04, 0x1a, 0x02, 0x0a, 0x00}),
       std::string(kPrefix) + "Commit.parent_oids: Change.current_commit: ListChangesResponse.changes: "
                              "OID length mismatch: expected 20, got 0"},
      // Tag 3 of GetChangeResponse is not in the schema.
      {"tag 3 skipped", decode_as<vcs::GetChangeResponse>, b({0x1a, 0x02, 0x78, 0x79, 0x12, 0x01, 0x66}), std::nullopt},
  };
  // The decoder's result is compared whole, prefix and level chain included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decode(c.bytes), c.expected);
  }
}

// Map entries are read as messages of their own: their failures name only
// the map, and what they leave out reads as empty.
TEST(DecodeReply, MapEntriesFromHandMadeBytes) {
  using Entries = std::map<std::string, std::string>;
  // One map case: bytes of a GetXattrsResponse and what they must give.
  struct Case {
    const char* name;
    std::string bytes;
    std::variant<Entries, std::string> expected;  // the entries, or the failure
  };
  // Map failures carry only this one level, for the map field itself.
  const std::string xattrs = std::string(kPrefix) + "GetXattrsResponse.xattrs: ";
  const Case cases[] = {
      {"two entries",
       b({0x0a, 0x06, 0x0a, 0x01, 0x61, 0x12, 0x01, 0x31, 0x0a, 0x07, 0x0a, 0x01, 0x62, 0x12, 0x02, 0x00, 0xff}),
       Entries{{"a", "1"}, {"b", std::string("\x00\xff", 2)}}},
      {"value before key", b({0x0a, 0x06, 0x12, 0x01, 0x31, 0x0a, 0x01, 0x61}), Entries{{"a", "1"}}},
      {"entry without value", b({0x0a, 0x03, 0x0a, 0x01, 0x61}), Entries{{"a", ""}}},
      {"entry without key", b({0x0a, 0x03, 0x12, 0x01, 0x31}), Entries{{"", "1"}}},
      {"empty entry", b({0x0a, 0x00}), Entries{{"", ""}}},
      {"key twice in one entry", b({0x0a, 0x09, 0x0a, 0x01, 0x61, 0x0a, 0x01, 0x62, 0x12, 0x01, 0x31}),
       Entries{{"b", "1"}}},
      {"unknown field inside an entry is skipped", b({0x0a, 0x07, 0x0a, 0x01, 0x61, 0x18, 0x05, 0x12, 0x00}),
       Entries{{"a", ""}}},
      {"entry cut short", b({0x0a, 0x06, 0x0a, 0x01, 0x61, 0x12}), xattrs + "buffer underflow"},
      {"entry length cut short", b({0x0a, 0x80}), xattrs + "invalid varint"},
      {"key length missing", b({0x0a, 0x01, 0x0a}), xattrs + "invalid varint"},
      {"key longer than the reply", b({0x0a, 0x03, 0x0a, 0x05, 0x61}), xattrs + "buffer underflow"},
      {"value running past the entry's end", b({0x0a, 0x04, 0x0a, 0x01, 0x61, 0x12, 0x02, 0x31, 0x32}),
       xattrs + "delimited length exceeded"},
      {"entry as a varint", b({0x08, 0x01}), xattrs + "invalid wire type: Varint (expected LengthDelimited)"},
      {"key as a varint", b({0x0a, 0x02, 0x08, 0x01}), xattrs + "invalid wire type: Varint (expected LengthDelimited)"},
      {"value as fixed32", b({0x0a, 0x05, 0x15, 0x01, 0x02, 0x03, 0x04}),
       xattrs + "invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"wire type 7 inside an entry", b({0x0a, 0x01, 0x0f}), xattrs + "invalid wire type value: 7"},
      {"tag 0 inside an entry", b({0x0a, 0x02, 0x00, 0x00}), xattrs + "invalid tag value: 0"},
      {"bad second entry after a good one", b({0x0a, 0x03, 0x0a, 0x01, 0x61, 0x0a, 0x03, 0x0a, 0x01, 0xc0}),
       xattrs + "invalid string value: data is not UTF-8 encoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vcs::GetXattrsResponse out;
    // A fresh reply for each case, so entries from earlier cases cannot leak in.
    const auto failure = decode_reply(c.bytes, out);
    // A failure case compares only the text; the partly filled reply is not looked at.
    if (const auto* text = std::get_if<std::string>(&c.expected)) {
      EXPECT_EQ(failure, *text);
      continue;
    }
    ASSERT_EQ(failure, std::nullopt);
    // Copied into a std::map so that the comparison ignores the map's iteration order.
    EXPECT_EQ(Entries(out.xattrs().begin(), out.xattrs().end()), std::get<Entries>(c.expected));
  }
}

TEST(DecodeReply, GroupsNestOnlyAHundredLevels) {
  // Nested groups of an unknown tag: 100 levels of skipping are allowed.
  auto groups = [](int levels, char start, char end) { return std::string(levels, start) + std::string(levels, end); };
  // 100 levels fit in the decoder's depth budget of 100; one more is refused.
  EXPECT_EQ(decode_as<vcs::GetCommitResponse>(groups(100, '\x1b', '\x1c')), std::nullopt);
  EXPECT_EQ(decode_as<vcs::GetCommitResponse>(groups(101, '\x1b', '\x1c')),
            std::string(kPrefix) + "recursion limit reached");
  // Inside the commit (tag 15 is unknown there) one level is already spent.
  const std::string nested = groups(100, '\x7b', '\x7c');
  // The 200-byte length as a two-byte varint: 200 & 0x7f is 72, with the top bit it becomes 0xc8,
  // and 200 >> 7 is 1. This form holds for any length from 128 to 16383.
  const std::string in_commit =
      b({0x0a, static_cast<int>(nested.size() & 0x7f) | 0x80, static_cast<int>(nested.size() >> 7)}) + nested;
  EXPECT_EQ(decode_as<vcs::GetCommitResponse>(in_commit),
            std::string(kPrefix) + "GetCommitResponse.commit: recursion limit reached");
}

TEST(DecodeReply, KeepsTheLastScalarAndMergesRepeatedMessages) {
  vcs::GetChangeResponse r;
  // last_op_id 5 then 7; the change twice, the second adding is_conflicted.
  ASSERT_EQ(decode_reply(b({0x0a, 0x04, 0x28, 0x05, 0x28, 0x07, 0x0a, 0x02, 0x30, 0x01}), r), std::nullopt);
  EXPECT_EQ(r.change().last_op_id(), 7u);
  EXPECT_TRUE(r.change().is_conflicted());
  vcs::GetXattrsResponse x;
  // The same key twice keeps the second value.
  ASSERT_EQ(decode_reply(
                b({0x0a, 0x06, 0x0a, 0x01, 0x6b, 0x12, 0x01, 0x31, 0x0a, 0x06, 0x0a, 0x01, 0x6b, 0x12, 0x01, 0x32}), x),
            std::nullopt);
  // A repeated key leaves one map entry, holding the later value.
  ASSERT_EQ(x.xattrs().size(), 1u);
  EXPECT_EQ(x.xattrs().at("k"), "2");
}

// The schema's presence rules show in the bytes written.
TEST(VcsSchema, WritesFieldsByTheirPresenceRules) {
  // One case: a message built by libprotobuf and the exact bytes it must serialize to.
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    std::string expected;
  };
  // These pin down the bytes that the decoder tests above rely on libprotobuf to write.
  const Case cases[] = {
      {"an empty change writes nothing", [] { return vcs::Change().SerializeAsString(); }, ""},
      {"a present default page is its key and a zero length",
       [] {
         vcs::ListChangesRequest r;
         r.mutable_page();
         return r.SerializeAsString();
       },
       std::string("\x1a\x00", 2)},
      {"expected_last_op_id 0 is still written",
       [] {
         vcs::ApplyOpsRequest r;
         r.set_expected_last_op_id(0);
         return r.SerializeAsString();
       },
       std::string("\x18\x00", 2)},
      {"plain expected_update_seq 0 is not written",
       [] {
         vcs::MoveBookmarkRequest r;
         r.set_expected_update_seq(0);
         return r.SerializeAsString();
       },
       ""},
      {"empty inline content is still written",
       [] {
         vcs::ModifyFile r;
         r.set_inline_content("");
         return r.SerializeAsString();
       },
       std::string("\x1a\x00", 2)},
      {"an xattr entry without value asks for removal",
       [] {
         vcs::XattrEntry r;
         r.set_name("n");
         return r.SerializeAsString();
       },
       std::string("\x0a\x01n", 3)},
      {"an empty xattr value is present",
       [] {
         vcs::XattrEntry r;
         r.set_value("");
         return r.SerializeAsString();
       },
       std::string("\x12\x00", 2)},
      {"a negative int32 takes ten bytes",
       [] {
         vcs::Timestamp r;
         r.set_nanos(-1);
         return r.SerializeAsString();
       },
       std::string("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes are compared exactly, so a change in the schema's presence rules shows up here.
    EXPECT_EQ(c.encode(), c.expected);
  }
}

TEST(VcsSchema, ReadingSkipsTagThreeAndKeepsTheLastScalar) {
  // GetChangeResponse: tag 3 (not in the schema) then a file name.
  const std::string with_tag3("\x1a\x02xy\x12\x01" "f", 7);
  vcs::GetChangeResponse r;
  // libprotobuf's own parser skips the unknown tag, just as decode_reply does in the "tag 3
  // skipped" case.
  ASSERT_TRUE(r.ParseFromString(with_tag3));
  EXPECT_EQ(r.files_size(), 1);
  EXPECT_EQ(r.files(0), "f");
  EXPECT_FALSE(r.has_change());

  // Change.last_op_id twice: the second value wins.
  const std::string twice("\x28\x05\x28\x07", 4);
  vcs::Change c;
  // libprotobuf's own parser also keeps the last scalar, matching
  // KeepsTheLastScalarAndMergesRepeatedMessages.
  ASSERT_TRUE(c.ParseFromString(twice));
  EXPECT_EQ(c.last_op_id(), 7u);
  EXPECT_FALSE(c.is_conflicted());
  EXPECT_FALSE(c.has_id());
}

}  // namespace
}  // namespace vorn::sdk::proto
