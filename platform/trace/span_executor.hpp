// `SpanExecutor<Inner>`: an Asio executor adapter that makes every function
// it runs see one task context (its span stack), on whichever thread the
// inner executor runs it. Spawn each task on its own adapter and the task's
// spans follow it across co_await, thread hops and inline resumptions.
// Queries, requirements and preferences go to the inner executor; results
// are re-wrapped with the same context (outstanding_work.tracked included,
// so a run loop waits for pending work). Two adapters are equal when they
// share the context and their inner executors are equal. It fits inline in
// `any_io_executor` (24 bytes over a thread pool executor), so coroutines
// stay plain `awaitable<T>`. Copies are noexcept and thread-safe.
//
// Example:
//   auto ex = make_span_executor(pool.get_executor(), new_context(span));
//   co_spawn(ex, body(), detached);   // body's events belong to `span`
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/thread_pool.hpp>

#include <type_traits>
#include <utility>

#include "platform/trace/context.hpp"
#include "platform/trace/executor_adapter.hpp"

namespace vorn::platform::trace {

template <class Inner>
class SpanExecutor : public ExecutorAdapter<SpanExecutor, Inner> {
 public:
  SpanExecutor(Inner inner, ContextRef ctx) noexcept
      : ExecutorAdapter<SpanExecutor, Inner>(std::move(inner)), ctx_(std::move(ctx)) {}
  SpanExecutor(const SpanExecutor&) noexcept = default;
  SpanExecutor(SpanExecutor&&) noexcept = default;
  SpanExecutor& operator=(const SpanExecutor&) noexcept = default;
  SpanExecutor& operator=(SpanExecutor&&) noexcept = default;

  const ContextRef& context() const noexcept { return ctx_; }

  // Runs `f` on the inner executor with this adapter's context current
  // around the call (and the previous one restored after it).
  template <class F>
  void execute(F&& f) const {
    this->inner_.execute(Call<std::decay_t<F>>{ctx_, std::forward<F>(f)});
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.ctx_ == b.ctx_ && a.inner_ == b.inner_;
  }

 private:
  template <template <class> class, class>
  friend class ExecutorAdapter;
  template <class I>
  SpanExecutor<I> rewrap(I inner) const {
    return {std::move(inner), ctx_};
  }

  // Installs the context inside the function, not around `execute`: the
  // inner executor may run it later or on another thread.
  template <class F>
  struct Call {
    ContextRef ctx;
    F f;
    void operator()() {
      ScopedContext scope(std::move(ctx));
      std::move(f)();
    }
  };

  ContextRef ctx_;
};

template <class Inner>
SpanExecutor<Inner> make_span_executor(Inner inner, ContextRef ctx) noexcept {
  return SpanExecutor<Inner>(std::move(inner), std::move(ctx));
}

static_assert(sizeof(SpanExecutor<boost::asio::thread_pool::executor_type>) == 24,
              "must fit inline in any_io_executor");
static_assert(boost::asio::execution::is_executor<SpanExecutor<boost::asio::thread_pool::executor_type>>::value);

}  // namespace vorn::platform::trace
