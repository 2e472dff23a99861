// The read operations against the fake service: blob stream assembly and
// restarts, replies without their payload, resolve_rev for every kind of
// revision, the failure events and the span fields.
#include "sdk/client/vcs_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/client/tests/vcs_reads_support.hpp"

namespace vorn::sdk {
namespace {

namespace vcs = ::vorn::vcs;
namespace trace = platform::trace;
using test::base64;
using test::change_id_json;
using test::change_of;
using test::commit_of;
using test::FailureEvent;
using test::oid_json;
using platform::rt::testing::run_awaitable;

using ReadsTest = test::VcsReadsService;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters of `s` into a byte vector, so expected contents compare directly with the
// `Bytes` that `get_blob` returns.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One GetBlob stream message in the fake's JSON, with the data in base64. The `eof` key appears
// only when asked for: `chunk("e", true)` gives `{"data": base64("e"), "eof": true}`, while
// `chunk("ab")` carries no `eof` key at all.
nlohmann::json chunk(std::string_view data, bool eof = false) {
  nlohmann::json c = {{"data", base64(data)}};
  if (eof) c["eof"] = true;
  return c;
}

// Each case queues its plans in order and reads the whole blob. It then checks the assembled
// content, the number of calls, and one retry warning per call after the first. A restarted stream
// must not keep bytes from the failed attempt: "ab" followed by a fresh "ab","cd" must give
// "abcd", not "ababcd".
TEST_F(ReadsTest, GetBlobAssemblesTheStreamAndRestartsFromScratch) {
  struct Case {
    const char* name;
    std::vector<nlohmann::json> plans;
    std::string content;
    std::size_t calls;
  };
  // A plan's `count` makes it serve that many calls. In the "internal ... twice" case, the first
  // plan answers two calls with INTERNAL (code 13) and the second answers the third, so there are
  // 3 calls and 2 warnings.
  const Case cases[] = {
      {"stream ends without the eof marker: everything read counts",
       {{{"method", "GetBlob"}, {"chunks", {chunk("ab"), chunk("cd")}}}},
       "abcd",
       1},
      {"chunks after the eof marker are not read",
       {{{"method", "GetBlob"}, {"chunks", {chunk("ab"), chunk("cd"), chunk("e", true), chunk("XYZ")}}}},
       "abcde",
       1},
      {"an eof chunk may carry no data",
       {{{"method", "GetBlob"}, {"chunks", {chunk("ab"), nlohmann::json{{"eof", true}}}}}},
       "ab",
       1},
      {"unavailable after the first chunk: the retry starts from the beginning",
       {{{"method", "GetBlob"}, {"chunks", {chunk("ab")}}, {"code", 14}, {"message", "reset"}},
        {{"method", "GetBlob"}, {"chunks", {chunk("ab"), chunk("cd", true)}}}},
       "abcd",
       2},
      {"internal after two chunks, twice, then a clean stream",
       {{{"method", "GetBlob"}, {"count", 2}, {"chunks", {chunk("ab"), chunk("cd")}}, {"code", 13}},
        {{"method", "GetBlob"}, {"chunks", {chunk("ab"), chunk("cd"), chunk("ef", true)}}}},
       "abcdef",
       3},
      {"an empty stream is empty content", {{{"method", "GetBlob"}, {"chunks", nlohmann::json::array()}}}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the fake and the capture for each case keeps one case's queued plans, call log and
    // events from leaking into the next.
    svc_->reset();
    capture_->clear();
    for (const auto& plan : c.plans) svc_->plan(plan);
    // An offset and length of 0 ask for the whole blob. Zero values leave the range message with
    // no fields, which is what the check on the range below sees.
    auto r = run_awaitable(client().get_blob(commit_of(0xb1), 0, 0));
    ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
    EXPECT_EQ(*r, bytes_of(c.content));
    auto log = calls();
    ASSERT_EQ(log.size(), c.calls);
    for (const auto& call : log) {
      EXPECT_EQ(call["request"]["oid"], oid_json(0xb1));
      // The range is always sent, here as an empty message.
      EXPECT_EQ(call["request"]["range"], nlohmann::json::object());
    }
    // Only transient failures are retried here and every case ends in success. So the warnings are
    // exactly the retries, for example 3 calls giving 2 warnings, and no failure event is logged.
    EXPECT_EQ(retry_warnings().size(), c.calls - 1);
    EXPECT_TRUE(failure_events().empty());
  }
}

TEST_F(ReadsTest, GetBlobSendsTheRangeAndReadsTheModel) {
  svc_->plan({{"method", "GetBlob"}, {"chunks", {chunk("x", true)}}});
  auto r = run_awaitable(client().get_blob(commit_of(1), 10, 5));
  ASSERT_TRUE(r.has_value());
  auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["request"]["repo_id"], "repo-1");
  // The 64-bit offset and length appear as JSON strings, "10" and "5", as protobuf's JSON mapping
  // writes uint64 values.
  EXPECT_EQ(log[0]["request"]["range"], (nlohmann::json{{"offset", "10"}, {"length", "5"}}));
}

// NOT_FOUND (code 5) is final: the chunk already received does not lead to a retry. The error is
// returned after one call and logged once, under the `get_blob` span alone.
TEST_F(ReadsTest, GetBlobFinalFailureIsReturnedAfterOneCallAndLogged) {
  svc_->plan({{"method", "GetBlob"}, {"chunks", {chunk("ab")}}, {"code", 5}, {"message", "no such blob"}});
  auto r = run_awaitable(client().get_blob(commit_of(1), 0, 0));
  ASSERT_FALSE(r.has_value());
  const Status expected(Status::Code::NotFound, "no such blob");
  EXPECT_EQ(r.error(), VcsError(expected));
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(failure_events(), (std::vector<FailureEvent>{{{"get_blob"}, error_text(expected)}}));
}

// A reply that lacks what the operation needs is the client's own INTERNAL
// status: made after the retry loop, so never retried.
TEST_F(ReadsTest, ReplyWithoutItsPayloadFailsInternalAfterOneCall) {
  struct Case {
    const char* method;
    std::function<boost::asio::awaitable<std::optional<VcsError>>(VcsClient)> call;
    const char* message;
  };
  // Reduces any operation result to just its error, so the cases, whose success types differ,
  // share one `call` signature.
  auto error_of = [](auto result) -> std::optional<VcsError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const Case cases[] = {
      {"GetChange",
       [error_of](VcsClient c) -> boost::asio::awaitable<std::optional<VcsError>> {
         auto op = c.get_change(change_of(3));
         co_return error_of(co_await std::move(op));
       },
       "server returned empty change"},
      {"GetCommit",
       [error_of](VcsClient c) -> boost::asio::awaitable<std::optional<VcsError>> {
         auto op = c.get_commit(commit_of(3));
         co_return error_of(co_await std::move(op));
       },
       "server returned empty commit"},
      {"ResolveRef",
       [error_of](VcsClient c) -> boost::asio::awaitable<std::optional<VcsError>> {
         auto op = c.resolve_ref("refs/heads/main");
         co_return error_of(co_await std::move(op));
       },
       "server returned empty ref"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    svc_->reset();
    capture_->clear();
    // More empty replies queued than the retry policy could use.
    svc_->plan({{"method", c.method}, {"count", 5}, {"response", nlohmann::json::object()}});
    auto err = run_awaitable(c.call(client()));
    ASSERT_TRUE(err.has_value());
    const Status expected(Status::Code::Internal, c.message);
    EXPECT_EQ(*err, VcsError(expected));
    // Pins the display form of the error: the code's text in single quotes and the message in
    // double quotes.
    EXPECT_EQ(fmt::format("{}", *err), fmt::format("code: 'Internal error', message: \"{}\"", c.message));
    // Five empty replies were queued, but only one call was made. The INTERNAL status comes from
    // checking the reply, not from the wire, so the retry policy never sees it.
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_TRUE(retry_warnings().empty());
    auto events = failure_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error, error_text(expected));
  }
}

// The conflicts come back in the reply's order ("z.txt" before "a.txt"), not sorted by path.
// `last_op_id` arrives as the JSON string "12" and reads back as 12.
TEST_F(ReadsTest, GetChangeReturnsTheChangeAndItsConflictsInOrder) {
  const nlohmann::json reply = {
      {"change", {{"id", change_id_json(7)}, {"last_op_id", "12"}, {"is_conflicted", true}}},
      {"files", {"a.txt", "b.txt"}},
      {"conflicts",
       {{{"path", "z.txt"}, {"adds", {oid_json(1), oid_json(2)}}, {"removes", {oid_json(3)}}},
        {{"path", "a.txt"}, {"adds", {oid_json(4)}}}}},
  };
  svc_->plan({{"method", "GetChange"}, {"response", reply}});
  auto r = run_awaitable(client().get_change(change_of(7)));
  ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
  EXPECT_EQ(r->change.last_op_id(), 12u);
  EXPECT_TRUE(r->change.is_conflicted());
  ASSERT_EQ(r->conflicts.size(), 2u);
  EXPECT_EQ(r->conflicts[0].path(), "z.txt");
  EXPECT_EQ(r->conflicts[0].adds_size(), 2);
  EXPECT_EQ(r->conflicts[0].removes_size(), 1);
  EXPECT_EQ(r->conflicts[1].path(), "a.txt");
  auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  // The request carries only the repository and the asked-for change id, with no other fields set.
  EXPECT_EQ(log[0]["request"], (nlohmann::json{{"repo_id", "repo-1"}, {"change_id", change_id_json(7)}}));
}

// The empty root resolves locally to default-constructed ids. It makes no call to the fake and
// logs nothing to the capture.
TEST_F(ReadsTest, ResolveRevOfTheEmptyRootMakesNoCall) {
  auto r = run_awaitable(client().resolve_rev(Rev::EmptyRoot{}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, ChangeId());
  EXPECT_EQ(r->second, CommitId());
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(capture_->events().empty());
}

// The commit is chosen in this order: the embedded `current_commit`'s oid, then
// `current_commit_oid`, else an INTERNAL failure. An oid message with no value is accepted and
// yields the default `CommitId`.
TEST_F(ReadsTest, ResolveRevOfAChange) {
  struct Case {
    const char* name;
    nlohmann::json change;
    std::optional<CommitId> commit;  // none: the INTERNAL failure
  };
  const Case cases[] = {
      {"the embedded commit's oid wins over current_commit_oid",
       {{"id", change_id_json(9)},
        {"current_commit_oid", oid_json(0xbb)},
        {"current_commit", {{"oid", oid_json(0xaa)}}}},
       commit_of(0xaa)},
      {"current_commit_oid when the embedded commit has no oid",
       {{"current_commit_oid", oid_json(0xbb)}, {"current_commit", {{"message", "m"}}}},
       commit_of(0xbb)},
      {"an empty oid message is the all-zero commit", {{"current_commit_oid", nlohmann::json::object()}}, CommitId()},
      {"neither", {{"id", change_id_json(5)}, {"current_commit", {{"message", "m"}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    capture_->clear();
    svc_->plan({{"method", "GetChange"}, {"response", {{"change", c.change}}}});
    // The cases reply with change id 9 or 5, or with none at all, while the request always asks
    // for change 5. The check below shows the result keeps the requested id.
    auto r = run_awaitable(client().resolve_rev(Rev::Change{change_of(5)}));
    ASSERT_EQ(calls().size(), 1u);
    if (c.commit) {
      ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
      // The id asked for, not the one in the reply.
      EXPECT_EQ(r->first, change_of(5));
      EXPECT_EQ(r->second, *c.commit);
      EXPECT_TRUE(failure_events().empty());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // A change with no usable commit fails after its one call. The failure is logged once, under
    // `resolve_rev` only, because the inner `get_change` itself succeeded.
    const Status expected(Status::Code::Internal, "change has no current commit (unexpected server state)");
    EXPECT_EQ(r.error(), VcsError(expected));
    EXPECT_EQ(failure_events(), (std::vector<FailureEvent>{{{"resolve_rev"}, error_text(expected)}}));
  }
}

// A bookmark name is sent as "refs/heads/" plus the name. The missing change is checked before the
// missing target: "neither" reports no active change, and only "change without a target" reports
// the missing target.
TEST_F(ReadsTest, ResolveRevOfABookmark) {
  struct Case {
    const char* name;
    nlohmann::json ref;
    const char* failure;  // null: success
  };
  const nlohmann::json both = {{"ref_name", "refs/heads/feature/x"},
                               {"change_id", change_id_json(0x11)},
                               {"target_oid", oid_json(0x22)},
                               {"update_seq", "4"}};
  const Case cases[] = {
      {"change and target", both, nullptr},
      {"neither", {{"ref_name", "refs/heads/feature/x"}},
       "bookmark 'feature/x' has no active change (unexpected server state)"},
      {"target without a change", {{"target_oid", oid_json(0x22)}},
       "bookmark 'feature/x' has no active change (unexpected server state)"},
      {"change without a target", {{"change_id", change_id_json(0x11)}},
       "bookmark 'feature/x' has no target commit (unexpected server state)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    capture_->clear();
    // Five replies are queued but only one call is expected. This shows the missing-field failures
    // are not retried, which the empty `retry_warnings()` check confirms.
    svc_->plan({{"method", "ResolveRef"}, {"count", 5}, {"response", {{"ref", c.ref}}}});
    auto r = run_awaitable(client().resolve_rev(Rev::Bookmark{"feature/x"}));
    auto log = calls();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["request"], (nlohmann::json{{"repo_id", "repo-1"}, {"ref_name", "refs/heads/feature/x"}}));
    if (!c.failure) {
      ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
      EXPECT_EQ(r->first, change_of(0x11));
      EXPECT_EQ(r->second, commit_of(0x22));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const Status expected(Status::Code::Internal, c.failure);
    EXPECT_EQ(r.error(), VcsError(expected));
    EXPECT_TRUE(retry_warnings().empty());
    EXPECT_EQ(failure_events(), (std::vector<FailureEvent>{{{"resolve_rev"}, error_text(expected)}}));
  }
}

// When the inner call fails, both operations log the same error. First comes the inner one, with
// span chain ["resolve_rev", inner_span]; then `resolve_rev` logs it again with chain
// ["resolve_rev"].
TEST_F(ReadsTest, NestedFailureIsLoggedByEachOperationInnermostFirst) {
  struct Case {
    const char* name;
    Rev rev;
    const char* method;
    const char* inner_span;
  };
  const Case cases[] = {
      {"change", Rev::Change{change_of(1)}, "GetChange", "get_change"},
      {"bookmark", Rev::Bookmark{"main"}, "ResolveRef", "resolve_ref"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    capture_->clear();
    svc_->plan({{"method", c.method}, {"code", 5}, {"message", "gone"}});
    auto r = run_awaitable(client().resolve_rev(c.rev));
    ASSERT_FALSE(r.has_value());
    const Status expected(Status::Code::NotFound, "gone");
    EXPECT_EQ(r.error(), VcsError(expected));
    EXPECT_EQ(failure_events(), (std::vector<FailureEvent>{{{"resolve_rev", c.inner_span}, error_text(expected)},
                                                           {{"resolve_rev"}, error_text(expected)}}));
  }
}

// UNAVAILABLE (code 14) is transient: the second call succeeds. That gives 2 calls with the same
// oid, 1 retry warning, and no failure event.
TEST_F(ReadsTest, GetCommitReturnsTheCommitAndRetriesTransientFailures) {
  svc_->plan({{"method", "GetCommit"}, {"code", 14}, {"message", "down"}});
  svc_->plan({{"method", "GetCommit"}, {"response", {{"commit", {{"oid", oid_json(0xc0)}, {"message", "msg"}}}}}});
  auto r = run_awaitable(client().get_commit(commit_of(0xc0)));
  ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
  EXPECT_EQ(r->message(), "msg");
  auto log = calls();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& call : log) EXPECT_EQ(call["request"]["oid"], oid_json(0xc0));
  EXPECT_EQ(retry_warnings().size(), 1u);
  EXPECT_TRUE(failure_events().empty());
}

// Each operation opens exactly one new debug span at the VCS target, named after the operation.
// Field order differs between operations and is compared exactly. Name-like fields (`ref_name`,
// `bookmark_name`) carry an `Empty` value at open time.
TEST_F(ReadsTest, EachOperationOpensItsDebugSpanWithItsFields) {
  using trace::DebugValue;
  using trace::DisplayValue;
  using trace::Empty;
  using trace::Field;
  using trace::Value;
  const Value repo{DisplayValue{"repo-1"}};
  struct Case {
    const char* name;
    std::function<void(VcsClient)> run;
    std::vector<Field> fields;
  };
  const Case cases[] = {
      {"get_change", [](VcsClient c) { (void)run_awaitable(c.get_change(change_of(2))); },
       {{"change_id", Value{DebugValue{"ChangeId([2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2])"}}},
        {"repo_id", repo}}},
      {"get_commit", [](VcsClient c) { (void)run_awaitable(c.get_commit(commit_of(2))); }, {{"repo_id", repo}}},
      {"resolve_ref", [](VcsClient c) { (void)run_awaitable(c.resolve_ref("refs/heads/x")); },
       {{"repo_id", repo}, {"ref_name", Value{Empty{}}}}},
      {"resolve_rev", [](VcsClient c) { (void)run_awaitable(c.resolve_rev(Rev::EmptyRoot{})); },
       {{"rev", Value{DebugValue{"EmptyRoot"}}}, {"repo_id", repo}}},
      {"get_blob", [](VcsClient c) { (void)run_awaitable(c.get_blob(commit_of(2), 3, 4)); },
       {{"offset", Value{std::uint64_t{3}}}, {"length", Value{std::uint64_t{4}}}, {"repo_id", repo}}},
      {"create_bookmark", [](VcsClient c) { (void)run_awaitable(c.create_bookmark("b", commit_of(2))); },
       {{"repo_id", repo}, {"bookmark_name", Value{Empty{}}}}},
      {"move_bookmark", [](VcsClient c) { (void)run_awaitable(c.move_bookmark("b", commit_of(2), 9)); },
       {{"expected_update_seq", Value{std::uint64_t{9}}}, {"repo_id", repo}, {"bookmark_name", Value{Empty{}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    // Every call fails at once; only the spans matter here.
    for (const char* m : {"GetChange", "GetCommit", "ResolveRef", "GetBlob", "CreateBookmark", "MoveBookmark"}) {
      svc_->plan({{"method", m}, {"code", 5}});
    }
    capture_->clear();
    c.run(client());
    auto spans = capture_->new_spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name, c.name);
    EXPECT_EQ(spans[0].target, kVcsTarget);
    EXPECT_EQ(spans[0].level, trace::Level::Debug);
    EXPECT_EQ(spans[0].fields, c.fields);
  }
}

// The quote in the bookmark name is escaped in the span's debug text. The `resolve_ref` span
// opened inside is a child of the `resolve_rev` span, which makes two new spans.
TEST_F(ReadsTest, ResolveRevSpanShowsTheRevisionsDebugText) {
  svc_->plan({{"method", "ResolveRef"}, {"code", 5}});
  (void)run_awaitable(client().resolve_rev(Rev::Bookmark{"ma\"in"}));
  auto spans = capture_->new_spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "resolve_rev");
  EXPECT_EQ(spans[0].fields[0], (trace::Field{"rev", trace::Value{trace::DebugValue{"Bookmark(\"ma\\\"in\")"}}}));
  EXPECT_EQ(spans[1].name, "resolve_ref");
  EXPECT_EQ(spans[1].parent_id, spans[0].id);
}

}  // namespace
}  // namespace vorn::sdk
