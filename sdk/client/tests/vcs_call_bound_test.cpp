// The bound on one call of the module: one retry budget plus one attempt's
// limit plus the time its bytes take at the upload floor, counted from the
// call's start (platform::trace::CallClock) across every step. A step
// begun with the bound spent sends nothing; retries and streams stop at
// its end. The tests run steps inside a call that began a while ago, as if
// earlier steps had spent that time, with a budget long enough that a step
// counting only its own would run far past the test's wait.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/debug/display.hpp"
#include "platform/trace/context.hpp"
#include "sdk/client/tests/vcs_test_support.hpp"
#include "sdk/client/tests/vcs_writes_support.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "sdk/client/vcs_write_types.hpp"

namespace vorn::sdk {
namespace {

using platform::debug::display_text;
using platform::rt::testing::run_awaitable;
using namespace std::chrono_literals;
namespace trace = platform::trace;

constexpr auto kBudget = 60s;
constexpr auto kLimit = 1s;

class CallBoundTest : public test::FakeVcsServiceTest {
 protected:
  // Retries for a minute, with an attempt limit of a second.
  VcsClient bounded_client() {
    RetryConfig retry;
    retry.initial_interval = 5ms;
    retry.max_interval = 20ms;
    retry.max_elapsed_time = kBudget;
    CallLimits limits;
    limits.unary_attempt = kLimit;
    limits.stream_idle = 10s;
    return make_client("r1", retry, "k", limits);
  }

  // Runs `task` as a step of a call that began `ago` ago (with
  // `left` of its bound left: ago = budget + limit - left).
  template <class T>
  T run_in_call(boost::asio::awaitable<T> task, std::chrono::nanoseconds left) {
    const auto began = std::chrono::steady_clock::now() - (kBudget + kLimit - left);
    trace::ScopedContext in_call(
        trace::ContextRef(new trace::TaskContext({}, std::make_shared<trace::CallClock>(began))));
    return run_awaitable(std::move(task));
  }

  std::size_t calls_of(std::string_view method) {
    std::size_t n = 0;
    for (const auto& entry : svc_->log()) n += entry["method"] == method ? 1 : 0;
    return n;
  }
};

TEST(CallDeadline, CountsTheBudgetTheLimitAndTheGrantedBytesFromTheCallsStart) {
  CallLimits limits;
  limits.unary_attempt = 20s;
  limits.upload_floor = 1000;
  EXPECT_EQ(call_deadline(30s, limits), std::nullopt) << "outside a call";
  {
    // A load outside any call (a sweeper's upload) is a call of its own.
    const auto before = std::chrono::steady_clock::now();
    trace::ScopedContext load(trace::fork_call_context());
    const auto own = call_deadline(30s, limits);
    ASSERT_TRUE(own.has_value());
    EXPECT_GE(*own, before + 50s);
  }
  const auto began = std::chrono::steady_clock::now() - 5s;
  auto clock = std::make_shared<trace::CallClock>(began);
  trace::ScopedContext in_call(trace::ContextRef(new trace::TaskContext({}, clock)));
  EXPECT_EQ(call_deadline(std::nullopt, limits), std::nullopt) << "an unbounded budget";
  EXPECT_EQ(call_deadline(30s, limits), began + 50s);
  // Each step's bytes add to the one bound; a fork for a load shares it.
  grant_call_bytes(2500, limits);
  {
    trace::ScopedContext load(trace::fork_call_context());
    grant_call_bytes(500, limits);
    EXPECT_EQ(call_deadline(30s, limits), began + 53s);
  }
  EXPECT_EQ(call_deadline(30s, limits), began + 53s);
  // A task spawned from the call (a prefetch) is not bound by it.
  trace::ScopedContext spawned(trace::fork_context());
  EXPECT_EQ(call_deadline(30s, limits), std::nullopt);
}

TEST(CallDeadline, NoRetryPauseEndsPastTheCallsEnd) {
  auto now = std::chrono::steady_clock::now();
  RetryEnv env = RetryEnv::system();
  env.now = [&now] { return now; };
  env.random64 = [] { return std::uint64_t{0}; };
  RetryConfig config;
  config.randomization_factor = 0;
  RetryState state(config, env, now + 350ms);
  EXPECT_EQ(state.next_delay(), std::optional<std::chrono::nanoseconds>(100ms));
  now += 100ms;
  EXPECT_EQ(state.next_delay(), std::optional<std::chrono::nanoseconds>(200ms));
  now += 200ms;
  EXPECT_EQ(state.next_delay(), std::nullopt) << "400ms would end past the call's end, well within the budget";
}

TEST(CallDeadline, RetriedStatusesLeaveOutWhatAskingAgainCannotMend) {
  Status unreadable(Status::Code::Internal, "failed to decode Protobuf message: invalid varint");
  unreadable.unreadable_reply = true;
  struct Case {
    const char* name;
    Status status;
    bool retried;
  };
  const Case cases[] = {
      {"the service's INTERNAL", Status(Status::Code::Internal, "failed to decode Protobuf message: x"), true},
      {"a reply this client could not read", unreadable, false},
      {"unavailable", Status(Status::Code::Unavailable, "down"), true},
      {"a request the call's bound left unsent",
       Status(Status::Code::DeadlineExceeded, std::string(kCallSpent) + " GetCommit was sent"), false},
      {"a stream slower than the floor",
       Status(Status::Code::DeadlineExceeded,
              "the VCS service's GetBlob stream did not end within the call's limit of 1s"),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_retried_grpc_status(c.status), c.retried) << c.name;
  }
  EXPECT_EQ(unreadable, Status(Status::Code::Internal, "failed to decode Protobuf message: invalid varint"))
      << "the mark is no part of the status's equality";
}

// With the bound spent, a read and a write send nothing: the write had no
// effect, so it is rejected, never left unconfirmed.
TEST_F(CallBoundTest, AStepBegunWithTheBoundSpentSendsNothing) {
  VcsClient vcs = bounded_client();
  auto read = run_in_call(vcs.get_commit(CommitId()), -1ms);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().status().message, "the call's time limit was spent before GetCommit was sent");
  auto blob = run_in_call(vcs.get_blob(CommitId(), 0, 0), -1ms);
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().status().message, "the call's time limit was spent before GetBlob was sent");
  const std::vector<std::uint8_t> content{'x'};
  auto write = run_in_call(vcs.create_file(test::sample_change(), "f.txt", content, std::nullopt), -1ms);
  ASSERT_FALSE(write.has_value());
  const std::string text = display_text(write.error());
  EXPECT_EQ(text.find(kUnconfirmed), std::string::npos) << text;
  EXPECT_TRUE(svc_->log().empty());
}

// A service that keeps answering a retryable status: the step stops at the
// call's end with the service's last status, not at its own budget.
TEST_F(CallBoundTest, RetriesEndAtTheCallsEnd) {
  svc_->plan({{"method", "GetCommit"}, {"count", 100000}, {"code", 14}, {"message", "busy"}});
  auto r = run_in_call(bounded_client().get_commit(CommitId()), 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status().code, Status::Code::Unavailable);
  EXPECT_EQ(r.error().status().message, "busy");
}

// Each page of a listing is a step of the same call.
TEST_F(CallBoundTest, AListingsPagesEndAtTheCallsEnd) {
  svc_->plan({{"method", "ListTree"}, {"count", 100000}, {"code", 8}, {"message", "slow down"}});
  auto stream = bounded_client().list_tree(CommitId());
  auto item = run_in_call(stream.next(), 300ms);
  ASSERT_TRUE(item.has_value());
  ASSERT_FALSE(item->has_value());
  EXPECT_EQ(item->error().message, "slow down");
}

// A blob trickling a byte every 100 ms: far slower than the floor, it ends
// at the call's end as a stream that did not finish, while no single wait
// for a message comes near the stream's idle limit.
TEST_F(CallBoundTest, ATricklingBlobEndsAtTheCallsEnd) {
  svc_->plan({{"method", "GetBlob"}, {"count", 100000},
              {"trickle", {{"interval_ms", 100}, {"data", test::base64(std::string(200, 'a'))}}}});
  auto r = run_in_call(bounded_client().get_blob(CommitId(), 0, 0, 200), 500ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status().code, Status::Code::DeadlineExceeded);
  EXPECT_NE(r.error().status().message.find("the VCS service's GetBlob stream did not end within the call's limit"),
            std::string::npos)
      << r.error().status().message;
  EXPECT_EQ(calls_of("GetBlob"), 1u);
}

}  // namespace
}  // namespace vorn::sdk
