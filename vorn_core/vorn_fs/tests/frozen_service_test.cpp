// Writes queued on a service that stops answering (its process stopped,
// its connections open): the write ahead finds it silent within its own
// limit, and the writes queued behind it (here on the directory's lock, then
// on the repository's write slot) give up soon after, without waiting out
// limits of their own; once the service goes on, the next write lands.
#include "vorn_core/vorn_fs/vorn_fs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/trace/context.hpp"
#include "vorn_core/vorn_fs/tests/own_service_support.hpp"

namespace vorn::core::testing {
namespace {

using namespace std::chrono_literals;
using platform::debug::display_text;

constexpr std::chrono::milliseconds kLimit = 2s;

class FrozenServiceTest : public OwnServiceFsFixture {
 protected:
  // A service of this test's own (the shared one must not be stopped), and
  // clients with short time limits: a call to a silent service gives up
  // after one attempt of kLimit; a slow machine still queues its writes
  // well within it, and within the call's bound (the budget plus kLimit),
  // which a silence is not retried in.
  void SetUp() override {
    sdk::RetryConfig quick;
    quick.initial_interval = 1ms;
    quick.max_interval = 5ms;
    quick.max_elapsed_time = 10s;
    sdk::CallLimits limits;
    limits.unary_attempt = kLimit;
    limits.stream_idle = kLimit;
    serve_own({{"a.txt", "a\n"}}, quick, limits);
  }
};

TEST_F(FrozenServiceTest, WritesQueuedOnASilentServiceSettleWithinALimitThenTheNextWriteLands) {
  // The first write makes the change; the service answers it.
  ASSERT_TRUE(run_awaitable(fs_->write_file("/acme/site/a.txt", bytes_of("a1\n"))).has_value());

  svc_->freeze();
  constexpr int kWrites = 20;
  const auto began = std::chrono::steady_clock::now();
  std::vector<platform::rt::JoinHandle<Result<void, FsError>>> tasks;
  // Each a call of its own, begun now, as the binding runs them: its wait
  // behind the others counts from here.
  for (int i = 0; i < kWrites; ++i) {
    tasks.push_back(runtime_->spawn(fs_->write_file("/acme/site/f" + std::to_string(i) + ".txt", bytes_of("x\n")),
                                    platform::trace::new_call_context()));
  }
  for (auto& task : tasks) {
    auto joined = run_awaitable(std::move(task).join());
    ASSERT_TRUE(joined.has_value());
    ASSERT_FALSE(joined->has_value());
    const std::string text = display_text(joined->error());
    // Every failure names the service and the operation it did not answer.
    EXPECT_NE(text.find("no answer from the VCS service to ApplyOps"), std::string::npos) << text;
  }
  // Not one limit each in turn: that takes kWrites limits on any machine,
  // while settling together takes one limit and leaves the other 19 to a
  // loaded machine.
  const auto settled = std::chrono::steady_clock::now() - began;
  EXPECT_LT(settled, kWrites * kLimit) << std::chrono::duration_cast<std::chrono::milliseconds>(settled).count()
                                       << "ms";

  // The first write after the service goes on reaches it.
  svc_->thaw();
  auto after = run_awaitable(fs_->write_file("/acme/site/b.txt", bytes_of("after\n")));
  ASSERT_TRUE(after.has_value()) << display_text(after.error());
  auto read = run_awaitable(fs_->read("/acme/site/b.txt"));
  ASSERT_TRUE(read.has_value()) << display_text(read.error());
  EXPECT_EQ(std::string(read->begin(), read->end()), "after\n");
}

}  // namespace
}  // namespace vorn::core::testing
