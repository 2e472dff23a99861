// `select(a, b)`: runs two awaitables concurrently and completes with the
// first to finish, as a variant whose index says which (void results become
// std::monostate). The other branch is cancelled and has ended before select
// returns. Each branch runs on the caller's executor (for a spawned task, its
// strand: branches interleave, never run in parallel) with its own fork of
// the caller's task context, so branch spans do not leak into each other.
// The first branch to finish wins even when it finished by throwing: the
// exception is rethrown (this library's waits only throw when cancelled, so
// race non-throwing branches). If the loser completes before its
// cancellation lands, its result is discarded; this library's waits return a
// grant they could not deliver, but other operations may not.
//
// Example:
//   auto r = co_await select(queue.recv(), stop.recv());
//   if (r.index() == 1) co_return;   // stopped
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/trace/context.hpp"
#include "platform/trace/span_executor.hpp"

namespace vorn::platform::rt {

template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<SelectValue<T>>> lift(boost::asio::awaitable<T> a) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
    co_return std::monostate{};
  } else {
    T v = co_await std::move(a);
    co_return std::optional<T>(std::move(v));
  }
}
}  // namespace detail

template <class A, class B>
boost::asio::awaitable<std::variant<SelectValue<A>, SelectValue<B>>> select(boost::asio::awaitable<A> a,
                                                                           boost::asio::awaitable<B> b) {
  namespace asio = boost::asio;
  using Out = std::variant<SelectValue<A>, SelectValue<B>>;
  auto ex = co_await asio::this_coro::executor;
  auto ea = trace::make_span_executor(ex, trace::fork_context());
  auto eb = trace::make_span_executor(ex, trace::fork_context());
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ea, detail::lift(std::move(a)), asio::deferred),
                                                       asio::co_spawn(eb, detail::lift(std::move(b)), asio::deferred));
  auto [order, ea_err, ra, eb_err, rb] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (ea_err) std::rethrow_exception(ea_err);
    co_return Out(std::in_place_index<0>, std::move(*ra));
  }
  if (eb_err) std::rethrow_exception(eb_err);
  co_return Out(std::in_place_index<1>, std::move(*rb));
}

}  // namespace vorn::platform::rt
