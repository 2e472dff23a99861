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
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/thread_pool.hpp>

#include <type_traits>
#include <utility>

#include "platform/trace/context.hpp"

namespace vorn::platform::trace {

template <class Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, ContextRef ctx) noexcept : inner_(std::move(inner)), ctx_(std::move(ctx)) {}
  SpanExecutor(const SpanExecutor&) noexcept = default;
  SpanExecutor(SpanExecutor&&) noexcept = default;
  SpanExecutor& operator=(const SpanExecutor&) noexcept = default;
  SpanExecutor& operator=(SpanExecutor&&) noexcept = default;

  const Inner& inner_executor() const noexcept { return inner_; }
  const ContextRef& context() const noexcept { return ctx_; }

  // Runs `f` on the inner executor with this adapter's context current
  // around the call (and the previous one restored after it).
  template <class F>
  void execute(F&& f) const {
    inner_.execute(Call<std::decay_t<F>>{ctx_, std::forward<F>(f)});
  }

  template <class P>
    requires boost::asio::can_query<const Inner&, const P&>::value
  auto query(const P& p) const noexcept(boost::asio::is_nothrow_query<const Inner&, const P&>::value) ->
      typename boost::asio::query_result<const Inner&, const P&>::type {
    return boost::asio::query(inner_, p);
  }

  template <class P>
    requires boost::asio::can_require<const Inner&, const P&>::value
  auto require(const P& p) const
      -> SpanExecutor<std::decay_t<typename boost::asio::require_result<const Inner&, const P&>::type>> {
    return {boost::asio::require(inner_, p), ctx_};
  }

  template <class P>
    requires boost::asio::can_prefer<const Inner&, const P&>::value
  auto prefer(const P& p) const
      -> SpanExecutor<std::decay_t<typename boost::asio::prefer_result<const Inner&, const P&>::type>> {
    return {boost::asio::prefer(inner_, p), ctx_};
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.ctx_ == b.ctx_ && a.inner_ == b.inner_;
  }

 private:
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

  Inner inner_;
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
