/*
 * Parks pool threads at process exit. It posts one handler per thread to park; each handler counts
 * itself in and then blocks for good on a shared condition variable. The caller waits until all
 * have checked in or the limit passes.
 */
#include "platform/rt/exit.hpp"

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <cstddef>

#include "platform/concurrent/guarded.hpp"
#include "platform/rt/blocking.hpp"

namespace vorn::platform::rt {

namespace {

void park(boost::asio::io_context& io, std::size_t n, std::chrono::milliseconds limit) {
  struct Park {
    concurrent::Guarded<std::size_t> parked;
    std::condition_variable cv;
  };
  auto* at = new Park;  // leaked: parked threads wait on it until the process ends
  for (std::size_t i = 0; i < n; ++i) {
    boost::asio::post(io.get_executor(), [at] {
      auto parked = at->parked.lock();
      ++*parked;
      at->cv.notify_all();
      // The predicate is always false, so a parked thread never returns; a spurious wakeup just
      // waits again.
      at->cv.wait(parked.unique_lock(), [] { return false; });
    });
  }
  auto parked = at->parked.lock();
  at->cv.wait_for(parked.unique_lock(), limit, [&] { return *parked >= n; });
}

}  // namespace

void park_threads(Runtime& rt, std::chrono::milliseconds limit) {
  // The caller's own thread is busy waiting here and would never take a handler, so counting it
  // would stretch every wait to the full limit.
  park(rt.executor().context(), rt.thread_count() - (rt.on_runtime_thread() ? 1 : 0), limit);
}

void park_blocking_pool(std::chrono::milliseconds limit) {
  auto [io, threads] = detail::started_blocking_pool();
  if (io == nullptr) return;
  park(*io, threads - (detail::on_blocking_thread() ? 1 : 0), limit);
}

}  // namespace vorn::platform::rt
