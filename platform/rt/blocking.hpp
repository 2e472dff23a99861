// `spawn_blocking(f)`: runs blocking code (file I/O, libcurl) on the
// process-wide blocking pool, never on a runtime thread, and resumes the
// awaiting coroutine on its own executor with f's result. An exception
// thrown by f is rethrown in the awaiting coroutine (f should not throw:
// errors are values). f cannot be interrupted: a cancelled waiter still
// resumes only once f has returned (its result is then dropped by the abort).
// `run_blocking_at(due, f)` runs f on the same pool once `due` has come, for
// upkeep that nobody waits for.
//
// Example:
//   Result<Bytes, IoError> data = co_await spawn_blocking([path] { return read_file(path); });
//   run_blocking_at(std::chrono::steady_clock::now() + 50ms, [] { trim(); });
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn::platform::rt {

namespace detail {
// The process-wide blocking pool (created on first use, never destroyed).
boost::asio::io_context& blocking_pool();
// Whether the calling thread belongs to the blocking pool.
bool on_blocking_thread();

template <class R>
struct BlockingOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;
};
}  // namespace detail

// Runs `f` on the blocking pool once `due` has come (soon when it is past).
// Nothing waits for it, so `f` keeps what it needs and must not throw.
void run_blocking_at(std::chrono::steady_clock::time_point due, std::function<void()> f);

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::BlockingOutcome<R>;
  auto init = [](auto handler, F fn) {
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    auto job = [handler = std::move(handler), work, fn = std::optional<F>(std::move(fn))]() mutable {
      Outcome out;
      try {
        if constexpr (std::is_void_v<R>) {
          (*fn)();
          out.value.emplace();
        } else {
          out.value.emplace((*fn)());
        }
      } catch (...) {
        out.error = std::current_exception();
      }
      // What the function captured goes before the caller resumes: a caller
      // may rightly expect to be its last owner.
      fn.reset();
      auto deliver = [handler = std::move(handler), out = std::move(out)]() mutable {
        std::move(handler)(std::move(out));
      };
      boost::asio::post(work, std::move(deliver));
    };
    boost::asio::post(detail::blocking_pool().get_executor(), std::move(job));
  };
  Outcome out = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome)>(
      std::move(init), boost::asio::use_awaitable, std::move(f));
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

}  // namespace vorn::platform::rt
