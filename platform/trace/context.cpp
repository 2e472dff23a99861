/*
 * Keeps a per-thread stack of open spans in a TaskContext. ScopedContext makes a context current
 * on its thread and restores the previous one on destruction; outside any such scope a lazily
 * created thread-local fallback is used. SpanGuard pushes its span on construction and pops it
 * from that same context on destruction. The new_ and fork_ functions create contexts with an
 * empty, rooted or copied stack; the call variants also carry a CallClock that forks share. Pops
 * that are not last-in-first-out are counted in g_guard_faults.
 */
#include "platform/trace/context.hpp"

#include <algorithm>

namespace vorn::platform::trace {

namespace {

std::atomic<std::uint64_t> g_guard_faults{0};

// The context installed by ScopedContext on this thread; null outside tasks.
thread_local TaskContext* tl_current = nullptr;
// The context for code outside tasks on this thread, created on first use.
thread_local ContextRef tl_fallback;

// May return null before the fallback exists; readers then see no span, and no context is created.
TaskContext* current_or_fallback() noexcept { return tl_current ? tl_current : tl_fallback.get(); }

}  // namespace

Span TaskContext::current() const {
  return stack_.with([](const std::vector<Span>& stack) { return stack.empty() ? Span() : stack.back(); });
}

std::vector<Span> TaskContext::stack() const {
  return stack_.with([](const std::vector<Span>& stack) { return stack; });
}

void TaskContext::push(Span span) {
  // Empty spans are never stored, so the stack holds only real spans.
  if (!span) return;
  stack_.lock()->push_back(std::move(span));
}

// Returns true only when span is on top. Otherwise the fault is counted and the most recent
// matching entry is removed from wherever it sits: with [a, b], pop(a) leaves [b]. An unknown span
// changes nothing.
bool TaskContext::pop(const SpanRecord* span) {
  Span removed;  // released after the lock: it may hold the last reference to a chain
  auto stack = stack_.lock();
  if (!stack->empty() && stack->back().get() == span) {
    removed = std::move(stack->back());
    stack->pop_back();
    return true;
  }
  g_guard_faults.fetch_add(1, std::memory_order_relaxed);
  auto it = std::find_if(stack->rbegin(), stack->rend(), [&](const Span& s) { return s.get() == span; });
  if (it != stack->rend()) {
    removed = std::move(*it);
    // std::next(it).base() is the forward iterator to the same element it points at.
    stack->erase(std::next(it).base());
  }
  return false;
}

ContextRef current_context() {
  if (tl_current) return ContextRef(tl_current);
  // The fallback is created here, on first need, and lives for the thread.
  if (!tl_fallback) tl_fallback = ContextRef(new TaskContext());
  return tl_fallback;
}

Span current_span() {
  TaskContext* ctx = current_or_fallback();
  return ctx ? ctx->current() : Span();
}

ContextRef new_context(Span root) {
  std::vector<Span> stack;
  if (root) stack.push_back(std::move(root));
  return ContextRef(new TaskContext(std::move(stack)));
}

ContextRef fork_context() {
  TaskContext* ctx = current_or_fallback();
  return ContextRef(new TaskContext(ctx ? ctx->stack() : std::vector<Span>()));
}

ContextRef new_call_context(Span root) {
  std::vector<Span> stack;
  if (root) stack.push_back(std::move(root));
  // A new call context starts its clock now.
  return ContextRef(new TaskContext(std::move(stack), std::make_shared<CallClock>(std::chrono::steady_clock::now())));
}

ContextRef fork_call_context() {
  TaskContext* ctx = current_or_fallback();
  std::shared_ptr<CallClock> call = ctx ? ctx->call() : nullptr;
  // Forks share the parent's CallClock, so they measure the same call; a new clock starts only
  // when the parent has none.
  if (!call) call = std::make_shared<CallClock>(std::chrono::steady_clock::now());
  return ContextRef(new TaskContext(ctx ? ctx->stack() : std::vector<Span>(), std::move(call)));
}

std::shared_ptr<CallClock> current_call() {
  TaskContext* ctx = current_or_fallback();
  return ctx ? ctx->call() : nullptr;
}

// Saving the previous pointer lets nested scopes restore it, so scopes must end in reverse order
// on the same thread.
ScopedContext::ScopedContext(ContextRef ctx) noexcept : ctx_(std::move(ctx)), previous_(tl_current) {
  tl_current = ctx_.get();
}

ScopedContext::~ScopedContext() { tl_current = previous_; }

SpanGuard::SpanGuard(Span span) : span_(std::move(span)) {
  if (!span_) return;
  // The context is captured once, so the destructor pops from it even if another context became
  // current meanwhile.
  ctx_ = current_context();
  ctx_->push(span_);
}

SpanGuard::~SpanGuard() {
  if (span_) ctx_->pop(span_.get());
}

std::uint64_t span_guard_faults() { return g_guard_faults.load(std::memory_order_relaxed); }

}  // namespace vorn::platform::trace
