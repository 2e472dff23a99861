// Calls to a service that stops answering: every call settles, with a
// status that says what happened, however long the service stays silent.
// The fake holds its answer (a plan's delay, or a stream that stalls after
// its first chunk) far longer than the short limits these clients use; a
// call expected to be answered in time has a limit of seconds, at least 20
// times the delay planted before its answer.
#include "sdk/client/vcs_client.hpp"

#include <gtest/gtest.h>

#include "platform/debug/display.hpp"
#include "sdk/client/tests/vcs_test_support.hpp"
#include "sdk/client/tests/vcs_writes_support.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "sdk/client/vcs_write_types.hpp"

namespace vorn::sdk {
namespace {

using platform::rt::testing::run_awaitable;
using namespace std::chrono_literals;

class TimeLimitsTest : public test::FakeVcsServiceTest {
 protected:
  VcsClient limited_client(std::uint64_t upload_floor = CallLimits{}.upload_floor,
                           std::chrono::nanoseconds limit = 150ms) {
    RetryConfig quick;
    quick.initial_interval = 1ms;
    quick.max_interval = 5ms;
    quick.max_elapsed_time = 300ms;
    CallLimits limits;
    limits.unary_attempt = limit;
    limits.stream_idle = limit;
    limits.upload_floor = upload_floor;
    return make_client("r1", quick, "k", limits);
  }

  std::size_t calls_of(std::string_view method) {
    std::size_t n = 0;
    for (const auto& entry : svc_->log()) n += entry["method"] == method ? 1 : 0;
    return n;
  }
};

TEST_F(TimeLimitsTest, UnaryCallToASilentServiceEndsWithDeadlineExceededAtItsLimit) {
  svc_->plan({{"method", "GetCommit"}, {"count", 1000}, {"delay_ms", 60000}});
  VcsClient vcs = limited_client();
  auto r = run_awaitable(vcs.get_commit(CommitId()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status().code, Status::Code::DeadlineExceeded);
  EXPECT_EQ(r.error().status().message, "no answer from the VCS service to GetCommit within 150ms");
  // A service silent for a whole limit is not asked again within the call,
  // so the call settles within one limit.
  EXPECT_EQ(calls_of("GetCommit"), 1u);
}

TEST_F(TimeLimitsTest, StalledBlobStreamEndsWithDeadlineExceeded) {
  svc_->plan({{"method", "GetBlob"},
              {"count", 1000},
              {"chunks", {{{"data", test::base64("part")}}}},
              {"hold_ms", 60000}});
  VcsClient vcs = limited_client();
  auto r = run_awaitable(vcs.get_blob(CommitId(), 0, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status().code, Status::Code::DeadlineExceeded);
  EXPECT_EQ(r.error().status().message, "the VCS service's GetBlob stream sent nothing for 150ms");
  EXPECT_EQ(calls_of("GetBlob"), 1u);
}

TEST_F(TimeLimitsTest, SlowButSteadyAnswersWithinTheLimitSucceed) {
  svc_->fixture({{"repo", "r1"}, {"files", {{"a.txt", "a\n"}}}});
  svc_->plan({{"method", "ResolveRef"}, {"delay_ms", 50}});
  VcsClient vcs = limited_client(CallLimits{}.upload_floor, 5s);
  auto r = run_awaitable(vcs.resolve_ref("refs/heads/main"));
  ASSERT_TRUE(r.has_value()) << platform::debug::display_text(r.error());
  EXPECT_EQ(calls_of("ResolveRef"), 1u);
}

// A unary call shows no progress while its request is sent, so an attempt's
// limit grows with what it uploads: at 64 KiB/s, 2 MiB adds 32s, far above
// the answer's 500 ms delay, itself above the bare limit. The small upload's
// answer is held far past its limit.
TEST_F(TimeLimitsTest, AnAttemptsLimitGrowsWithItsUpload) {
  struct Case {
    const char* name;
    std::size_t bytes;
    int delay_ms;
    bool answered;
  };
  const Case cases[] = {
      {"a small upload has the bare limit", 16, 60000, false},
      {"a large one has the time its bytes take besides", 2 * 1024 * 1024, 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    svc_->plan(
        {{"method", "ApplyOps"}, {"count", 1000}, {"delay_ms", c.delay_ms}, {"response", {{"applied_ops_count", 1}}}});
    VcsClient vcs = limited_client(64 * 1024);
    const std::vector<std::uint8_t> content(c.bytes, 'x');
    auto r = run_awaitable(vcs.create_file(test::sample_change(), "big.bin", content, std::nullopt));
    if (c.answered) {
      ASSERT_TRUE(r.has_value()) << platform::debug::display_text(r.error());
      EXPECT_EQ(calls_of("ApplyOps"), 1u);
    } else {
      ASSERT_FALSE(r.has_value());
      // Sent once; the service may yet apply it.
      EXPECT_EQ(r.error().status().message,
                "no answer from the VCS service to ApplyOps within 150ms; " + std::string(kUnconfirmed));
      EXPECT_EQ(calls_of("ApplyOps"), 1u);
    }
  }
}

}  // namespace
}  // namespace vorn::sdk
