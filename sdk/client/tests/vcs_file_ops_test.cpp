// The file operations and snapshot of VcsClient against the fake service:
// the operations on the wire, the last-operation counter, retries and the
// diagnostic spans and failure events.
#include "sdk/client/vcs_client.hpp"

#include <gtest/gtest.h>

#include "sdk/client/tests/vcs_writes_support.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::sdk {
namespace {

namespace trace = platform::trace;
using nlohmann::json;
using test::base64;
using test::bytes_of;
using platform::rt::testing::run_awaitable;
using test::sample_change;

using ApplyResult = Result<vcs::ApplyOpsResponse, VcsError>;
using ApplyCall = std::function<VcsAwaitable<vcs::ApplyOpsResponse>(const VcsClient&, ChangeId)>;

// The change ID bytes that sample_change() should put on the wire. Each request check compares
// base64 of this string with the sent change_id.value.
const std::string kSampleChangeBytes = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10";

// This fixture adds one helper to the shared writes fixture, so each case can queue an ApplyOps
// answer that either carries a last_op_id or leaves it out.
class VcsFileOps : public test::VcsWritesTest {
 protected:
  // Answers the next ApplyOps with `last_op_id` (none: the field left out).
  void plan_apply(std::optional<int> last_op_id) {
    json reply = {{"applied_ops_count", 1}};
    // last_op_id goes out as a decimal string, the JSON form of a 64-bit protobuf integer. Leaving
    // the field out lets a test see what the client does with a reply that lacks it.
    if (last_op_id) reply["last_op_id"] = std::to_string(*last_op_id);
    svc_->plan({{"method", "ApplyOps"}, {"response", reply}});
  }
};

// Each case calls one write method and gives the single op it must put in the ApplyOps request. In
// these cases, create_file sends mode 100644 when no mode is given. Mode 0 and a non-recursive
// delete leave their fields out. Empty content still sends an empty inline_content.
TEST_F(VcsFileOps, EachOneOperationCallSendsItsOperation) {
  // One empty buffer, captured by value in the two empty-content cases.
  const std::vector<std::uint8_t> empty;
  struct Case {
    const char* name;
    ApplyCall call;
    json op;
  };
  const Case cases[] = {
      {"create_file without a mode is a regular file",
       [](const VcsClient& c, ChangeId id) { return c.create_file(id, "a/b.txt", bytes_of("hi"), std::nullopt); },
       {{"create_file",
         {{"path", "a/b.txt"}, {"content", "inline_content"}, {"inline_content", base64("hi")}, {"mode", 100644}}}}},
      {"create_file with an executable mode",
       [](const VcsClient& c, ChangeId id) { return c.create_file(id, "run.sh", bytes_of("#!"), 100755); },
       {{"create_file",
         {{"path", "run.sh"}, {"content", "inline_content"}, {"inline_content", base64("#!")}, {"mode", 100755}}}}},
      {"create_file with mode 0 sends no mode",
       [](const VcsClient& c, ChangeId id) { return c.create_file(id, "z", bytes_of("z"), 0); },
       {{"create_file", {{"path", "z"}, {"content", "inline_content"}, {"inline_content", base64("z")}}}}},
      {"create_file with empty content still sends the content",
       [empty](const VcsClient& c, ChangeId id) { return c.create_file(id, "e", empty, std::nullopt); },
       {{"create_file", {{"path", "e"}, {"content", "inline_content"}, {"inline_content", ""}, {"mode", 100644}}}}},
      {"modify_file with empty content still sends the content",
       [empty](const VcsClient& c, ChangeId id) { return c.modify_file(id, "e", empty); },
       {{"modify_file", {{"path", "e"}, {"content", "inline_content"}, {"inline_content", ""}}}}},
      {"modify_file",
       [](const VcsClient& c, ChangeId id) { return c.modify_file(id, "m", bytes_of("new")); },
       {{"modify_file", {{"path", "m"}, {"content", "inline_content"}, {"inline_content", base64("new")}}}}},
      {"delete_path, not recursive, sends no flag",
       [](const VcsClient& c, ChangeId id) { return c.delete_path(id, "d", false); },
       {{"delete_path", {{"path", "d"}}}}},
      {"delete_path, recursive",
       [](const VcsClient& c, ChangeId id) { return c.delete_path(id, "d", true); },
       {{"delete_path", {{"path", "d"}, {"recursive", true}}}}},
      {"move_path",
       [](const VcsClient& c, ChangeId id) { return c.move_path(id, "from", "to/there"); },
       {{"move_path", {{"from_path", "from"}, {"to_path", "to/there"}}}}},
      {"set_symlink",
       [](const VcsClient& c, ChangeId id) { return c.set_symlink(id, "l", "../t"); },
       {{"set_symlink", {{"path", "l"}, {"target", "../t"}}}}},
      {"set_mode",
       [](const VcsClient& c, ChangeId id) { return c.set_mode(id, "x", 100755); },
       {{"set_mode", {{"path", "x"}, {"mode", 100755}}}}},
  };
  // Each case uses a reset fake and a fresh client. So the counter starts at 0, and
  // requests("ApplyOps") holds only this case's one request, which the size check below needs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    plan_apply(3);
    VcsClient vcs = client();
    auto r = run_awaitable(c.call(vcs, sample_change()));
    ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
    // The reply's last_op_id of 3 must reach the returned response.
    EXPECT_EQ(r->last_op_id(), 3u);
    auto sent = requests("ApplyOps");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["repo_id"], "repo-1");
    EXPECT_EQ(sent[0]["change_id"]["value"], base64(kSampleChangeBytes));
    // A fresh client's counter is 0, and it goes out as the string "0".
    EXPECT_EQ(sent[0]["expected_last_op_id"], "0");
    // The one-op calls must leave this field unset.
    EXPECT_FALSE(sent[0].contains("extra_text"));
    ASSERT_EQ(sent[0]["ops"].size(), 1u);
    json op = sent[0]["ops"][0];
    op.erase("op");  // the chosen oneof member's name, as the fake's decoder adds it
    // The rest of the op must match exactly, so an extra field fails the case, such as a mode on a
    // non-recursive delete.
    EXPECT_EQ(op, c.op) << op.dump();
  }
}

// (method, expected_last_op_id) of every logged write, in order.
std::vector<std::pair<std::string, std::string>> sent_op_ids(const json& log) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : log) {
    // A request without expected_last_op_id shows as "<absent>", so a write that dropped the field
    // differs from one that sent "0".
    out.emplace_back(entry["method"].get<std::string>(),
                     entry["request"].value("expected_last_op_id", std::string("<absent>")));
  }
  return out;
}

// Trace of the steps. create_file sends "0" and takes 7 from its reply. The snapshot sends "7" and
// leaves the counter at 7. modify_file sends "7", and its reply has no last_op_id, so the counter
// becomes 0. The second snapshot sends "0". delete_path sends "0" and takes 2. Steps alternate
// between vcs and copy, and only vcs is checked, so the checks also show that the copy writes into
// the same counter.
TEST_F(VcsFileOps, CounterTakesEachApplyOpsReplyAndSnapshotOnlyReadsIt) {
  const json snapshot_reply = {{"commit_oid", {{"value", base64(std::string(20, 'c'))}}},
                               {"evolog_id", "5"},
                               {"compacted_through_op_id", "99"}};
  // The five plans answer the five steps in call order.
  plan_apply(7);
  svc_->plan({{"method", "SnapshotChange"}, {"response", snapshot_reply}});
  plan_apply(std::nullopt);  // a reply without last_op_id resets the counter to 0
  svc_->plan({{"method", "SnapshotChange"}, {"response", snapshot_reply}});
  plan_apply(2);

  VcsClient vcs = client();
  const VcsClient copy = vcs;  // copies share the counter
  const ChangeId id = sample_change();
  struct Step {
    const char* name;
    std::function<bool()> run;
    std::uint64_t counter_after;
  };
  // Records a failed step and returns whether it succeeded, so each step's lambda can report
  // through its bool.
  auto ok = [](const auto& r) {
    EXPECT_TRUE(r.has_value());
    return r.has_value();
  };
  const Step steps[] = {
      {"create_file", [&] { return ok(run_awaitable(vcs.create_file(id, "f", bytes_of("1"), std::nullopt))); }, 7},
      {"snapshot", [&] { return ok(run_awaitable(copy.snapshot(id, std::nullopt))); }, 7},
      {"modify_file", [&] { return ok(run_awaitable(copy.modify_file(id, "f", bytes_of("2")))); }, 0},
      {"snapshot again", [&] { return ok(run_awaitable(vcs.snapshot(id, "m"))); }, 0},
      {"delete_path", [&] { return ok(run_awaitable(vcs.delete_path(id, "f", false))); }, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_TRUE(step.run());
    // Always reads the original client's counter, also after a step run on the copy.
    EXPECT_EQ(vcs.last_op_id().load(), step.counter_after);
  }
  // Each request's expected_last_op_id equals the counter as it stood after the step before it.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ApplyOps", "0"}, {"SnapshotChange", "7"}, {"ApplyOps", "7"}, {"SnapshotChange", "0"}, {"ApplyOps", "0"}};
  // The raw log is used because it holds both ApplyOps and SnapshotChange calls in order.
  EXPECT_EQ(sent_op_ids(svc_->log()), expected);
}

// Each case sets the counter to 5 and calls set_mode. Every attempt, retries included, must send
// "5". A success takes the reply's 6, and a final failure leaves 5. gRPC codes 14 and 13 are
// retried with one warning each. Codes 10 and 9 end the call at once, surfacing as Aborted and
// FailedPrecondition.
TEST_F(VcsFileOps, RetriedAttemptsResendTheTokenAndFailuresLeaveTheCounter) {
  struct Case {
    const char* name;
    std::vector<json> plans;
    std::size_t calls;
    std::uint64_t counter_after;
    std::optional<Status> error;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"transient failure, then success",
       {{{"method", "ApplyOps"}, {"code", 14}, {"message", "down"}},
        {{"method", "ApplyOps"}, {"response", {{"last_op_id", "6"}}}}},
       2, 6, std::nullopt, 1},
      {"final failure",
       {{{"method", "ApplyOps"}, {"code", 10}, {"message", "stale"}}},
       1, 5, Status(Status::Code::Aborted, "stale"), 0},
      {"transient failure, then a final one",
       {{{"method", "ApplyOps"}, {"code", 13}, {"message", "hiccup"}},
        {{"method", "ApplyOps"}, {"code", 9}, {"message", "no"}}},
       2, 5, Status(Status::Code::FailedPrecondition, "no"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    // Clearing the capture lets retry_warnings() count only this case's warnings.
    capture_->clear();
    for (const auto& p : c.plans) svc_->plan(p);
    VcsClient vcs = client();
    // Starting at 5 rather than 0 tells a counter left alone apart from one reset to 0.
    vcs.last_op_id().store(5);
    auto r = run_awaitable(vcs.set_mode(sample_change(), "x", 100755));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), VcsError(*c.error));
    } else {
      EXPECT_TRUE(r.has_value());
    }
    auto sent = requests("ApplyOps");
    ASSERT_EQ(sent.size(), c.calls);
    // A retry resends the token it started with; the counter is not touched between attempts.
    for (const auto& req : sent) EXPECT_EQ(req["expected_last_op_id"], "5");
    EXPECT_EQ(vcs.last_op_id().load(), c.counter_after);
    EXPECT_EQ(retry_warnings().size(), c.warnings);
  }
}

// A nullopt message leaves the field out, and an empty string is sent as "". The reply comes back
// as given, even without a commit_oid.
TEST_F(VcsFileOps, SnapshotSendsTheMessageOnlyWhenGivenAndReturnsTheReplyUnchecked) {
  struct Case {
    const char* name;
    std::optional<std::string_view> message;
    std::optional<std::string> sent;
  };
  const Case cases[] = {{"no message", std::nullopt, std::nullopt}, {"empty message", "", ""}, {"message", "m", "m"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    // The reply carries only evolog_id; the client must accept it although commit_oid is missing.
    svc_->plan({{"method", "SnapshotChange"}, {"response", {{"evolog_id", "3"}}}});
    auto r = run_awaitable(client().snapshot(sample_change(), c.message));
    ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
    EXPECT_FALSE(r->has_commit_oid());
    EXPECT_EQ(r->evolog_id(), 3u);
    auto sent = requests("SnapshotChange");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["expected_last_op_id"], "0");
    EXPECT_EQ(sent[0]["change_id"]["value"], base64(kSampleChangeBytes));
    if (c.sent) {
      EXPECT_EQ(sent[0]["message"], *c.sent);
    } else {
      EXPECT_FALSE(sent[0].contains("message")) << sent[0].dump();
    }
    // Request fields the snapshot must leave unset.
    for (const char* unused : {"text_5", "text_6", "text_7", "time_8", "text_9", "text_10", "time_11"}) {
      EXPECT_FALSE(sent[0].contains(unused)) << unused;
    }
  }
}

// Builders for span field values, so expected fields can be written inline.
trace::Value debug_value(std::string text) { return trace::Value(trace::DebugValue{std::move(text)}); }
trace::Value display_value(std::string text) { return trace::Value(trace::DisplayValue{std::move(text)}); }
// The value the path and target fields carry in these spans.
const trace::Value kEmpty = trace::Value(trace::Empty{});

// Each write opens a Debug span, named after its method, under target "vorn_dev::client::vcs". It
// has one child span, "apply_ops", with op_count 1. Snapshot opens a single span, and its message
// is debug-formatted with the quotes escaped.
TEST_F(VcsFileOps, EachOperationOpensItsSpanWithTheDeclaredFields) {
  const ChangeId id = sample_change();
  const trace::Field change_field{"change_id", debug_value(platform::debug::debug_text(id))};
  const trace::Field repo_field{"repo_id", display_value("repo-1")};
  struct Case {
    const char* name;
    ApplyCall call;
    std::vector<trace::Field> fields;
  };
  const Case cases[] = {
      {"create_file",
       [](const VcsClient& c, ChangeId i) { return c.create_file(i, "p", bytes_of("x"), 100755); },
       {change_field, {"mode", debug_value("Some(100755)")}, repo_field, {"path", kEmpty}}},
      {"create_file",
       [](const VcsClient& c, ChangeId i) { return c.create_file(i, "p", bytes_of("x"), std::nullopt); },
       {change_field, {"mode", debug_value("None")}, repo_field, {"path", kEmpty}}},
      {"modify_file",
       [](const VcsClient& c, ChangeId i) { return c.modify_file(i, "p", bytes_of("x")); },
       {change_field, repo_field, {"path", kEmpty}}},
      {"delete_path",
       [](const VcsClient& c, ChangeId i) { return c.delete_path(i, "p", false); },
       {change_field, {"recursive", trace::Value(false)}, repo_field, {"path", kEmpty}}},
      {"move_path",
       [](const VcsClient& c, ChangeId i) { return c.move_path(i, "a", "b"); },
       {change_field, repo_field, {"from_path", kEmpty}, {"to_path", kEmpty}}},
      {"set_symlink",
       [](const VcsClient& c, ChangeId i) { return c.set_symlink(i, "p", "t"); },
       {change_field, repo_field, {"path", kEmpty}, {"target", kEmpty}}},
      {"set_mode",
       [](const VcsClient& c, ChangeId i) { return c.set_mode(i, "p", 100644); },
       {change_field, repo_field, {"path", kEmpty}, {"mode", kEmpty}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    plan_apply(1);
    // Clearing after planning leaves new_spans() with only this call's spans.
    capture_->clear();
    auto r = run_awaitable(c.call(client(), id));
    ASSERT_TRUE(r.has_value());
    auto spans = capture_->new_spans();
    // Exactly two spans: the method's span and its apply_ops child.
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].name, c.name);
    EXPECT_EQ(spans[0].target, "vorn_dev::client::vcs");
    EXPECT_EQ(spans[0].level, trace::Level::Debug);
    // The fields are compared as vectors, so their order matters as well as their values.
    EXPECT_EQ(spans[0].fields, c.fields);
    EXPECT_EQ(spans[1].name, "apply_ops");
    // parent_id ties apply_ops to the method's span.
    EXPECT_EQ(spans[1].parent_id, spans[0].id);
    const std::vector<trace::Field> apply_fields = {
        change_field, repo_field, {"op_count", trace::Value(std::uint64_t{1})}};
    EXPECT_EQ(spans[1].fields, apply_fields);
  }

  capture_->clear();
  // An empty reply object is enough for the snapshot to succeed.
  svc_->plan({{"method", "SnapshotChange"}, {"response", json::object()}});
  auto r = run_awaitable(client().snapshot(id, "say \"hi\""));
  ASSERT_TRUE(r.has_value());
  auto spans = capture_->new_spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "snapshot");
  const std::vector<trace::Field> snapshot_fields = {
      change_field, {"message", debug_value(R"(Some("say \"hi\""))")}, repo_field};
  EXPECT_EQ(spans[0].fields, snapshot_fields);
}

// A NotFound failure (gRPC code 5) formats as the code's description plus the quoted message. Both
// apply_ops and create_file record it, in that order. Each event under the vcs target is at Debug
// level and has one field holding the error's debug text. A failed snapshot records only its own
// span.
TEST_F(VcsFileOps, AFailureIsLoggedOnceByEachLayer) {
  const Status gone(Status::Code::NotFound, "gone");
  const std::string error_text = platform::debug::debug_text(VcsError(gone));

  svc_->plan({{"method", "ApplyOps"}, {"code", 5}, {"message", "gone"}});
  auto r = run_awaitable(client().create_file(sample_change(), "p", bytes_of("x"), std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(fmt::format("{}", r.error()), R"(code: 'Some requested entity was not found', message: "gone")");
  EXPECT_EQ(failure_spans(), (std::vector<std::string>{"apply_ops", "create_file"}));
  // The loop checks the shape of every event under the target, not how many there are.
  for (const auto& e : capture_->events_for("vorn_dev::client::vcs")) {
    EXPECT_EQ(e.level, trace::Level::Debug);
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].value, debug_value(error_text));
  }

  // Clearing the capture makes failure_spans() report only the snapshot's failure.
  capture_->clear();
  svc_->plan({{"method", "SnapshotChange"}, {"code", 5}, {"message", "gone"}});
  auto s = run_awaitable(client().snapshot(sample_change(), std::nullopt));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), VcsError(gone));
  EXPECT_EQ(failure_spans(), (std::vector<std::string>{"snapshot"}));
}

}  // namespace
}  // namespace vorn::sdk
