// Whatever the service answers, one call settles within one bound counted
// from its start across all its steps: a service that keeps answering a
// retryable status, that cuts every write after applying it, or that
// trickles a blob. Each call runs as if it began long ago, with little of
// its bound left, under a retry budget of a minute: a step that counted
// only its own budget would run far past the wait these tests allow. A
// write's outcome is one of three: resolved and stored; rejected with no
// effect; or not confirmed, only when something was sent.
#include "vorn_core/vorn_fs/vorn_fs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/trace/context.hpp"
#include "sdk/client/retry.hpp"
#include "sdk/client/tests/fake_service.hpp"
#include "sdk/client/vcs_write_types.hpp"
#include "vorn_core/vorn_fs/tests/own_service_support.hpp"

namespace vorn::core::testing {
namespace {

using namespace std::chrono_literals;
using platform::debug::display_text;
namespace trace = platform::trace;

constexpr auto kBudget = 60s;
// Long enough for a first connection on a loaded machine under a sanitizer;
// each call's bound (kLeft) cuts every attempt shorter.
constexpr auto kLimit = 5s;
// What is left of each call's bound when it starts.
constexpr auto kLeft = 1500ms;
// Settled well within this, on a loaded machine too; a step with a budget
// of its own would take a minute.
constexpr auto kSettled = 20s;

class CallBoundFsTest : public OwnServiceFsFixture {
 protected:
  void SetUp() override {
    sdk::RetryConfig retry;
    retry.initial_interval = 5ms;
    retry.max_interval = 20ms;
    retry.max_elapsed_time = kBudget;
    sdk::CallLimits limits;
    limits.unary_attempt = kLimit;
    limits.stream_idle = 10s;
    serve_own({{"a.txt", "a\n"}, {"big.txt", std::string(200, 'b')}}, retry, limits);
  }

  // Runs `task` as a call with kLeft of its bound left; how long it took.
  template <class T>
  std::pair<T, std::chrono::nanoseconds> in_call(boost::asio::awaitable<T> task) {
    const auto now = std::chrono::steady_clock::now();
    trace::ScopedContext call(trace::ContextRef(
        new trace::TaskContext({}, std::make_shared<trace::CallClock>(now - (kBudget + kLimit - kLeft)))));
    T out = run_awaitable(std::move(task), kBudget * 3);
    return {std::move(out), std::chrono::steady_clock::now() - now};
  }

  // The content of `path` at the service, read by a file system of its own
  // (with the default limits); none when it is not there.
  std::optional<std::string> at_service(const std::string& path) {
    auto fresh = create(config());
    EXPECT_TRUE(fresh.has_value());
    if (!fresh) return std::nullopt;
    auto r = run_awaitable((*fresh)->read(path));
    if (!r) return std::nullopt;
    return std::string(r->begin(), r->end());
  }

  // Warms the instance: the tree and the change are known before faults.
  void warm() {
    auto r = run_awaitable(fs_->read("/acme/site/a.txt"));
    ASSERT_TRUE(r.has_value()) << display_text(r.error());
  }
};

TEST_F(CallBoundFsTest, AReadOfAServiceThatKeepsAnsweringRetryableStatusesSettlesWithinTheBound) {
  // The repository looked up first: its REST steps would share the little
  // left of the call's bound.
  ASSERT_TRUE(run_awaitable(fs_->exists("/acme/site")));
  for (const char* method : {"ResolveRef", "GetChange", "GetCommit", "ListTree", "GetBlob"}) {
    svc_->plan({{"method", method}, {"count", 1000000}, {"code", 14}, {"message", "busy"}});
  }
  auto [r, took] = in_call(fs_->read("/acme/site/a.txt"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(display_text(r.error()).find("busy"), std::string::npos) << display_text(r.error());
  EXPECT_LT(took, kSettled);
}

TEST_F(CallBoundFsTest, ATricklingBlobFailsAsTooSlowWithinTheBound) {
  warm();  // the blob alone is left to read within the little left
  svc_->plan({{"method", "GetBlob"}, {"count", 1000000}, {"trickle", {{"interval_ms", 100}}}});
  auto [r, took] = in_call(fs_->read("/acme/site/big.txt"));
  ASSERT_FALSE(r.has_value());
  const std::string text = display_text(r.error());
  EXPECT_NE(text.find("stream did not end within the call's limit"), std::string::npos) << text;
  EXPECT_LT(took, kSettled);
  // Nothing of it was kept: the next read, with a whole bound, gets it all.
  svc_->clear_plans();
  auto again = run_awaitable(fs_->read("/acme/site/big.txt"));
  ASSERT_TRUE(again.has_value()) << display_text(again.error());
  EXPECT_EQ(std::string(again->begin(), again->end()), std::string(200, 'b'));
}

// The write path's failures: each write settles within the bound, with one
// of the three outcomes.
TEST_F(CallBoundFsTest, WritesToAServiceThatFailsThemSettleWithinTheBoundWithATrueOutcome) {
  struct Case {
    const char* name;
    std::function<void(sdk::test::FakeService&)> fault;
  };
  const Case cases[] = {
      {"every ApplyOps answered UNAVAILABLE",
       [](sdk::test::FakeService& s) {
         s.plan({{"method", "ApplyOps"}, {"count", 1000000}, {"code", 14}, {"message", "busy"}});
       }},
      {"every ApplyOps applied, its reply cut",
       [](sdk::test::FakeService& s) { s.lose({{"key", "k"}, {"methods", {"ApplyOps"}}}); }},
      {"every call after the lookups answered UNAVAILABLE",
       [](sdk::test::FakeService& s) {
         for (const char* m : {"ApplyOps", "SnapshotChange", "GetChange", "ResolveRef", "ListChanges"}) {
           s.plan({{"method", m}, {"count", 1000000}, {"code", 14}, {"message", "busy"}});
         }
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    warm();
    c.fault(*svc_);
    const std::string path = "/acme/site/w" + std::to_string(n++) + ".txt";
    auto [r, took] = in_call(fs_->write_file(path, bytes_of("written\n")));
    EXPECT_LT(took, kSettled);
    svc_->clear_plans();
    svc_->keep_replies();
    const std::optional<std::string> stored = at_service(path);
    if (r.has_value()) {
      EXPECT_EQ(stored, std::optional<std::string>("written\n")) << "resolved: stored";
      continue;
    }
    const std::string text = display_text(r.error());
    if (text.find(sdk::kUnconfirmed) == std::string::npos) {
      EXPECT_EQ(stored, std::nullopt) << "rejected: no effect: " << text;
    }
  }
}

// A write that failed and could not be taken back is settled in the
// background, outside any call, for as long as the service keeps refusing.
// A write or a change switch queued behind that settling still ends within
// its own bound, having changed nothing.
TEST_F(CallBoundFsTest, StepsQueuedBehindASettlingTheServiceKeepsRefusingEndWithinTheBound) {
  warm();
  svc_->plan({{"method", "ApplyOps"}, {"count", 1000000}, {"code", 14}, {"message", "busy"}});
  auto [failed, _] = in_call(fs_->write_file("/acme/site/left.txt", bytes_of("left\n")));
  ASSERT_FALSE(failed.has_value());
  auto current = run_awaitable(fs_->current_change("acme", "site"));
  ASSERT_TRUE(current.has_value()) << display_text(current.error());
  const sdk::ChangeId change = current->first;
  // The settling has begun once it asks the service again.
  const auto asked = [&] { return svc_->log().size(); };
  const std::size_t before = asked();
  for (int i = 0; i < 6000 && asked() == before; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(asked(), before) << "no settling began";

  struct Case {
    const char* name;
    std::function<Result<void, FsError>()> run;  // in a call with kLeft of its bound left
  };
  const Case cases[] = {
      {"a write",
       [&]() -> Result<void, FsError> {
         return in_call(fs_->write_file("/acme/site/queued.txt", bytes_of("queued\n"))).first;
       }},
      {"a switch to the current change",
       [&]() -> Result<void, FsError> {
         auto r = in_call(fs_->edit_change("acme", "site", sdk::Rev(sdk::Rev::Change{change}), false)).first;
         if (!r) return Err(std::move(r).error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto began = std::chrono::steady_clock::now();
    Result<void, FsError> r = c.run();
    EXPECT_LT(std::chrono::steady_clock::now() - began, kSettled);
    ASSERT_FALSE(r.has_value());
    const std::string text = display_text(r.error());
    EXPECT_NE(text.find(sdk::kCallSpent), std::string::npos) << text;
  }
  svc_->clear_plans();
  EXPECT_EQ(at_service("/acme/site/queued.txt"), std::nullopt) << "rejected: no effect";
  auto after = run_awaitable(fs_->current_change("acme", "site"));
  ASSERT_TRUE(after.has_value()) << display_text(after.error());
  EXPECT_EQ(after->first, change);
}

}  // namespace
}  // namespace vorn::core::testing
