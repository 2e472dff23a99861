// Test helper: runs one awaitable to completion on a private io_context,
// driven by the calling thread, and returns its value. The awaitable's value
// type needs no default constructor. An exception escaping the coroutine is
// rethrown to the caller (gtest reports it as a failure of the test). The
// wait is bounded: a coroutine still running after the bound fails the test
// and throws, so a stuck test ends instead of hanging.
//
// Example:
//   auto reply = run_awaitable(client.get_commit(id));
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/trace/context.hpp"

namespace vorn::platform::rt::testing {

// How long run_awaitable waits before it gives up on a coroutine. The
// ThreadSanitizer build runs several times slower, more so on a busy machine.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::seconds kRunBound{180};
#else
inline constexpr std::chrono::seconds kRunBound{60};
#endif

namespace detail {
template <class T>
using Slot = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> task, Slot<T>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out.emplace();
  } else {
    out.emplace(co_await std::move(task));
  }
}
}  // namespace detail

template <class T>
T run_awaitable(boost::asio::awaitable<T> task, std::chrono::steady_clock::duration bound = kRunBound) {
  // Declared before the io_context: its destructor may still destroy a
  // coroutine frame that refers to them.
  detail::Slot<T> out;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::io_context io;
  auto done = [&failure, &finished](std::exception_ptr e) {
    failure = e;
    finished = true;
  };
  boost::asio::co_spawn(io, detail::store_into(std::move(task), out), std::move(done));
  io.run_for(bound);
  if (!finished) {
    ADD_FAILURE() << "coroutine did not finish in time";
    throw std::runtime_error("coroutine did not finish in time");
  }
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// `run_awaitable` as a step of a module call that began at `began` (the
// call context the binding runs each method body in).
template <class T>
T run_in_call(boost::asio::awaitable<T> task, std::chrono::steady_clock::time_point began) {
  trace::ScopedContext in_call(
      trace::ContextRef(new trace::TaskContext({}, std::make_shared<trace::CallClock>(began))));
  return run_awaitable(std::move(task));
}

}  // namespace vorn::platform::rt::testing
