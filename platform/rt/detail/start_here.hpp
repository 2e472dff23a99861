// Internal: the inner executor of a task started by `HereStarter::start`.
// It is the runtime's pool executor, except on the thread that is starting
// the task, while `start` runs there: a function of that task then runs
// on that thread, at once when the caller allows blocking, else after the
// running one returns (`start` runs those before it returns). Each start
// has a number that its executors carry and that the starting thread holds
// while it starts, so another task's functions never run there.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/query.hpp>

#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/trace/executor_adapter.hpp"

namespace vorn::platform::rt::detail {

// The start running on this thread.
struct StartSite {
  std::uint64_t id = 0;
  // Functions that must not run inside the call that handed them over.
  std::vector<std::move_only_function<void()>> deferred;
};

// The start on this thread; nullptr outside `HereStarter::start`.
StartSite* current_start_site() noexcept;

// Makes `site` this thread's start (with a number of its own) until the
// scope ends, then restores the previous one.
class StartScope {
 public:
  explicit StartScope(StartSite& site) noexcept;
  ~StartScope();
  StartScope(const StartScope&) = delete;
  StartScope& operator=(const StartScope&) = delete;

 private:
  StartSite* previous_;
};

template <class Inner>
class StartHereExecutor : public trace::ExecutorAdapter<StartHereExecutor, Inner> {
 public:
  StartHereExecutor(Inner inner, std::uint64_t site) noexcept
      : trace::ExecutorAdapter<StartHereExecutor, Inner>(std::move(inner)), site_(site) {}

  template <class F>
  void execute(F&& f) const {
    if (StartSite* here = current_start_site(); here != nullptr && here->id == site_) {
      namespace execution = boost::asio::execution;
      if (boost::asio::query(this->inner_, execution::blocking) == execution::blocking.never) {
        here->deferred.emplace_back(std::forward<F>(f));
      } else {
        std::decay_t<F> run(std::forward<F>(f));
        std::move(run)();
      }
      return;
    }
    this->inner_.execute(std::forward<F>(f));
  }

  friend bool operator==(const StartHereExecutor& a, const StartHereExecutor& b) noexcept {
    return a.site_ == b.site_ && a.inner_ == b.inner_;
  }

 private:
  template <template <class> class, class>
  friend class trace::ExecutorAdapter;
  template <class I>
  StartHereExecutor<I> rewrap(I inner) const {
    return {std::move(inner), site_};
  }

  std::uint64_t site_;
};

}  // namespace vorn::platform::rt::detail
