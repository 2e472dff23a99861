/*
 * Tests that a SpanExecutor carries each coroutine task's span stack with it. The cases cover
 * forced thread hops, a thousand interleaved tasks on a pool, forked branches, completion from a
 * foreign thread, a frame destroyed outside any handler, and inline dispatch. Further cases check
 * forwarded properties and equality. Hops and HopExecutor make every resumption change thread, and
 * run_task spawns through any_io_executor and waits at most kBound.
 */
#include "platform/trace/span_executor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "capture_fixture.hpp"
#include "platform/trace/context.hpp"
#include "platform/trace/event.hpp"

namespace vorn::platform::trace {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;
using PoolSpanExecutor = SpanExecutor<asio::thread_pool::executor_type>;

constexpr std::string_view kT = "test::exec";
// Bounding every wait turns a lost completion into a test failure rather than a hang.
constexpr auto kBound = 60s;  // no test waits longer than this for its tasks

// Two single-thread io_contexts; every function handed to `HopExecutor`
// runs on the thread other than the caller's, so each resumption of a task
// lands on a different thread than the previous one.
struct Hops {
  asio::io_context a, b;
  // Chooses by asking whether context a's executor is running on this thread. A caller on b's
  // thread, or on any thread outside both, gets a.
  asio::io_context& other_than_current() { return a.get_executor().running_in_this_thread() ? b : a; }
};

// A minimal executor: execute queues the function on the other context, the context query reports
// a, and requiring blocking.never returns a copy of itself. Two HopExecutors compare equal when
// they share the same Hops.
class HopExecutor {
 public:
  explicit HopExecutor(Hops* hops) : hops_(hops) {}
  template <class F>
  void execute(F&& f) const {
    // With blocking.never the io_context executor always queues the function and never runs it
    // inline.
    asio::require(hops_->other_than_current().get_executor(), asio::execution::blocking.never)
        .execute(std::forward<F>(f));
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept { return hops_->a; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  HopExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  friend bool operator==(const HopExecutor& x, const HopExecutor& y) noexcept { return x.hops_ == y.hops_; }

 private:
  Hops* hops_;
};

// Runs both hop contexts on their own threads for the fixture's lifetime.
class HopRunner {
 public:
  // The work guards are built before the threads, following member order, so neither run() loop
  // returns at once for lack of work.
  HopRunner()
      : guard_a_(asio::make_work_guard(hops_.a)),
        guard_b_(asio::make_work_guard(hops_.b)),
        ta_([this] { hops_.a.run(); }),
        tb_([this] { hops_.b.run(); }) {}
  // stop() ends both loops while the guards are still held, so both joins can return.
  ~HopRunner() {
    hops_.a.stop();
    hops_.b.stop();
    ta_.join();
    tb_.join();
  }
  HopExecutor executor() { return HopExecutor(&hops_); }

 private:
  Hops hops_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_a_, guard_b_;
  std::thread ta_, tb_;
};

// Spawns `task` on `ex` and waits (bounded) for it to finish.
template <class Executor>
bool run_task(Executor ex, awaitable<void> task) {
  std::promise<void> done;
  auto finished = done.get_future();
  auto on_done = [&done](std::exception_ptr) { done.set_value(); };
  // Wrapping in any_io_executor runs the task through the type-erased executor, which is
  // awaitable<void>'s default executor type.
  asio::co_spawn(asio::any_io_executor(ex), std::move(task), std::move(on_done));
  return finished.wait_for(kBound) == std::future_status::ready;
}

// Posting to the task's own executor suspends the task and resumes it through execute; under a
// HopExecutor that resumption is on the other thread.
awaitable<void> hop_by_post() { co_await asio::post(use_awaitable); }

awaitable<void> hop_by_timer() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(use_awaitable);
}

// The span is opened inside a nested awaitable, so the event there should see task, outer, child,
// and the child span is gone once the call returns.
awaitable<void> child_step(int i) {
  Span span = Span::open("child", kT, Level::Debug, {field("i", i)});
  SpanGuard guard(span);
  co_await hop_by_post();
  event(Level::Info, kT, "in child", {field("i", i)});
}

// Between two consecutive events there is exactly one co_await that
// suspends. A post always lands on the other thread; a timer completes from
// the timer thread, so it may or may not hop.
awaitable<void> hopping_body() {
  // Each iteration raises after post, in inner, in child and after child, which gives 12 events
  // over three iterations.
  Span outer = Span::open("outer", kT, Level::Info);
  SpanGuard g1(outer);
  for (int i = 0; i < 3; ++i) {
    co_await hop_by_post();
    event(Level::Info, kT, "after post", {field("i", i)});
    {
      Span inner = Span::open("inner", kT, Level::Debug);
      SpanGuard g2(inner);
      co_await hop_by_timer();
      event(Level::Info, kT, "in inner", {field("i", i)});
    }
    co_await child_step(i);
    co_await hop_by_post();
    event(Level::Info, kT, "after child", {field("i", i)});
  }
}

class SpanExecutorTest : public CaptureTest {};

TEST_F(SpanExecutorTest, SpansFollowTheTaskAcrossForcedThreadHops) {
  HopRunner runner;
  Span root = Span::open("task", kT, Level::Info);
  // Takes a snapshot of span_guard_faults so the test can require that the task added none.
  auto faults = span_guard_faults();
  ASSERT_TRUE(run_task(make_span_executor(runner.executor(), new_context(root)), hopping_body()));

  auto evs = capture_->events_for(kT);
  ASSERT_EQ(evs.size(), 12u);
  struct Want {
    std::vector<std::string> chain;
    bool after_post;
  };
  const std::map<std::string, Want> want = {
      {"after post", {{"task", "outer"}, true}},
      {"in inner", {{"task", "outer", "inner"}, false}},
      {"in child", {{"task", "outer", "child"}, true}},
      {"after child", {{"task", "outer"}, true}},
  };
  // Each event after a post, except the very first event, must be on a new thread. After post, in
  // child and after child follow posts, so 3 × 3 − 1 = 8. In inner follows a timer and is not
  // checked.
  int hops = 0;
  for (std::size_t k = 0; k < evs.size(); ++k) {
    SCOPED_TRACE(evs[k].message + " #" + std::to_string(k));
    const Want& w = want.at(evs[k].message);
    EXPECT_EQ(evs[k].spans, w.chain);
    if (k > 0 && w.after_post) {
      EXPECT_NE(evs[k].thread, evs[k - 1].thread);  // the task did change threads
      ++hops;
    }
  }
  EXPECT_EQ(hops, 8);
  // evs[2] is the first "in child" event, and its span is that iteration's child, tagged i=0.
  EXPECT_EQ(evs[2].span->field_value("i"), Value(std::int64_t{0}));
  EXPECT_EQ(span_guard_faults(), faults);
}

awaitable<void> interleaved_task(int n) {
  for (int k = 0; k < 3; ++k) {
    Span step = Span::open("step", kT, Level::Debug, {field("k", k)});
    SpanGuard guard(step);
    // (n + k) % 2 mixes timers and posts, so tasks suspend and resume in differing orders and on
    // differing threads.
    if ((n + k) % 2) {
      co_await hop_by_timer();
    } else {
      co_await hop_by_post();
    }
    event(Level::Info, kT, "tick", {field("task", n), field("k", k)});
  }
}

TEST_F(SpanExecutorTest, ThousandInterleavedTasksEachSeeOnlyTheirOwnSpans) {
  constexpr int kTasks = 1000;
  asio::thread_pool pool(4);
  std::atomic<int> left{kTasks};
  std::promise<void> all_done;
  auto finished = all_done.get_future();
  auto faults = span_guard_faults();
  for (int n = 0; n < kTasks; ++n) {
    // Each task gets its own context rooted at a task span tagged with n.
    Span root = Span::open("task", kT, Level::Info, {field("task", n)});
    auto on_done = [&](std::exception_ptr) {
      // fetch_sub returns the old value, so only the task that takes left from 1 to 0 sets the
      // promise.
      if (left.fetch_sub(1) == 1) all_done.set_value();
    };
    asio::co_spawn(asio::any_io_executor(make_span_executor(pool.get_executor(), new_context(root))),
                   interleaved_task(n), std::move(on_done));
  }
  ASSERT_EQ(finished.wait_for(kBound), std::future_status::ready);
  pool.join();

  auto evs = capture_->events_for(kT);
  ASSERT_EQ(evs.size(), 3u * kTasks);
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  int wrong = 0;
  for (const auto& e : evs) {
    // The event's own fields say which task and step emitted it; its span
    // chain must be that task's root and that step, nothing else.
    const Value& task = e.fields.at(0).value;
    const Value& k = e.fields.at(1).value;
    // The event's span must be the step and its parent the task root. Matching their fields
    // against the event's own fields rules out spans taken from another task.
    bool ok = e.spans == std::vector<std::string>{"task", "step"} && e.span->field_value("k") == k &&
              e.span->parent()->field_value("task") == task;
    if (!ok) ++wrong;
    seen.emplace(std::get<std::int64_t>(task), std::get<std::int64_t>(k));
  }
  EXPECT_EQ(wrong, 0);
  // 3000 distinct (task, k) pairs across 3000 events show that no event was lost or duplicated.
  EXPECT_EQ(seen.size(), 3u * kTasks);
  EXPECT_EQ(span_guard_faults(), faults);
}

awaitable<void> branch_body(int b, std::shared_ptr<std::atomic<int>> left, std::shared_ptr<std::promise<void>> done) {
  Span span = Span::open("branch", kT, Level::Info, {field("b", b)});
  SpanGuard guard(span);
  for (int k = 0; k < 3; ++k) {
    co_await hop_by_post();
    event(Level::Info, kT, "branch step", {field("b", b)});
  }
  // The last branch to finish sets done. The parent checks it between timer waits instead of
  // blocking, so it never holds a pool thread while waiting.
  if (left->fetch_sub(1) == 1) done->set_value();
}

awaitable<void> parent_with_branches(int branches) {
  Span parent = Span::open("parent", kT, Level::Info);
  SpanGuard guard(parent);
  auto ex = co_await asio::this_coro::executor;
  // target succeeds only because run_task spawned this task on a PoolSpanExecutor held inside the
  // any_io_executor; that gives the bare pool executor under the adapter.
  auto pool_ex = ex.target<PoolSpanExecutor>()->inner_executor();
  auto left = std::make_shared<std::atomic<int>>(branches);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // fork_context() is called here, inside the parent span, and each branch runs on its own adapter
  // over the forked context. The test expects branch chains to start with parent and the parent's
  // chain never to gain a branch.
  for (int b = 0; b < branches; ++b)
    asio::co_spawn(make_span_executor(pool_ex, fork_context()), branch_body(b, left, done), asio::detached);
  // Parallel with the branches, the parent keeps its own stack.
  for (int k = 0; k < 3; ++k) {
    co_await hop_by_post();
    event(Level::Info, kT, "parent step", {field("b", -1)});
  }
  while (finished.wait_for(0s) != std::future_status::ready) co_await hop_by_timer();
}

TEST_F(SpanExecutorTest, BranchesOnForkedContextsSeeTheParentsSpansAndOnlyTheirOwn) {
  asio::thread_pool pool(4);
  ASSERT_TRUE(run_task(make_span_executor(pool.get_executor(), new_context()), parent_with_branches(50)));
  pool.join();
  auto evs = capture_->events_for(kT);
  // Three parent steps plus three steps for each of 50 branches make 153 events.
  ASSERT_EQ(evs.size(), 3u + 50u * 3u);
  int wrong = 0;
  for (const auto& e : evs) {
    bool is_parent = e.message == "parent step";
    bool ok = is_parent ? e.spans == std::vector<std::string>{"parent"}
                        : e.spans == std::vector<std::string>{"parent", "branch"} &&
                              e.span->field_value("b") == e.fields.at(0).value;
    if (!ok) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

awaitable<void> wait_for_foreign_thread(std::vector<std::thread>* threads) {
  Span span = Span::open("io", kT, Level::Info);
  SpanGuard guard(span);
  // The initiation hands the handler to a new std::thread, which posts it back through the
  // handler's associated executor, the task's adapter.
  auto initiate = [threads](auto handler) {
    // Completes from a thread outside the runtime, through the handler's
    // executor, as a bridge from a callback library does.
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    // The thread starts only after the vector holds it, so the test's join
    // cannot race with the insertion.
    std::promise<void> gate;
    std::shared_future<void> go = gate.get_future().share();
    threads->emplace_back([go, work, h = std::move(handler)]() mutable {
      go.wait();
      event(Level::Info, kT, "on foreign thread");
      asio::post(work, std::move(h));
    });
    gate.set_value();
  };
  co_await asio::async_initiate<decltype(use_awaitable), void()>(std::move(initiate), use_awaitable);
  event(Level::Info, kT, "resumed");
}

TEST_F(SpanExecutorTest, CompletionFromAForeignThreadResumesInTheTasksSpan) {
  asio::thread_pool pool(2);
  std::vector<std::thread> threads;
  Span root = Span::open("task", kT, Level::Info);
  bool finished =
      run_task(make_span_executor(pool.get_executor(), new_context(root)), wait_for_foreign_thread(&threads));
  for (auto& t : threads) t.join();
  ASSERT_TRUE(finished);
  pool.join();
  // The first event is raised on the foreign thread, outside the task's context, so its chain is
  // empty. The event after resumption sees task and io.
  EXPECT_EQ(chain_of(kT, 0), std::vector<std::string>{});  // the foreign thread is outside the task
  EXPECT_EQ(chain_of(kT, 1), (std::vector<std::string>{"task", "io"}));
}

awaitable<void> park_forever(std::promise<void>* parked) {
  Span span = Span::open("parked", kT, Level::Info);
  SpanGuard guard(span);
  // The 24-hour timer keeps the frame suspended for the rest of the test.
  asio::steady_timer timer(co_await asio::this_coro::executor, 24h);
  parked->set_value();
  co_await timer.async_wait(use_awaitable);
}

TEST_F(SpanExecutorTest, FrameDestroyedOutsideAnyHandlerPopsFromItsTaskContext) {
  auto faults = span_guard_faults();
  Span root = Span::open("task", kT, Level::Info);
  ContextRef ctx = new_context(root);
  auto io = std::make_unique<asio::io_context>();
  std::promise<void> parked;
  asio::co_spawn(make_span_executor(io->get_executor(), ctx), park_forever(&parked), asio::detached);
  // poll runs only the handlers that are ready, which takes the task up to its timer wait without
  // blocking.
  io->poll();
  ASSERT_EQ(parked.get_future().wait_for(0s), std::future_status::ready);
  ASSERT_EQ(ctx->stack().size(), 2u);
  EXPECT_EQ(current_span(), Span());  // this thread is not inside the task

  Span mine = Span::open("mine", kT, Level::Info);
  SpanGuard guard(mine);
  // Destroying the io_context destroys the parked frame on this thread. Its SpanGuard must pop
  // parked from ctx and leave this thread's mine in place.
  io.reset();  // destroys the suspended frame on this thread, outside any handler
  EXPECT_EQ(ctx->stack(), std::vector<Span>{root});
  EXPECT_EQ(current_span(), mine);
  EXPECT_EQ(span_guard_faults(), faults);
}

TEST_F(SpanExecutorTest, InlineExecutionInstallsAndRestoresTheContext) {
  asio::io_context io;
  ContextRef outer = new_context();
  ContextRef inner = new_context();
  std::vector<TaskContext*> seen;
  auto ex_outer = make_span_executor(io.get_executor(), outer);
  auto ex_inner = make_span_executor(io.get_executor(), inner);
  auto body = [&] {
    seen.push_back(current_context().get());
    // dispatch from the io_context's running thread runs the function inline. This checks that the
    // nested adapter installs inner and then restores outer.
    asio::dispatch(ex_inner, [&] { seen.push_back(current_context().get()); });  // runs inline
    seen.push_back(current_context().get());
  };
  asio::post(ex_outer, std::move(body));
  io.run();
  EXPECT_EQ(seen, (std::vector<TaskContext*>{outer.get(), inner.get(), outer.get()}));
  // After run returns, the test thread's context is no longer outer, so the posted call's scope
  // was undone.
  EXPECT_NE(current_context(), outer);
}

TEST_F(SpanExecutorTest, PropertiesAreForwardedAndKeepTheContext) {
  asio::io_context io;
  ContextRef ctx = new_context();
  auto ex = make_span_executor(io.get_executor(), ctx);

  EXPECT_EQ(&asio::query(ex, asio::execution::context), &io);
  // require goes to the inner executor and the result is wrapped again, so its type is
  // SpanExecutor over the inner require result, with the same context.
  auto never = asio::require(ex, asio::execution::blocking.never);
  static_assert(std::is_same_v<decltype(never), SpanExecutor<std::decay_t<decltype(asio::require(
                                                    io.get_executor(), asio::execution::blocking.never))>>>);
  EXPECT_EQ(never.context(), ctx);
  EXPECT_EQ(asio::query(never, asio::execution::blocking), asio::execution::blocking.never);

  {
    auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    EXPECT_EQ(tracked.context(), ctx);
    EXPECT_EQ(asio::query(tracked, asio::execution::outstanding_work), asio::execution::outstanding_work.tracked);
    // While the tracked copy is alive, a poll with no handlers leaves the io_context running. Once
    // the copy is destroyed, the next poll stops it.
    io.poll();  // a run loop with tracked work pending does not stop
    EXPECT_FALSE(io.stopped());
  }
  io.poll();
  EXPECT_TRUE(io.stopped());

  // Inside any_io_executor a preference re-wraps the inner result with the
  // same context.
  using Tracked = decltype(asio::prefer(ex, asio::execution::outstanding_work.tracked));
  // A preference on an any_io_executor goes through the type-erased wrapper. target succeeds only
  // if the wrapper stored the adapter's prefer result rather than the bare inner executor.
  asio::any_io_executor any = asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked);
  ASSERT_NE(any.target<Tracked>(), nullptr);
  EXPECT_EQ(any.target<Tracked>()->context(), ctx);
}

TEST_F(SpanExecutorTest, EqualityIsContextIdentityAndInnerExecutor) {
  asio::io_context io1, io2;
  ContextRef a = new_context();
  ContextRef b = new_context();
  // The same context over the same io_context compares equal; a different context or a different
  // inner executor does not.
  EXPECT_EQ(make_span_executor(io1.get_executor(), a), make_span_executor(io1.get_executor(), a));
  EXPECT_NE(make_span_executor(io1.get_executor(), a), make_span_executor(io1.get_executor(), b));
  EXPECT_NE(make_span_executor(io1.get_executor(), a), make_span_executor(io2.get_executor(), a));
  static_assert(sizeof(PoolSpanExecutor) == 24);
  static_assert(std::is_nothrow_copy_constructible_v<PoolSpanExecutor>);
}

}  // namespace
}  // namespace vorn::platform::trace
