/*
 * Table-driven tests of reply_decode_error and of how the generated vorn.vcs types encode and
 * decode. Each reply case builds a fresh message through its factory and compares the full status
 * text, or nullopt when every identifier passes. The schema cases compare SerializeAsString output
 * byte for byte, and the last test parses hand-written bytes.
 */
#include "sdk/proto/reply_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vorn/vcs.pb.h"

namespace vorn::sdk::proto {
namespace {

namespace vcs = ::vorn::vcs;

// Returns n copies of c; only the length matters to the checks.
std::string bytes_of(std::size_t n, char c = 'a') { return std::string(n, c); }

struct ReplyCase {
  const char* name;
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
  std::optional<std::string> expected;
};

TEST(ReplyDecodeError, ReportsFirstBadIdentifierWithItsFieldPath) {
  const ReplyCase cases[] = {
      {"well-formed change",
       [] {
         // Every identifier has its exact length: 16 for the change id, 20 for each Oid.
         auto r = std::make_unique<vcs::GetChangeResponse>();
         r->mutable_change()->mutable_id()->set_value(bytes_of(16));
         r->mutable_change()->mutable_current_commit_oid()->set_value(bytes_of(20));
         r->mutable_change()->mutable_current_commit()->add_parent_oids()->set_value(bytes_of(20));
         return r;
       },
       std::nullopt},
      {"empty identifiers stand for all-zero ids",
       [] {
         auto r = std::make_unique<vcs::GetChangeResponse>();
         // mutable_* makes the messages present but leaves their bytes empty, which passes.
         r->mutable_change()->mutable_id();
         r->mutable_change()->mutable_current_commit_oid();
         return r;
       },
       std::nullopt},
      {"19-byte commit oid inside the change",
       [] {
         auto r = std::make_unique<vcs::GetChangeResponse>();
         r->mutable_change()->mutable_current_commit_oid()->set_value(bytes_of(19));
         return r;
       },
       "failed to decode Protobuf message: Change.current_commit_oid: GetChangeResponse.change: "
       "OID length mismatch: expected 20, got 19"},
      {"21-byte oid is refused although the bytes are there",
       [] {
         auto r = std::make_unique<vcs::GetCommitResponse>();
         // 21 bytes fail just as 19 do: the check wants the exact length, not at least 20.
         r->mutable_commit()->mutable_tree_oid()->set_value(bytes_of(21));
         return r;
       },
       "failed to decode Protobuf message: Commit.tree_oid: GetCommitResponse.commit: "
       "OID length mismatch: expected 20, got 21"},
      {"change id of 20 bytes names the change-id length",
       [] {
         auto r = std::make_unique<vcs::ApplyOpsResponse>();
         // A ChangeId field is held to 16 bytes, so the message names 16 even for a value that
         // would be a valid Oid.
         r->mutable_change_id()->set_value(bytes_of(20));
         return r;
       },
       "failed to decode Protobuf message: ApplyOpsResponse.change_id: "
       "OID length mismatch: expected 16, got 20"},
      {"second element of a repeated field, three levels deep",
       [] {
         auto r = std::make_unique<vcs::ListChangesResponse>();
         // The first change is well formed, so the walk reaches the second change's 3-byte parent
         // and reports its three labels innermost first.
         r->add_changes()->mutable_current_commit()->add_parent_oids()->set_value(bytes_of(20));
         r->add_changes()->mutable_current_commit()->add_parent_oids()->set_value(bytes_of(3));
         return r;
       },
       "failed to decode Protobuf message: Commit.parent_oids: Change.current_commit: "
       "ListChangesResponse.changes: OID length mismatch: expected 20, got 3"},
      {"the ref field shows its escaped name",
       [] {
         auto r = std::make_unique<vcs::ResolveRefResponse>();
         // 15 bytes inside RefInfo; the outer label uses x_ref, not ref.
         r->mutable_ref()->mutable_change_id()->set_value(bytes_of(15));
         return r;
       },
       "failed to decode Protobuf message: RefInfo.change_id: ResolveRefResponse.x_ref: "
       "OID length mismatch: expected 16, got 15"},
      {"the first bad field in field order wins",
       [] {
         auto r = std::make_unique<vcs::SnapshotChangeResponse>();
         // Both values are bad; the expected text shows change_id is visited first and the walk
         // stops there, so commit_oid is never reported.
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
    EXPECT_EQ(reply_decode_error(*msg), c.expected);
  }
}

// The schema's presence rules show in the bytes written.
TEST(VcsSchema, WritesFieldsByTheirPresenceRules) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    std::string expected;
  };
  const Case cases[] = {
      {"an empty change writes nothing", [] { return vcs::Change().SerializeAsString(); }, ""},
      {"a present default page is its key and a zero length",
       [] {
         vcs::ListChangesRequest r;
         // mutable_page makes the field present although all its contents are defaults.
         r.mutable_page();
         return r.SerializeAsString();
       },
       std::string("\x1a\x00", 2)},
      {"expected_last_op_id 0 is still written",
       [] {
         vcs::ApplyOpsRequest r;
         // Unlike expected_update_seq below, this field is written even at zero, so it tracks
         // presence.
         r.set_expected_last_op_id(0);
         return r.SerializeAsString();
       },
       std::string("\x18\x00", 2)},
      {"plain expected_update_seq 0 is not written",
       [] {
         vcs::MoveBookmarkRequest r;
         // A field without presence treats zero as unset and writes no bytes.
         r.set_expected_update_seq(0);
         return r.SerializeAsString();
       },
       ""},
      {"empty inline content is still written",
       [] {
         vcs::ModifyFile r;
         // Set to an empty string, the field still counts as present.
         r.set_inline_content("");
         return r.SerializeAsString();
       },
       std::string("\x1a\x00", 2)},
      {"an xattr entry without value asks for removal",
       [] {
         vcs::XattrEntry r;
         // Only the name reaches the bytes; the missing value is what asks for removal.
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
         // An int32 of -1 is sign-extended to 64 bits, so its varint takes ten bytes, eleven with
         // the key.
         r.set_nanos(-1);
         return r.SerializeAsString();
       },
       std::string("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.expected);
  }
}

TEST(VcsSchema, ReadingSkipsTagThreeAndKeepsTheLastScalar) {
  // GetChangeResponse: tag 3 (not in the schema) then a file name.
  const std::string with_tag3("\x1a\x02xy\x12\x01" "f", 7);
  vcs::GetChangeResponse r;
  // Parsing succeeds although tag 3 is unknown; its bytes are skipped and the following files
  // entry is still read.
  ASSERT_TRUE(r.ParseFromString(with_tag3));
  EXPECT_EQ(r.files_size(), 1);
  EXPECT_EQ(r.files(0), "f");
  EXPECT_FALSE(r.has_change());

  // Change.last_op_id twice: the second value wins.
  const std::string twice("\x28\x05\x28\x07", 4);
  vcs::Change c;
  ASSERT_TRUE(c.ParseFromString(twice));
  // A scalar seen twice keeps the last value read.
  EXPECT_EQ(c.last_op_id(), 7u);
  // Fields absent from the bytes keep their defaults: false and unset.
  EXPECT_FALSE(c.is_conflicted());
  EXPECT_FALSE(c.has_id());
}

}  // namespace
}  // namespace vorn::sdk::proto
