// Task contexts: the span stack of one task, shared by every thread that
// resumes the task. A thread has a current context: the one installed by
// `ScopedContext` (what `SpanExecutor` does around every function it runs),
// or else the thread's own fallback context for code outside tasks (the Node
// main thread, foreign callback threads). Spans pushed by `SpanGuard` land on
// the current context, so events see their task's spans on any thread.
//
// `TaskContext` is thread-safe (parallel branches and bridge threads may touch
// one); `ContextRef` is a one-pointer handle with noexcept copy, move and
// destruction, as executors require.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/concurrent/guarded.hpp"
#include "platform/trace/span.hpp"

namespace vorn::platform::trace {

class ContextRef;

// The call a task works for (one call of the module's API): when it began,
// and the transfer time granted to it so far for the bytes it moves. One
// per call, shared by the call's task and the loads it waits for, so that
// every step of the call counts against one bound. Thread-safe.
struct CallClock {
  explicit CallClock(std::chrono::steady_clock::time_point began) : began(began) {}
  const std::chrono::steady_clock::time_point began;
  std::atomic<std::int64_t> granted_ns{0};

  void grant(std::chrono::nanoseconds time) {
    if (time.count() > 0) granted_ns.fetch_add(time.count(), std::memory_order_relaxed);
  }
  std::chrono::nanoseconds granted() const {
    return std::chrono::nanoseconds(granted_ns.load(std::memory_order_relaxed));
  }
};

class TaskContext {
 public:
  TaskContext() = default;
  explicit TaskContext(std::vector<Span> stack, std::shared_ptr<CallClock> call = nullptr)
      : stack_(std::move(stack)), call_(std::move(call)) {}
  TaskContext(const TaskContext&) = delete;
  TaskContext& operator=(const TaskContext&) = delete;

  // The innermost span (absent when the stack is empty).
  Span current() const;
  // A copy of the stack, outermost first.
  std::vector<Span> stack() const;

  // Pushes `span` (an absent span is not pushed).
  void push(Span span);
  // Removes `span`. Returns false, and counts a fault, when `span` was not the
  // innermost one; it is then removed from wherever it sits, if anywhere.
  bool pop(const SpanRecord* span);

  // The call this task works for; null outside calls. Set at creation.
  const std::shared_ptr<CallClock>& call() const { return call_; }

 private:
  friend class ContextRef;
  std::atomic<std::uint32_t> refs_{0};
  concurrent::Guarded<std::vector<Span>> stack_;
  const std::shared_ptr<CallClock> call_;
};

class ContextRef {
 public:
  ContextRef() noexcept = default;
  explicit ContextRef(TaskContext* ctx) noexcept : ctx_(ctx) { acquire(); }
  ContextRef(const ContextRef& other) noexcept : ctx_(other.ctx_) { acquire(); }
  ContextRef(ContextRef&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
  ContextRef& operator=(const ContextRef& other) noexcept {
    ContextRef copy(other);
    std::swap(ctx_, copy.ctx_);
    return *this;
  }
  ContextRef& operator=(ContextRef&& other) noexcept {
    ContextRef moved(std::move(other));
    std::swap(ctx_, moved.ctx_);
    return *this;
  }
  ~ContextRef() { release(); }

  TaskContext* get() const noexcept { return ctx_; }
  TaskContext* operator->() const noexcept { return ctx_; }
  explicit operator bool() const noexcept { return ctx_ != nullptr; }
  bool operator==(const ContextRef& other) const noexcept { return ctx_ == other.ctx_; }

 private:
  void acquire() noexcept {
    if (ctx_) ctx_->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (ctx_ && ctx_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete ctx_;
  }
  TaskContext* ctx_ = nullptr;
};

// The context of the task running on this thread, or the thread's fallback
// context outside tasks (created on first use).
ContextRef current_context();

// The innermost span of the current context; absent outside every span.
// Does not allocate.
Span current_span();

// A fresh context whose stack holds `root` (empty when `root` is absent):
// how a task runs inside a given span, e.g. a method body inside its
// instance's span.
ContextRef new_context(Span root = {});

// A fresh context holding a copy of the current stack: for a parallel branch
// that must not see its siblings' spans. It works for no call: a task
// spawned from a call (a prefetch, a listener) is not bound by its time.
ContextRef fork_context();

// A fresh context whose stack holds `root`, working for a new call that
// begins now: how the binding runs one method call.
ContextRef new_call_context(Span root = {});

// `fork_context`, working for the current task's call: for a load the call
// waits for, whose time counts against the call's bound. Outside a call (a
// sweeper, a prefetch) the load is a call of its own, beginning now, so
// that a call joining it later waits no longer than its own bound.
ContextRef fork_call_context();

// The call the current task works for; null outside calls.
std::shared_ptr<CallClock> current_call();

// Where a limit on a step that begins now counts from: the start of the
// call the current task works for, so that a call that waited its turn has
// that much less left; now outside calls, where each step of a background
// task (a sweeper's upload, a settling retried later) is bounded on its own.
// The one carrier of a call's start.
inline std::chrono::steady_clock::time_point limit_start() {
  const std::shared_ptr<CallClock> call = current_call();
  return call ? call->began : std::chrono::steady_clock::now();
}

// Makes `ctx` this thread's current context until destruction, then restores
// the previous one. An empty `ctx` selects the thread's fallback context.
// REQUIRES: destroyed on the thread that created it, in LIFO order.
class ScopedContext {
 public:
  explicit ScopedContext(ContextRef ctx) noexcept;
  ~ScopedContext();
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

 private:
  ContextRef ctx_;
  TaskContext* previous_;
};

// Enters a span: pushes it on the current context, and on destruction pops it
// from that same context (the guard may be destroyed on another thread, or
// outside any handler, when a coroutine frame goes away). A guard whose span
// is not innermost at destruction counts a fault (`span_guard_faults`) and
// never aborts. An absent span makes an inert guard.
class SpanGuard {
 public:
  explicit SpanGuard(Span span);
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  ContextRef ctx_;
  Span span_;
};

// How many span pops found their span out of place since the process started.
std::uint64_t span_guard_faults();

}  // namespace vorn::platform::trace
