// The change operations of VcsClient against the fake service: the parent
// each revision resolves to, the statuses the client makes itself, the
// message field, and the failure event of every layer.
#include "sdk/client/vcs_client.hpp"

#include <gtest/gtest.h>

#include "sdk/client/tests/vcs_writes_support.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::sdk {
namespace {

namespace trace = platform::trace;
using nlohmann::json;
using test::base64;
using platform::rt::testing::run_awaitable;

using ChangeResult = Result<vcs::Change, VcsError>;

// Commit identifiers are 20 bytes and change identifiers 16, matching the size check on created
// changes below.
const std::string kZeroOid(20, '\0');
const std::string kOidA(20, 'a');
const std::string kOidB(20, 'b');
const std::string kChangeBytes(16, 'c');

// Wraps raw bytes in the JSON form the service logs for an identifier: an object whose value is
// base64.
json oid_json(const std::string& bytes) { return {{"value", base64(bytes)}}; }

// Keeps the capture order, so callers compare the order in which spans were recorded.
std::vector<std::string> span_names(const std::vector<trace::CapturedSpan>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.push_back(s.name);
  return out;
}

// Span fields record debug and display values as different variants, so expected fields must use
// the same variant to compare equal.
trace::Value debug_value(std::string text) { return trace::Value(trace::DebugValue{std::move(text)}); }
trace::Value display_value(std::string text) { return trace::Value(trace::DisplayValue{std::move(text)}); }

class VcsChanges : public test::VcsWritesTest {};

TEST_F(VcsChanges, CreateFromRevStartsOnTheCommitTheRevisionNames) {
  // Seeds a repository with a head commit under main and a change wip started from main with one
  // more file. That extra file gives wip its own commit, which the check below confirms.
  auto seeded = svc_->fixture({{"repo", "r1"},
                               {"files", {{"a.txt", "hello"}}},
                               {"changes", {{"wip", {{"from", "main"}, {"files", {{"b.txt", "b"}}}}}}}});
  const std::string head = test::unhex(seeded["commits"]["@"].get<std::string>());
  const std::string wip_commit = test::unhex(seeded["changes"]["wip"]["commit"].get<std::string>());
  const auto wip = test::id_from_hex<ChangeId>(seeded["changes"]["wip"]["id"].get<std::string>());
  ASSERT_NE(head, wip_commit);

  struct Case {
    const char* name;
    Rev rev;
    std::vector<std::string> calls;
    std::string parent;
    std::vector<std::string> spans;
  };
  // The empty root needs no lookup. A bookmark is first resolved with ResolveRef, and a change
  // with GetChange. Each route then ends in CreateChange on the resolved parent.
  const Case cases[] = {
      {"empty root", Rev::EmptyRoot{}, {"CreateChange"}, kZeroOid, {"create_from_rev", "create_from_commit"}},
      {"bookmark",
       Rev::Bookmark{"main"},
       {"ResolveRef", "CreateChange"},
       head,
       {"create_from_rev", "create_from_ref", "resolve_ref", "create_from_commit"}},
      {"change",
       Rev::Change{wip},
       {"GetChange", "CreateChange"},
       wip_commit,
       {"create_from_rev", "create_from_change", "get_change", "create_from_commit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is not reset between cases, so only the entries added after this index belong to
    // this case.
    auto before = svc_->log().size();
    capture_->clear();
    auto r = run_awaitable(client("r1").create_from_rev(c.rev, "new work"));
    ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
    EXPECT_EQ(r->id().value().size(), 16u);
    EXPECT_EQ(r->current_commit().parent_oids_size(), 1);
    // An identifier without a value stands for the all-zero one.
    const std::string parent = r->current_commit().parent_oids(0).value();
    EXPECT_EQ(parent.empty() ? kZeroOid : parent, c.parent);

    auto log = svc_->log();
    std::vector<std::string> calls;
    for (auto i = before; i < log.size(); ++i) calls.push_back(log[i]["method"].get<std::string>());
    EXPECT_EQ(calls, c.calls);
    // The last logged call is the CreateChange request, and its single parent must be the one the
    // revision resolved to.
    const json& create = log[log.size() - 1]["request"];
    EXPECT_EQ(create, (json{{"repo_id", "r1"},
                            {"parent_oids", json::array({oid_json(c.parent)})},
                            {"message", "new work"},
                            {"_message", "message"}}))
        << create.dump();
    if (calls.front() == "ResolveRef") {
      // The bare bookmark name is sent to ResolveRef as the full ref refs/heads/main.
      EXPECT_EQ(log[before]["request"]["ref_name"], "refs/heads/main");
    }

    auto spans = capture_->new_spans();
    EXPECT_EQ(span_names(spans), c.spans);
    // Every span after the first has a parent, so each step runs nested inside the create_from_rev
    // span.
    for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_NE(spans[i].parent_id, 0u);
    EXPECT_EQ(spans[0].fields, (std::vector<trace::Field>{{"rev", debug_value(platform::debug::debug_text(c.rev))},
                                                          {"message", debug_value(R"(Some("new work"))")},
                                                          {"repo_id", display_value("r1")}}));
    if (c.spans[1] == "create_from_ref") {
      EXPECT_EQ(spans[1].fields,
                (std::vector<trace::Field>{{"base_ref_name", display_value("refs/heads/main")},
                                           {"message", debug_value(R"(Some("new work"))")},
                                           {"repo_id", display_value("r1")}}));
    }
  }
  // None of the successful cases leaves a failure span.
  EXPECT_TRUE(failure_spans().empty());
}

TEST_F(VcsChanges, TheEmbeddedCommitWinsOverTheCurrentCommitField) {
  struct Case {
    const char* name;
    json change;
    std::string parent;
  };
  // When the embedded commit has an oid it wins over current_commit_oid, even when the two differ.
  // An embedded commit without an oid falls back to current_commit_oid.
  const Case cases[] = {
      {"both present and different",
       {{"current_commit", {{"oid", oid_json(kOidA)}}}, {"current_commit_oid", oid_json(kOidB)}},
       kOidA},
      {"embedded commit without an oid", {{"current_commit", json::object()}, {"current_commit_oid", oid_json(kOidB)}},
       kOidB},
      {"only the current commit field", {{"current_commit_oid", oid_json(kOidB)}}, kOidB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    svc_->plan({{"method", "GetChange"}, {"response", {{"change", c.change}}}});
    // CreateChange answers with a change that has only an id; the test checks only the parent that
    // was sent.
    svc_->plan({{"method", "CreateChange"}, {"response", {{"change", {{"id", {{"value", base64(kChangeBytes)}}}}}}}});
    auto r = run_awaitable(client().create_from_rev(Rev::Change{}, std::nullopt));
    ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
    auto sent = requests("CreateChange");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["parent_oids"], json::array({oid_json(c.parent)}));
  }
}

TEST_F(VcsChanges, StatusesTheClientMakesItselfAreFinalAndLoggedByEveryLayer) {
  const json ref_with_target = {{"ref", {{"ref_name", "refs/heads/main"}, {"target_oid", oid_json(kOidA)}}}};
  struct Case {
    const char* name;
    Rev rev;
    std::vector<json> plans;
    Status error;
    std::vector<std::string> calls;
    std::vector<std::string> failure_spans;
  };
  // Each case fails either on a reply the client judges incomplete or on a service error. Failure
  // spans run from the innermost layer outward. When the client itself rejects a reply, the span
  // of the call that returned it, such as resolve_ref or get_change, does not fail. A service
  // error from ResolveRef does fail resolve_ref.
  const Case cases[] = {
      {"CreateChange answered without a change",
       Rev::EmptyRoot{},
       {{{"method", "CreateChange"}, {"response", json::object()}}},
       Status(Status::Code::Internal, "server returned empty change"),
       {"CreateChange"},
       {"create_from_commit", "create_from_rev"}},
      {"bookmark ref without a target",
       Rev::Bookmark{"main"},
       {{{"method", "ResolveRef"}, {"response", {{"ref", {{"ref_name", "refs/heads/main"}}}}}}},
       Status(Status::Code::NotFound, "ref has no target OID"),
       {"ResolveRef"},
       {"create_from_ref", "create_from_rev"}},
      {"change without any current commit",
       Rev::Change{},
       {{{"method", "GetChange"}, {"response", {{"change", {{"id", {{"value", base64(kChangeBytes)}}}}}}}}},
       Status(Status::Code::Internal, "change has no current commit (unexpected server state)"),
       {"GetChange"},
       {"create_from_change", "create_from_rev"}},
      {"failed CreateChange through a bookmark",
       Rev::Bookmark{"main"},
       {{{"method", "ResolveRef"}, {"response", ref_with_target}},
        {{"method", "CreateChange"}, {"code", 6}, {"message", "exists"}}},
       Status(Status::Code::AlreadyExists, "exists"),
       {"ResolveRef", "CreateChange"},
       {"create_from_commit", "create_from_ref", "create_from_rev"}},
      {"failed ref lookup",
       Rev::Bookmark{"gone"},
       {{{"method", "ResolveRef"}, {"code", 5}, {"message", "ref not found"}}},
       Status(Status::Code::NotFound, "ref not found"),
       {"ResolveRef"},
       {"resolve_ref", "create_from_ref", "create_from_rev"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    capture_->clear();
    for (const auto& p : c.plans) svc_->plan(p);
    auto r = run_awaitable(client().create_from_rev(c.rev, std::nullopt));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), VcsError(c.error));
    EXPECT_EQ(methods(), c.calls);
    // Statuses the client makes are never retried, so there are no retry warnings even for
    // Internal.
    EXPECT_TRUE(retry_warnings().empty());
    EXPECT_EQ(failure_spans(), c.failure_spans);
    const std::string error_text = platform::debug::debug_text(VcsError(c.error));
    for (const auto& e : capture_->events_for("vorn_dev::client::vcs")) {
      // Every layer's failure event carries the same error, in debug form, as its first field.
      EXPECT_EQ(e.fields[0].value, debug_value(error_text));
    }
  }
}

TEST_F(VcsChanges, TheMessageIsSentExactlyWhenGiven) {
  struct Case {
    const char* name;
    std::optional<std::string_view> message;
    const char* debug;
  };
  // An empty message is still a given message and is sent as ""; only an absent message is left
  // out of the request.
  const Case cases[] = {
      {"no message", std::nullopt, "None"}, {"empty message", "", R"(Some(""))"}, {"a message", "m", R"(Some("m"))"}};
  // The id built from the single byte 9 is padded with zeros to 16 bytes, as the request check
  // below shows.
  const ChangeId change(ChangeId::Bytes{9});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    capture_->clear();
    svc_->plan({{"method", "CreateChange"}, {"response", {{"change", json::object()}}}});
    svc_->plan({{"method", "UpdateChangeMetadata"}, {"response", {{"unchanged", true}}}});
    VcsClient vcs = client();
    // Setting the counter to a known value lets the test show that neither change operation moves
    // it.
    vcs.last_op_id().store(4);

    auto created = run_awaitable(vcs.create_from_commit(CommitId(), c.message));
    ASSERT_TRUE(created.has_value()) << fmt::format("{}", created.error());
    auto updated = run_awaitable(vcs.update_change_metadata(change, c.message));
    ASSERT_TRUE(updated.has_value()) << fmt::format("{}", updated.error());
    EXPECT_TRUE(updated->unchanged());
    EXPECT_FALSE(updated->has_commit_oid());
    EXPECT_EQ(vcs.last_op_id().load(), 4u) << "change operations leave the counter alone";

    for (const char* method : {"CreateChange", "UpdateChangeMetadata"}) {
      SCOPED_TRACE(method);
      auto sent = requests(method);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["repo_id"], "repo-1");
      if (c.message) {
        EXPECT_EQ(sent[0]["message"], std::string(*c.message));
      } else {
        EXPECT_FALSE(sent[0].contains("message")) << sent[0].dump();
      }
    }
    auto create = requests("CreateChange")[0];
    // The create request carries only the fields checked above, with nothing left over from other
    // request shapes.
    EXPECT_FALSE(create.contains("extra_value"));
    EXPECT_FALSE(create.contains("entries"));
    EXPECT_EQ(requests("UpdateChangeMetadata")[0]["change_id"]["value"],
              base64(std::string(1, '\x09') + std::string(15, '\0')));

    auto spans = capture_->new_spans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].name, "create_from_commit");
    EXPECT_EQ(spans[0].fields,
              (std::vector<trace::Field>{{"message", debug_value(c.debug)}, {"repo_id", display_value("repo-1")}}));
    EXPECT_EQ(spans[1].name, "update_change_metadata");
    EXPECT_EQ(spans[1].fields,
              (std::vector<trace::Field>{{"change_id", debug_value(platform::debug::debug_text(change))},
                                         {"message", debug_value(c.debug)},
                                         {"repo_id", display_value("repo-1")}}));
  }
}

TEST_F(VcsChanges, UpdateChangeMetadataFailureIsReturnedAndLogged) {
  // Two Unavailable answers are retried, and InvalidArgument is final. The result is three
  // requests, two warnings, and one failure span for the single layer.
  svc_->plan({{"method", "UpdateChangeMetadata"}, {"code", 14}, {"count", 2}});
  svc_->plan({{"method", "UpdateChangeMetadata"}, {"code", 3}, {"message", "bad"}});
  auto r = run_awaitable(client().update_change_metadata(ChangeId(), "m"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), VcsError(Status(Status::Code::InvalidArgument, "bad")));
  EXPECT_EQ(requests("UpdateChangeMetadata").size(), 3u);
  EXPECT_EQ(retry_warnings().size(), 2u);
  EXPECT_EQ(failure_spans(), std::vector<std::string>{"update_change_metadata"});
}

}  // namespace
}  // namespace vorn::sdk
