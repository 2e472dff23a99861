/*
 * Exercises the task runtime from a test thread. A fixture Runtime of four threads runs awaitables
 * through block_on, spawn, spawn_then, TaskSet and HereStarter, and the tests check results,
 * JoinError reports, cancellation, timers and trace spans. Tasks that must be cancelled park in
 * wait_forever on a Notify that nothing notifies. A DropFlag in their frame bumps a shared counter
 * when that frame is unwound, so the count shows how many frames were destroyed. Waits are bounded
 * by kBound or by `eventually`, so a hang becomes a failure.
 */
#include "platform/rt/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/tests/eventually.hpp"
#include "platform/debug/display.hpp"
#include "platform/rt/blocking.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/select.hpp"
#include "platform/rt/start_here.hpp"
#include "platform/rt/task_set.hpp"
#include "platform/rt/time.hpp"
#include "platform/trace/capture_layer.hpp"
#include "platform/trace/span.hpp"

namespace vorn::platform::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::testing::eventually;

// Bounds every wait of these tests: a wait that would hang fails instead.
constexpr auto kBound = 10s;

// Sets a flag when destroyed: shows that a task's frame was unwound.
struct DropFlag {
  explicit DropFlag(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
  // Copying is deleted so one frame's flag can be counted only once.
  DropFlag(const DropFlag&) = delete;
  std::shared_ptr<std::atomic<int>> count;
  ~DropFlag() { count->fetch_add(1); }
};

asio::awaitable<int> forty_two() { co_return 42; }

// Only cancellation ends this task; its DropFlag then adds one to `drops`.
asio::awaitable<int> wait_forever(std::shared_ptr<Notify> never, std::shared_ptr<std::atomic<int>> drops) {
  DropFlag flag{drops};
  co_await never->notified();
  co_return 1;
}

// The runtime is expected to turn this exception into a kPanicked JoinError carrying the message.
asio::awaitable<int> throws_boom() {
  co_await sleep(0ms);
  throw std::runtime_error("boom");
}

class RuntimeTest : public ::testing::Test {
 protected:
  // Four worker threads; tests that need a runtime to die build their own short-lived one.
  Runtime rt_{"rt-test", 4};
};

TEST_F(RuntimeTest, SpawnedTaskResultComesBackThroughJoin) {
  auto joined = [](Runtime& rt) -> asio::awaitable<Result<int, JoinError>> {
    JoinHandle<int> h = rt.spawn(forty_two());
    co_return co_await h.join();
  };
  // Two layers of Result: block_on's own outcome, and inside it the join's value or JoinError.
  auto r = rt_.block_on(joined(rt_));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, 42);
}

TEST_F(RuntimeTest, AbortStopsAWaitingTaskAndRunsItsDestructors) {
  auto never = std::make_shared<Notify>();
  auto drops = std::make_shared<std::atomic<int>>(0);
  JoinHandle<int> h = rt_.spawn(wait_forever(never, drops));
  // Aborted before any join, so the join must report the cancellation afterwards.
  h.abort();
  auto joined = [](JoinHandle<int> h) -> asio::awaitable<Result<int, JoinError>> { co_return co_await h.join(); };
  // Three layers here: block_on, then timeout (empty when kBound elapsed), then the join.
  auto r = rt_.block_on(timeout(kBound, joined(std::move(h))));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << "join timed out";
  ASSERT_FALSE((**r).has_value());
  EXPECT_EQ((**r).error(), (JoinError{JoinError::Kind::kCancelled, {}}));
  // One drop shows the waiting frame was destroyed, not merely left suspended.
  EXPECT_EQ(drops->load(), 1);
}

TEST_F(RuntimeTest, TaskThatThrowsIsReportedAsPanickedWithItsMessage) {
  // A throwing body passed to block_on directly comes back as its JoinError, with no join layer.
  auto r = rt_.block_on(throws_boom());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::kPanicked);
  EXPECT_EQ(debug::display_text(r.error()), "task panicked: boom");
  EXPECT_EQ(debug::debug_text(r.error()), "Panicked(\"boom\")");
  EXPECT_EQ(debug::display_text(JoinError{JoinError::Kind::kCancelled, {}}), "task was cancelled");
}

// spawn_then hands the outcome to its hook, once, on a runtime thread: the
// value, a panic, or a cancellation when the runtime goes first.
TEST_F(RuntimeTest, SpawnThenGivesTheOutcomeToItsHook) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> outcomes;  // guarded by mu
    // Counts hook calls made off the runtime's threads; the test expects none.
    std::atomic<int> off_runtime{0};
  };
  auto seen = std::make_shared<Seen>();
  auto hook = [seen](Runtime& rt) {
    // Records the value or the debug text of the error, and notes whether it ran on `rt`'s
    // threads.
    return [seen, &rt](Result<int, JoinError> r) {
      if (!rt.on_runtime_thread()) seen->off_runtime.fetch_add(1);
      std::lock_guard lock(seen->mu);
      seen->outcomes.push_back(r ? std::to_string(*r) : debug::debug_text(r.error()));
    };
  };
  auto outcomes = [seen] {
    std::lock_guard lock(seen->mu);
    return seen->outcomes;
  };
  rt_.spawn_then(forty_two(), trace::fork_context(), hook(rt_));
  // Each outcome is awaited before the next spawn, so the recorded order is fixed.
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 1; }));
  rt_.spawn_then(throws_boom(), trace::fork_context(), hook(rt_));
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 2; }));
  {
    Runtime short_lived("rt-short", 1);
    auto never = std::make_shared<Notify>();
    auto drops = std::make_shared<std::atomic<int>>(0);
    // short_lived is destroyed at the closing brace with this task still waiting, so its hook
    // receives Cancelled. The check below reads it without waiting, so that outcome is in place
    // once the destructor returns.
    short_lived.spawn_then(wait_forever(never, drops), trace::fork_context(), hook(short_lived));
  }
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"42", "Panicked(\"boom\")", "Cancelled"}));
  EXPECT_EQ(seen->off_runtime.load(), 0);
}

TEST_F(RuntimeTest, DroppedJoinHandleDetachesTheTask) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto body = [](std::shared_ptr<std::atomic<bool>> d) -> asio::awaitable<void> {
    co_await sleep(1ms);
    d->store(true);
  };
  { auto h = rt_.spawn(body(done)); }
  EXPECT_TRUE(eventually([done] { return done->load(); }));
}

TEST_F(RuntimeTest, SpawnBlockingRunsOffTheRuntimeAndResumesOnIt) {
  auto probe = [](Runtime& rt) -> asio::awaitable<std::string> {
    Runtime* r = &rt;
    auto job = [r] {
      return std::string(r->on_runtime_thread() ? "runtime" : "other") +
             (detail::on_blocking_thread() ? "+blocking" : "");
    };
    std::string where = co_await spawn_blocking(std::move(job));
    // Read after the blocking job finished: the coroutine is expected back on a runtime thread.
    co_return where + (rt.on_runtime_thread() ? " then runtime" : " then elsewhere");
  };
  auto r = rt_.block_on(probe(rt_));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "other+blocking then runtime");
  // The test thread itself is not a runtime thread.
  EXPECT_FALSE(rt_.on_runtime_thread());
}

TEST_F(RuntimeTest, SelectReturnsTheFirstAndCancelsTheLoser) {
  auto never = std::make_shared<Notify>();
  auto drops = std::make_shared<std::atomic<int>>(0);
  auto race = [](std::shared_ptr<Notify> n, std::shared_ptr<std::atomic<int>> d)
      -> asio::awaitable<std::variant<int, int>> { co_return co_await select(wait_forever(n, d), forty_two()); };
  auto r = rt_.block_on(race(never, drops));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->index(), 1u);
  EXPECT_EQ(std::get<1>(*r), 42);
  EXPECT_EQ(drops->load(), 1);  // the loser's frame was unwound before select returned
}

TEST_F(RuntimeTest, CancelledSelectLoserDoesNotSwallowALaterPermit) {
  auto n = std::make_shared<Notify>();
  auto body = [](std::shared_ptr<Notify> n) -> asio::awaitable<std::string> {
    // Nothing notifies before the 1ms sleep ends, so the timer branch wins and the notified branch
    // is cancelled.
    auto r = co_await select(n->notified(), sleep(1ms));
    std::string out = r.index() == 1 ? "timer" : "notify";
    n->notify_one();
    // The permit from notify_one must still be there for this wait. Had the cancelled loser taken
    // it, the wait would run until kBound and give "then lost".
    auto again = co_await timeout(kBound, n->notified());
    co_return out + (again.has_value() ? " then notified" : " then lost");
  };
  auto r = rt_.block_on(body(n));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "timer then notified");
}

TEST_F(RuntimeTest, TimeoutReportsTimedOutOrTheValue) {
  auto body = [](std::shared_ptr<Notify> n) -> asio::awaitable<std::string> {
    // Nothing notifies n, so this times out after 1ms, and the error reads "deadline has elapsed".
    auto slow = co_await timeout(1ms, n->notified());
    auto fast = co_await timeout(kBound, forty_two());
    std::string out = slow.has_value() ? "no timeout" : debug::display_text(slow.error());
    co_return out + " / " + (fast.has_value() ? std::to_string(*fast) : "timed out");
  };
  auto r = rt_.block_on(body(std::make_shared<Notify>()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "deadline has elapsed / 42");
}

TEST_F(RuntimeTest, TimeoutOnTheCallersOwnExpiryEndsWhenThatCompletes) {
  auto body = [](std::shared_ptr<Notify> expiry, std::shared_ptr<Notify> never) -> asio::awaitable<std::string> {
    expiry->notify_one();  // a stored permit: the expiry completes at once
    // This overload takes an awaitable as the expiry: the stored permit completes it first, so the
    // body counts as timed out.
    auto expired = co_await timeout(expiry->notified(), never->notified());
    auto answered = co_await timeout(never->notified(), forty_two());
    std::string out = expired.has_value() ? "no timeout" : debug::display_text(expired.error());
    co_return out + " / " + (answered.has_value() ? std::to_string(*answered) : "timed out");
  };
  auto r = rt_.block_on(body(std::make_shared<Notify>(), std::make_shared<Notify>()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "deadline has elapsed / 42");
}

TEST_F(RuntimeTest, LateIntervalTickSkipsMissedTicksInsteadOfBursting) {
  auto body = []() -> asio::awaitable<bool> {
    Interval iv = interval(5ms);
    co_await iv.tick();  // at once
    co_await sleep(30ms);  // misses several ticks
    const Clock::time_point late = Clock::now();
    co_await iv.tick();  // late: at once
    // Skipped: the next tick lies after the late one, not in the missed past
    // (compared with a time taken before, so a slow machine cannot fail it).
    co_return iv.next_deadline() > late;
  };
  auto r = rt_.block_on(body());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

TEST_F(RuntimeTest, TaskSetCollectsResultsAndItsDestructionAbortsTheRest) {
  auto never = std::make_shared<Notify>();
  auto drops = std::make_shared<std::atomic<int>>(0);
  {
    TaskSet<int> set(rt_);
    set.spawn(forty_two());
    // Two tasks that only cancellation can end, next to one that returns 42 at once.
    set.spawn(wait_forever(never, drops));
    set.spawn(wait_forever(never, drops));
    auto first = [](TaskSet<int>& s) -> asio::awaitable<std::optional<Result<int, JoinError>>> {
      co_return co_await s.next();
    };
    // next yields the first task to finish, so 42, and leaves the two waiters in the set.
    auto r = rt_.block_on(timeout(kBound, first(set)));
    ASSERT_TRUE(r.has_value() && r->has_value());
    ASSERT_TRUE(r->value().has_value());
    EXPECT_EQ(*r->value(), (Result<int, JoinError>(42)));
    EXPECT_EQ(set.size(), 2u);
  }
  // Unlike the runtime's own destruction below, the set's destruction is checked with
  // `eventually`, so the aborts may complete on runtime threads after the destructor returns.
  EXPECT_TRUE(eventually([drops] { return drops->load() == 2; }));
}

TEST_F(RuntimeTest, TaskSetNextIsNoneWhenEmptyAndReportsAbortedTasks) {
  auto never = std::make_shared<Notify>();
  auto drops = std::make_shared<std::atomic<int>>(0);
  TaskSet<int> set(rt_);
  set.spawn(wait_forever(never, drops));
  // abort_all before any next: the aborted task must still be reported once, as cancelled.
  set.abort_all();
  auto drain = [](TaskSet<int>& s) -> asio::awaitable<std::string> {
    std::string out;
    while (auto r = co_await s.next()) out += r->has_value() ? "value;" : debug::display_text(r->error()) + ";";
    co_return out;
  };
  auto r = rt_.block_on(timeout(kBound, drain(set)));
  ASSERT_TRUE(r.has_value() && r->has_value());
  // One cancelled entry, then next returns an empty optional and the loop ends.
  EXPECT_EQ(**r, "task was cancelled;");
}

TEST_F(RuntimeTest, DestroyingARuntimeAbortsItsTasks) {
  auto never = std::make_shared<Notify>();
  auto drops = std::make_shared<std::atomic<int>>(0);
  {
    Runtime short_lived("rt-short", 2);
    for (int i = 0; i < 3; ++i) {
      // Each handle is dropped at once, so the tasks are detached; the runtime's destruction must
      // still unwind all three.
      auto h = short_lived.spawn(wait_forever(never, drops));
    }
  }
  // Read without waiting: the three frames were unwound by the time the destructor returned.
  EXPECT_EQ(drops->load(), 3);
}

// Spawns a waiting task on `rt` when destroyed: a task that starts another
// while its runtime aborts it.
struct SpawnOnUnwind {
  Runtime* rt;
  std::shared_ptr<Notify> never;
  std::shared_ptr<std::atomic<int>> drops;
  ~SpawnOnUnwind() {
    // Spawns onto the runtime that is aborting this frame; the new task gets a counter of its own
    // that nothing reads.
    auto h = rt->spawn(wait_forever(never, std::make_shared<std::atomic<int>>(0)));
    // Counts the unwinding frame itself, once per spawns_on_unwind task.
    drops->fetch_add(1);
  }
};

asio::awaitable<int> spawns_on_unwind(Runtime* rt, std::shared_ptr<Notify> never,
                                      std::shared_ptr<std::atomic<int>> drops) {
  SpawnOnUnwind spawner{rt, never, drops};
  co_await never->notified();
  co_return 1;
}

TEST_F(RuntimeTest, ATaskSpawnedWhileItsRuntimeGoesIsAbortedBeforeItRuns) {
  // The late task is aborted before its body first runs; its body must end
  // as cancelled rather than throw out of the pool's thread.
  auto never = std::make_shared<Notify>();
  auto drops = std::make_shared<std::atomic<int>>(0);
  // Twenty rounds repeat the race between teardown and the spawn from a destructor; each round's
  // runtime dies at the end of its iteration.
  for (int round = 0; round < 20; ++round) {
    Runtime short_lived("rt-short", 2);
    for (int i = 0; i < 4; ++i) {
      auto h = short_lived.spawn(spawns_on_unwind(&short_lived, never, drops));
    }
  }
  // Four unwound spawning frames per round, 80 in all.
  EXPECT_EQ(drops->load(), 20 * 4);
}

TEST(SystemRuntime, IsOneProcessWidePoolOfAtLeastTwoThreads) {
  Runtime& a = Runtime::system();
  EXPECT_EQ(&a, &Runtime::system());
  EXPECT_GE(a.thread_count(), 2u);
  EXPECT_EQ(a.name(), "vorn-system");
}

// Span context: spawned tasks inherit the spawner's spans; select branches
// each get their own fork.
TEST_F(RuntimeTest, SpawnedTaskSeesTheSpawnersSpanAndBranchSpansStayApart) {
  auto capture = trace::install_test_capture();
  ASSERT_NE(capture, nullptr);
  trace::Span outer = trace::Span::open("outer", "rt_test", trace::Level::Info);
  auto child = []() -> asio::awaitable<std::string> {
    co_return std::string(trace::current_span() ? trace::current_span()->name() : "none");
  };
  // Branch "a" opens its span, sleeps and reads the current span; branch
  // "b" opens its span after "a" did and then waits for ever (it loses).
  auto branch = [](std::string name, std::shared_ptr<std::string> seen) -> asio::awaitable<void> {
    trace::SpanGuard g(trace::Span::open(name == "a" ? "branch_a" : "branch_b", "rt_test", trace::Level::Info));
    if (name == "a") {
      co_await sleep(1ms);
    } else {
      Notify never;
      co_await never.notified();
    }
    *seen = std::string(trace::current_span()->name());
  };
  auto parent = [](Runtime& rt, decltype(child) c, decltype(branch) b) -> asio::awaitable<std::string> {
    auto h = rt.spawn(c());
    auto inherited = co_await h.join();
    auto sa = std::make_shared<std::string>();
    auto sb = std::make_shared<std::string>();
    // Branch a wins after its 1ms sleep and must still see its own span, though b opened branch_b
    // after a opened branch_a.
    co_await select(b("a", sa), b("b", sb));
    std::string after(trace::current_span() ? trace::current_span()->name() : "none");
    co_return (inherited.has_value() ? *inherited : "?") + "," + *sa + "," + after;
  };
  // new_context(outer) makes outer the parent's current span, which the spawned child inherits and
  // which is current again after select.
  auto r = rt_.block_on(parent(rt_, child, branch), trace::new_context(outer));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "outer,branch_a,outer");
}

// HereStarter: the calling thread runs the task until it first waits; a
// task that never waits has ended when start returns. What follows a wait
// that ends after start returned runs on the runtime (one that ends while
// start still runs may go on here: no case below depends on the clock).
TEST_F(RuntimeTest, StartHereRunsTheTaskHereUntilItFirstWaits) {
  HereStarter here(rt_);
  using Seen = std::vector<std::string>;
  const auto where = [](Runtime& rt) { return std::string(rt.on_runtime_thread() ? "runtime" : "here"); };
  // Each case's body records where each of its steps ran; `go` is notified
  // once start has returned.
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(Runtime&, std::shared_ptr<Seen>, std::shared_ptr<Notify>)> body;
    bool notified_before;  // `go` holds its permit before the start
    Seen expected;
    // True when the hook had already run by the time start returned.
    bool ended_at_return;
  };
  const auto waits_for_go = [where](Runtime& rt, std::shared_ptr<Seen> seen,
                                    std::shared_ptr<Notify> go) -> asio::awaitable<void> {
    seen->push_back(where(rt));
    co_await go->notified();
    seen->push_back(where(rt));
  };
  const std::vector<Case> cases = {
      {"never waits",
       [where](Runtime& rt, std::shared_ptr<Seen> seen, std::shared_ptr<Notify>) -> asio::awaitable<void> {
         seen->push_back(where(rt));
         co_await forty_two();  // a nested coroutine is no wait
         seen->push_back(where(rt));
       },
       false,
       {"here", "here"},
       true},
      {"waits until after the start", waits_for_go, false, {"here", "runtime"}, false},
      {"finds what it waits for done", waits_for_go, true, {"here", "here"}, true},
      {"branches of a select",
       [where](Runtime& rt, std::shared_ptr<Seen> seen, std::shared_ptr<Notify>) -> asio::awaitable<void> {
         auto never = std::make_shared<Notify>();
         auto drops = std::make_shared<std::atomic<int>>(0);
         auto won = co_await select(wait_forever(never, drops), forty_two());
         // Ran here, branch 1 (forty_two) won, and the loser's frame was unwound before select
         // returned.
         seen->push_back(where(rt) + " " + std::to_string(won.index()) + " " + std::to_string(drops->load()));
       },
       false,
       {"here 1 1"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    auto go = std::make_shared<Notify>();
    if (c.notified_before) go->notify_one();
    auto hook_thread = std::make_shared<std::atomic<int>>(0);  // 1 here, 2 runtime
    auto ok = std::make_shared<std::atomic<bool>>(false);
    // The hook records whether the body succeeded and which kind of thread ran it.
    here.start(c.body(rt_, seen, go), trace::fork_context(), [&rt = rt_, hook_thread, ok](Result<void, JoinError> r) {
      ok->store(r.has_value());
      hook_thread->store(rt.on_runtime_thread() ? 2 : 1);
    });
    // Checked right after start returns, before anything notifies go.
    EXPECT_EQ(hook_thread->load() != 0, c.ended_at_return);
    // Releases the waiting case; in the other cases the extra permit is never used.
    go->notify_one();
    ASSERT_TRUE(eventually([&] { return hook_thread->load() != 0; }));
    EXPECT_EQ(hook_thread->load(), c.ended_at_return ? 1 : 2);
    EXPECT_TRUE(ok->load());
    EXPECT_EQ(*seen, c.expected);
  }
}

// A task that keeps handing itself over (a post per step) is not kept on the
// starting thread: past a bound its steps go on on the runtime's threads.
TEST_F(RuntimeTest, StartHereHandsATaskThatKeepsYieldingToTheRuntime) {
  auto where = std::make_shared<std::string>();
  // Each post resumes the coroutine through its executor, a thousand hand-overs in all; past
  // HereStarter's bound the later steps run on the runtime.
  auto body = [](Runtime& rt, std::shared_ptr<std::string> out) -> asio::awaitable<int> {
    for (int i = 0; i < 1000; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    *out = rt.on_runtime_thread() ? "runtime" : "here";
    co_return 7;
  };
  auto got = std::make_shared<std::atomic<int>>(0);
  HereStarter here(rt_);
  // The hook stores 7, or -1 on an error, so 0 still means not yet finished.
  here.start(body(rt_, where), trace::fork_context(), [got](Result<int, JoinError> r) { got->store(r ? *r : -1); });
  ASSERT_TRUE(eventually([&] { return got->load() != 0; }));
  EXPECT_EQ(got->load(), 7);
  EXPECT_EQ(*where, "runtime");
}

}  // namespace
}  // namespace vorn::platform::rt
