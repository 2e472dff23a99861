// Test helper: runs one awaitable to completion on a private io_context and
// returns its value. The io_context runs on the calling thread until the
// coroutine ends; an exception escaping the coroutine fails the test.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace vorn::sdk::test {

template <class T>
T run_awaitable(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  std::optional<T> out;
  auto done = [&out](std::exception_ptr e, T v) {
    if (e) {
      ADD_FAILURE() << "coroutine threw";
      return;
    }
    out.emplace(std::move(v));
  };
  boost::asio::co_spawn(io, std::move(aw), std::move(done));
  io.run();
  if (!out) throw std::runtime_error("coroutine did not produce a value");
  return std::move(*out);
}

}  // namespace vorn::sdk::test
