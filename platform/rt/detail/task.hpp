// Internal: the shared record of one spawned task (result, abort signal,
// joiners, completion hook) and the runtime's registry of live tasks.
// A TaskCore is shared by the JoinHandle, the running coroutine's completion
// handler and the registry (weakly). Its cancellation signal is touched only
// on the task's own strand (abort dispatches there).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "platform/base/result.hpp"
#include "platform/concurrent/guarded.hpp"
#include "platform/rt/detail/wait_site.hpp"
#include "platform/rt/join_error.hpp"

namespace vorn::platform::rt::detail {

class TaskCoreBase;

// Live tasks of one runtime, so that its destruction can abort them.
class TaskRegistry {
 public:
  // Adds `task`; aborts it at once when the runtime is shutting down.
  void add(const std::shared_ptr<TaskCoreBase>& task);
  void remove(const TaskCoreBase* task);
  // Aborts every live task; tasks added later are aborted as they come.
  void abort_all_and_close();

 private:
  struct Live {
    std::unordered_map<const TaskCoreBase*, std::weak_ptr<TaskCoreBase>> tasks;
    bool closing = false;
  };
  concurrent::Guarded<Live> live_;
};

class TaskCoreBase : public std::enable_shared_from_this<TaskCoreBase> {
 public:
  virtual ~TaskCoreBase() = default;

  // REQUIRES: called once, before the task starts.
  void bind(boost::asio::any_io_executor ex, std::shared_ptr<TaskRegistry> registry);
  // REQUIRES: called before the task starts. Runs after the task ends, on its strand.
  void set_on_done(std::function<void()> hook) { on_done_ = std::move(hook); }

  void abort();
  bool finished() const;
  // REQUIRES: mu_ held.
  bool finished_locked() const { return done_; }

  // On the task's strand, before the body runs: false when an abort came
  // first. Until then an abort only marks the task, since the coroutine's
  // cancellation state does not exist yet or would make its runner throw.
  bool begin();
  // On the task's strand, once the body has ended (with `e` when it threw).
  void finish(std::exception_ptr e);

  boost::asio::cancellation_slot slot() { return signal_.slot(); }

  mutable std::mutex mu_;
  WaitSite<std::monostate> joiners_{mu_};

 protected:
  bool started_ = false;            // guarded by mu_
  bool done_ = false;               // guarded by mu_
  bool abort_requested_ = false;    // guarded by mu_
  std::optional<JoinError> error_;  // guarded by mu_

 private:
  boost::asio::cancellation_signal signal_;  // used on the task's strand only
  boost::asio::any_io_executor ex_;
  std::shared_ptr<TaskRegistry> registry_;
  std::function<void()> on_done_;
};

template <class T>
class TaskCore : public TaskCoreBase {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  void set_value(Stored v) {
    std::lock_guard lock(mu_);
    value_.emplace(std::move(v));
  }

  // The outcome; a second call reports kPanicked "result already taken".
  // REQUIRES: finished().
  [[nodiscard]] Result<T, JoinError> take_result() {
    std::lock_guard lock(mu_);
    if (error_) return Err(*error_);
    if (!value_) return Err(JoinError{JoinError::Kind::kPanicked, "result already taken"});
    if constexpr (std::is_void_v<T>) {
      value_.reset();
      return {};
    } else {
      T v = std::move(*value_);
      value_.reset();
      return v;
    }
  }

 private:
  std::optional<Stored> value_;  // guarded by mu_
};

// A task record whose completion hook hands the outcome to `on_done`.
template <class T>
std::shared_ptr<TaskCore<T>> core_reporting_to(std::function<void(Result<T, JoinError>)> on_done) {
  auto core = std::make_shared<TaskCore<T>>();
  core->set_on_done([task = core.get(), on_done = std::move(on_done)] { on_done(task->take_result()); });
  return core;
}

// Completes once `core` has finished.
boost::asio::awaitable<void> wait_done(std::shared_ptr<TaskCoreBase> core);

template <class T>
boost::asio::awaitable<void> run_body(std::shared_ptr<TaskCore<T>> core, boost::asio::awaitable<T> task) {
  if (!core->begin()) throw_cancelled();
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    core->set_value(std::monostate{});
  } else {
    T value = co_await std::move(task);
    core->set_value(std::move(value));
  }
}

template <class Executor, class T>
void launch(const Executor& ex, std::shared_ptr<TaskCore<T>> core, boost::asio::awaitable<T> task) {
  auto body = run_body(core, std::move(task));
  auto slot = core->slot();
  auto done = [core](std::exception_ptr e) { core->finish(e); };
  boost::asio::co_spawn(ex, std::move(body),
                        boost::asio::bind_cancellation_slot(slot, boost::asio::bind_executor(ex, std::move(done))));
}

// A one-time signal a plain thread can block on.
class BlockingWait {
 public:
  void signal() {
    *done_.lock() = true;
    cv_.notify_all();
  }
  void wait() {
    auto done = done_.lock();
    cv_.wait(done.unique_lock(), [&] { return *done; });
  }

 private:
  concurrent::Guarded<bool> done_;
  std::condition_variable cv_;
};

}  // namespace vorn::platform::rt::detail
