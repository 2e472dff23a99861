// Test helper: a single-threaded io_context driven by the test itself, so
// that wake-ups and cancellations can be ordered exactly.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <list>
#include <memory>

namespace vorn::platform::rt::testing {

class Loop {
 public:
  // A coroutine started on the loop; `cancel()` emits terminal cancellation.
  struct Task {
    boost::asio::cancellation_signal signal;
    bool done = false;
    bool threw = false;
    void cancel() { signal.emit(boost::asio::cancellation_type::terminal); }
  };

  std::shared_ptr<Task> spawn(boost::asio::awaitable<void> body) {
    auto task = std::make_shared<Task>();
    auto done = [task](std::exception_ptr e) {
      task->done = true;
      task->threw = e != nullptr;
    };
    boost::asio::co_spawn(io, std::move(body),
                          boost::asio::bind_cancellation_slot(task->signal.slot(), std::move(done)));
    tasks_.push_back(task);
    return task;
  }

  // Runs everything ready now and what that makes ready.
  void poll() {
    io.restart();
    io.poll();
  }

  boost::asio::io_context io;

 private:
  std::list<std::shared_ptr<Task>> tasks_;
};

}  // namespace vorn::platform::rt::testing
