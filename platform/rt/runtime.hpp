// `Runtime`: a named pool of threads running tasks (Asio C++20 coroutines).
// `spawn` starts a task on its own strand, wrapped in a span executor whose
// context is, by default, a fork of the spawner's current context (the task
// sees the spawner's spans, not its siblings'), and returns a `JoinHandle`.
// Dropping a JoinHandle detaches the task; `abort()` cancels it: the task
// stops at its next cancellable suspension point (every wait of this library,
// timers, sockets) and its destructors run. Destroying a Runtime aborts every
// task it still runs and joins its threads: tasks must respond to abort.
// `system()` is the process-wide runtime, created on first use and never
// destroyed. `block_on` runs a task from a thread outside the runtime and
// waits for it. `spawn_blocking` (blocking.hpp) runs blocking code elsewhere.
// Thread-safe.
//
// Example:
//   Runtime rt("binding", 4);
//   JoinHandle<int> h = rt.spawn(compute());
//   Result<int, JoinError> r = rt.block_on(std::move(h).join());   // or co_await h.join()
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/rt/detail/task.hpp"
#include "platform/rt/join_error.hpp"
#include "platform/trace/context.hpp"
#include "platform/trace/span_executor.hpp"

namespace vorn::platform::rt {

template <class T>
class TaskSet;

template <class T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // The task's result, once it ends: its value, or kCancelled after an
  // abort, or kPanicked when it threw. REQUIRES: called once.
  [[nodiscard]] boost::asio::awaitable<Result<T, JoinError>> join() {
    auto core = core_;
    co_await detail::wait_done(core);
    co_return core->take_result();
  }

  // Cancels the task (asynchronously; a no-op once it has ended).
  void abort() const { core_->abort(); }
  bool is_finished() const { return core_->finished(); }

 private:
  friend class Runtime;
  explicit JoinHandle(std::shared_ptr<detail::TaskCore<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::TaskCore<T>> core_;
};

class Runtime {
 public:
  // Starts `threads` threads (at least 1) named after `name`.
  Runtime(std::string name, std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide system runtime: hardware concurrency threads, at least 2.
  static Runtime& system();

  const std::string& name() const { return name_; }
  std::size_t thread_count() const { return threads_.size(); }
  // The pool's executor, without a task context: for long-lived I/O objects.
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  // Whether the calling thread is one of this runtime's threads.
  bool on_runtime_thread() const;

  // Starts `task` with the context `ctx` (default: a fork of the caller's).
  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> task, trace::ContextRef ctx = trace::fork_context()) {
    auto core = std::make_shared<detail::TaskCore<T>>();
    start(core, std::move(task), std::move(ctx));
    return JoinHandle<T>(std::move(core));
  }

  // Runs `task` here and waits for its result.
  // REQUIRES: not called on one of this runtime's threads (it would block
  // the thread the task may need).
  template <class T>
  [[nodiscard]] Result<T, JoinError> block_on(boost::asio::awaitable<T> task,
                                              trace::ContextRef ctx = trace::fork_context()) {
    auto core = std::make_shared<detail::TaskCore<T>>();
    auto sync = std::make_shared<detail::BlockingWait>();
    core->set_on_done([sync] { sync->signal(); });
    start(core, std::move(task), std::move(ctx));
    sync->wait();
    return core->take_result();
  }

  // Starts `task` with the context `ctx`, detached; once it ends, `on_done`
  // is given its outcome (as `JoinHandle::join` gives it), on its strand.
  template <class T>
  void spawn_then(boost::asio::awaitable<T> task, trace::ContextRef ctx,
                  std::type_identity_t<std::function<void(Result<T, JoinError>)>> on_done) {
    start(detail::core_reporting_to<T>(std::move(on_done)), std::move(task), std::move(ctx));
  }

 private:
  template <class T>
  friend class TaskSet;

  template <class T>
  void start(std::shared_ptr<detail::TaskCore<T>> core, boost::asio::awaitable<T> task, trace::ContextRef ctx) {
    auto ex = trace::make_span_executor(boost::asio::make_strand(io_.get_executor()), std::move(ctx));
    core->bind(boost::asio::any_io_executor(ex), registry_);
    detail::launch(ex, core, std::move(task));
  }

  std::string name_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::shared_ptr<detail::TaskRegistry> registry_;
  std::vector<std::thread> threads_;
};

}  // namespace vorn::platform::rt
