// `HereStarter`: starts tasks of a runtime on the calling thread. A task runs
// there until it first waits; what follows a wait that ends after `start`
// returned runs on the runtime's threads, as for `Runtime::spawn`, while a
// wait that ends before (a timer that fires early, a permit already there)
// may go on here. A task that never waits has ended, its completion hook
// run, when `start` returns, and no thread of the runtime was woken for it.
// Meant for short tasks started from a thread outside the runtime, which is
// busy meanwhile. `abort_all` aborts the tasks it started that still run
// (call it before the runtime goes, as the runtime does for its own).
// `start` may be called from any thread; one instance serves many.
//
// Example:
//   HereStarter here(rt);
//   here.start(compute(), trace::fork_context(), [](Result<int, JoinError> r) { ... });
//   // compute's first steps ran here; a compute that never waits has reported
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>
#include <type_traits>

#include "platform/base/result.hpp"
#include "platform/rt/detail/start_here.hpp"
#include "platform/rt/detail/task.hpp"
#include "platform/rt/join_error.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/trace/context.hpp"
#include "platform/trace/span_executor.hpp"

namespace vorn::platform::rt {

class HereStarter {
 public:
  explicit HereStarter(Runtime& runtime);
  HereStarter(const HereStarter&) = delete;
  HereStarter& operator=(const HereStarter&) = delete;

  // Starts `task` with the context `ctx` on this thread, detached; once it
  // ends, `on_done` is given its outcome (as `Runtime::spawn_then`).
  template <class T>
  void start(boost::asio::awaitable<T> task, trace::ContextRef ctx,
             std::type_identity_t<std::function<void(Result<T, JoinError>)>> on_done) {
    auto core = detail::core_reporting_to<T>(std::move(on_done));
    detail::StartSite site;
    detail::StartScope scope(site);
    auto ex = trace::make_span_executor(
        boost::asio::make_strand(detail::StartHereExecutor(runtime_.executor(), site.id)), std::move(ctx));
    core->bind(boost::asio::any_io_executor(ex), registry_);
    detail::launch(ex, std::move(core), std::move(task));
    run_deferred(site);
  }

  // Aborts every task started here that still runs, and any started later.
  void abort_all();

 private:
  // Runs what the start deferred, in order, here; past a bound, hands the
  // rest to the runtime's threads.
  void run_deferred(detail::StartSite& site);

  Runtime& runtime_;
  std::shared_ptr<detail::TaskRegistry> registry_;
};

}  // namespace vorn::platform::rt
