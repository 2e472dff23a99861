// `TaskSet<T>`: a group of tasks spawned on one Runtime whose results are
// collected in completion order with `next()`. Destroying the set aborts
// every task still running (each stops at its next cancellable suspension
// point and runs its destructors; the destructor does not wait for that).
// Thread-safe; `next()` resumes on the awaiting coroutine's executor.
//
// Example:
//   TaskSet<int> set(rt);
//   set.spawn(work(1));
//   set.spawn(work(2));
//   while (auto r = co_await set.next()) use(*r);   // Result<int, JoinError>
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/base/result.hpp"
#include "platform/concurrent/guarded.hpp"
#include "platform/rt/join_error.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/runtime.hpp"

namespace vorn::platform::rt {

template <class T>
class TaskSet {
 public:
  explicit TaskSet(Runtime& rt) : rt_(rt), state_(std::make_shared<State>()) {}
  ~TaskSet() { abort_all(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` with the context `ctx` (default: a fork of the caller's).
  void spawn(boost::asio::awaitable<T> task, trace::ContextRef ctx = trace::fork_context()) {
    auto core = std::make_shared<detail::TaskCore<T>>();
    std::weak_ptr<State> weak = state_;
    detail::TaskCore<T>* raw = core.get();
    core->set_on_done([weak, raw] {
      if (auto st = weak.lock()) st->finished(raw);
    });
    state_->tasks.lock()->running.emplace(raw, core);
    rt_.start(std::move(core), std::move(task), std::move(ctx));
  }

  // The result of the next task to finish (in completion order); None when
  // the set holds no task. REQUIRES: one next() at a time.
  boost::asio::awaitable<std::optional<Result<T, JoinError>>> next() {
    auto st = state_;
    for (;;) {
      {
        auto tasks = st->tasks.lock();
        if (!tasks->ready.empty()) {
          Result<T, JoinError> r = std::move(tasks->ready.front());
          tasks->ready.pop_front();
          co_return std::optional<Result<T, JoinError>>(std::move(r));
        }
        if (tasks->running.empty()) co_return std::nullopt;
      }
      co_await st->changed.notified();
    }
  }

  // Tasks running plus results not yet taken.
  std::size_t size() const {
    return state_->tasks.with([](const Tasks& tasks) { return tasks.running.size() + tasks.ready.size(); });
  }
  bool empty() const { return size() == 0; }

  // Aborts every running task; their results (kCancelled, or whatever they
  // finished with first) still arrive through next().
  void abort_all() {
    std::vector<std::shared_ptr<detail::TaskCore<T>>> live;
    {
      auto tasks = state_->tasks.lock();
      for (auto& [raw, core] : tasks->running) live.push_back(core);
    }
    for (auto& c : live) c->abort();
  }

 private:
  struct Tasks {
    std::unordered_map<detail::TaskCore<T>*, std::shared_ptr<detail::TaskCore<T>>> running;
    std::deque<Result<T, JoinError>> ready;
  };
  struct State {
    concurrent::Guarded<Tasks> tasks;
    Notify changed;

    void finished(detail::TaskCore<T>* raw) {
      {
        auto held = tasks.lock();
        auto it = held->running.find(raw);
        if (it == held->running.end()) return;
        held->ready.push_back(it->second->take_result());
        held->running.erase(it);
      }
      changed.notify_one();
    }
  };

  Runtime& rt_;
  std::shared_ptr<State> state_;
};

}  // namespace vorn::platform::rt
