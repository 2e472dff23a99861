// Replies no protobuf writer would send, through the fake service's raw mode:
// undecodable unary replies and listing pages (never asked for again), unary calls that end OK
// without a message, undecodable blob chunks, and the response metadata of
// failed calls. Also many small blobs through one client (the stream after
// the eof chunk is read to its end, never reset).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sdk/client/tests/vcs_reads_support.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::sdk::test {
namespace {

namespace vcs = ::vorn::vcs;
using platform::rt::testing::run_awaitable;

std::string raw(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

constexpr const char* kPrefix = "failed to decode Protobuf message: ";

class WireRepliesTest : public VcsReadsService {
 protected:
  // A client that gives up after its first attempt.
  VcsClient one_attempt() {
    RetryConfig retry;
    retry.max_elapsed_time = std::chrono::nanoseconds(0);
    return client(retry);
  }

  void plan_raw(const std::string& method, const std::string& bytes, int count = 1) {
    svc_->plan({{"method", method}, {"raw", base64(bytes)}, {"count", count}});
  }
};

// Runs one operation; its failure, if any.
using Op = std::function<std::optional<VcsError>(const VcsClient&)>;

template <class T>
std::optional<VcsError> failure_of(Result<T, VcsError> r) {
  if (r) return std::nullopt;
  return std::move(r).error();
}

const Op kGetCommit = [](const VcsClient& c) { return failure_of(run_awaitable(c.get_commit(commit_of(1)))); };
const Op kGetChange = [](const VcsClient& c) { return failure_of(run_awaitable(c.get_change(change_of(1)))); };
const Op kResolveRef = [](const VcsClient& c) { return failure_of(run_awaitable(c.resolve_ref("refs/heads/m"))); };
const Op kCreateBookmark = [](const VcsClient& c) {
  return failure_of(run_awaitable(c.create_bookmark("b", commit_of(1))));
};

TEST_F(WireRepliesTest, UndecodableUnaryReplyFailsWithTheDecodingStatus) {
  struct Case {
    const char* name;
    const char* method;
    Op op;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"commit message of byte 0xff", "GetCommit", kGetCommit, raw({0x0a, 0x03, 0x52, 0x01, 0xff}),
       "Commit.message: GetCommitResponse.commit: invalid string value: data is not UTF-8 encoded"},
      {"commit sent as a varint", "GetCommit", kGetCommit, raw({0x08, 0x01}),
       "GetCommitResponse.commit: invalid wire type: Varint (expected LengthDelimited)"},
      {"present oid of length 0", "GetCommit", kGetCommit, raw({0x0a, 0x04, 0x0a, 0x02, 0x0a, 0x00}),
       "Commit.oid: GetCommitResponse.commit: OID length mismatch: expected 20, got 0"},
      {"truncated change", "GetChange", kGetChange, raw({0x0a, 0x05, 0x28}),
       "GetChangeResponse.change: buffer underflow"},
      {"ref with an empty change id", "ResolveRef", kResolveRef, raw({0x0a, 0x04, 0x32, 0x02, 0x0a, 0x00}),
       "RefInfo.change_id: ResolveRefResponse.x_ref: OID length mismatch: expected 16, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    plan_raw(c.method, c.bytes);
    auto failure = c.op(one_attempt());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, VcsError(Status(Status::Code::Internal, kPrefix + c.expected)));
    EXPECT_EQ(calls().size(), 1u);
  }
}

// A reply that arrived but cannot be read would be sent the same again: the
// call ends on it at once, though its status is INTERNAL; a good reply
// planned behind it is never asked for. The service's own INTERNAL status
// is still retried.
TEST_F(WireRepliesTest, UnreadableReplyEndsTheCallAtOnceWhileTheServicesInternalIsRetried) {
  vcs::GetCommitResponse good_commit;
  good_commit.mutable_commit()->set_message("ok");
  vcs::ListTreeResponse good_page;
  good_page.add_entries()->set_name("ok");
  vcs::BlobChunk good_chunk;
  good_chunk.set_data("ok");
  good_chunk.set_eof(true);
  const std::string utf8_failure = "invalid string value: data is not UTF-8 encoded";
  const Op list = [](const VcsClient& c) -> std::optional<VcsError> {
    auto stream = c.list_tree(commit_of(1));
    auto item = run_awaitable(stream.next());
    if (!item || item->has_value()) return std::nullopt;
    return VcsError(item->error());
  };
  const Op blob = [](const VcsClient& c) { return failure_of(run_awaitable(c.get_blob(commit_of(1), 0, 0))); };
  struct Case {
    const char* name;
    const char* method;
    Op op;
    nlohmann::json bad;   // the first answer's plan
    nlohmann::json good;  // the second's
    std::optional<std::string> failure;  // none: the second answer is taken
  };
  const Case cases[] = {
      {"unary reply with a name that is not UTF-8", "GetCommit", kGetCommit,
       {{"raw", base64(raw({0x0a, 0x03, 0x52, 0x01, 0xff}))}}, {{"raw", base64(good_commit.SerializeAsString())}},
       kPrefix + std::string("Commit.message: GetCommitResponse.commit: ") + utf8_failure},
      {"listing page of garbage", "ListTree", list, {{"raw", base64(std::string(11, '\xff'))}},
       {{"raw", base64(good_page.SerializeAsString())}}, kPrefix + std::string("invalid varint")},
      {"listing page with a short id", "ListTree", list,
       {{"raw", base64(raw({0x0a, 0x05, 0x22, 0x03, 0x0a, 0x01, 0x07}))}},
       {{"raw", base64(good_page.SerializeAsString())}},
       kPrefix + std::string("TreeEntry.target_oid: ListTreeResponse.entries: ") +
           "OID length mismatch: expected 20, got 1"},
      {"truncated blob chunk", "GetBlob", blob, {{"frames", {base64(raw({0x0a, 0x05}))}}},
       {{"chunks", {{{"data", base64("ok")}, {"eof", true}}}}},
       kPrefix + std::string("BlobChunk.data: buffer underflow")},
      {"the service's own INTERNAL", "GetCommit", kGetCommit, {{"code", 13}, {"message", "hiccup"}},
       {{"raw", base64(good_commit.SerializeAsString())}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    capture_->clear();
    nlohmann::json bad = c.bad;
    bad["method"] = c.method;
    nlohmann::json good = c.good;
    good["method"] = c.method;
    svc_->plan(bad);
    svc_->plan(good);
    auto failure = c.op(client());
    if (c.failure) {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(*failure, VcsError(Status(Status::Code::Internal, *c.failure)));
      EXPECT_EQ(calls().size(), 1u);
      EXPECT_TRUE(retry_warnings().empty());
    } else {
      EXPECT_FALSE(failure.has_value()) << platform::debug::debug_text(*failure);
      EXPECT_EQ(calls().size(), 2u);
      EXPECT_EQ(retry_warnings().size(), 1u);
    }
  }
}

TEST_F(WireRepliesTest, UndecodableListingPageYieldsOnlyTheStatus) {
  // A good entry, then one whose name is not UTF-8: neither is handed out.
  plan_raw("ListTree", raw({0x0a, 0x04, 0x0a, 0x02, 'o', 'k', 0x0a, 0x03, 0x0a, 0x01, 0xff}));
  auto stream = one_attempt().list_tree(commit_of(1));
  auto first = run_awaitable(stream.next());
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error(),
            Status(Status::Code::Internal, std::string(kPrefix) + "TreeEntry.name: ListTreeResponse.entries: invalid "
                                                                  "string value: data is not UTF-8 encoded"));
  EXPECT_FALSE(run_awaitable(stream.next()).has_value());
}

TEST_F(WireRepliesTest, UnaryCallEndingWithoutAMessageIsMissingResponseMessage) {
  const Status missing(Status::Code::Internal, "Missing response message.");
  struct Case {
    const char* name;
    const char* method;
    Op op;
  };
  const Case cases[] = {
      {"get_commit", "GetCommit", kGetCommit},
      {"create_bookmark", "CreateBookmark", kCreateBookmark},
      {"modify_file",
       "ApplyOps",
       [](const VcsClient& c) {
         const std::vector<std::uint8_t> content{'x'};
         return failure_of(run_awaitable(c.modify_file(change_of(1), "f", content)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    svc_->plan({{"method", c.method}, {"no_message", true}});
    VcsClient client = one_attempt();
    client.last_op_id().store(5);
    auto failure = c.op(client);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, VcsError(missing));
    // A failed ApplyOps leaves the counter alone.
    EXPECT_EQ(client.last_op_id().load(), 5u);
  }

  // Retried like any INTERNAL status.
  svc_->reset();
  svc_->plan({{"method", "CreateBookmark"}, {"no_message", true}});
  svc_->plan({{"method", "CreateBookmark"}, {"response", {{"bookmark", {{"bookmark_name", "b"}}}}}});
  auto r = run_awaitable(client().create_bookmark("b", commit_of(1)));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->bookmark_name(), "b");
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(WireRepliesTest, UndecodableBlobChunkFailsTheCall) {
  vcs::BlobChunk first;
  first.set_data("ab");
  const nlohmann::json frames = {base64(first.SerializeAsString()), base64(raw({0x0a, 0x05}))};

  svc_->plan({{"method", "GetBlob"}, {"frames", frames}});
  auto once = run_awaitable(one_attempt().get_blob(commit_of(1), 0, 0));
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error(),
            VcsError(Status(Status::Code::Internal, std::string(kPrefix) + "BlobChunk.data: buffer underflow")));
}

TEST_F(WireRepliesTest, FailedCallKeepsItsResponseMetadataAndHidesSecrets) {
  svc_->plan({{"method", "GetCommit"},
              {"code", 5},
              {"message", "gone"},
              {"metadata", {{"x-request-id", "r1"}, {"authorization", "Bearer s3cret"}}}});
  auto r = run_awaitable(one_attempt().get_commit(commit_of(1)));
  ASSERT_FALSE(r.has_value());
  const Status& status = r.error().status();
  EXPECT_EQ(status.code, Status::Code::NotFound);
  EXPECT_EQ(status.metadata, (std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer s3cret"},
                                                                              {"x-request-id", "r1"}}));
  const std::string text = platform::debug::debug_text(r.error());
  EXPECT_NE(text.find(R"("x-request-id": "r1")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("authorization": [redacted])"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

TEST_F(WireRepliesTest, ThousandsOfSmallBlobsThroughOneClientKeepTheConnection) {
  // Each stream ends right after its eof chunk; a client that reset every
  // stream instead would see the server drop the connection (retries show it).
  constexpr int kBlobs = 3000;
  // A service may send more after the eof chunk; it is read and dropped.
  const nlohmann::json chunks = {{{"data", base64("f")}, {"eof", true}}, {{"data", base64(std::string(4000, 'x'))}}};
  svc_->plan({{"method", "GetBlob"}, {"count", kBlobs}, {"chunks", chunks}});
  VcsClient c = client();
  int read = 0;
  for (int i = 0; i < kBlobs; ++i) {
    auto r = run_awaitable(c.get_blob(commit_of(1), 0, 0));
    if (!r.has_value() || *r != std::vector<std::uint8_t>{'f'}) break;
    ++read;
  }
  EXPECT_EQ(read, kBlobs);
  EXPECT_TRUE(retry_warnings().empty());
}

}  // namespace
}  // namespace vorn::sdk::test
