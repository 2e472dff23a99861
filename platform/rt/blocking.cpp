/*
 * A process-wide pool of detached threads runs one io_context, created on first call and never
 * torn down. Each thread runs the start hook, marks itself as a blocking thread and runs the
 * context. started_blocking_pool reports the pool without creating it. run_blocking_at posts due
 * work at once, otherwise parks it on a timer that its own handler keeps alive.
 */
#include "platform/rt/blocking.hpp"

#include "platform/rt/exit.hpp"
#include "platform/rt/thread_start.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <thread>
#include <vector>

namespace vorn::platform::rt::detail {

namespace {
thread_local bool t_blocking = false;

struct BlockingPool {
  boost::asio::io_context io;
  // Keeps run() from returning on an empty queue, so threads last for the process.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;

  explicit BlockingPool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      threads.emplace_back([this] {
        run_thread_start_hook();
        t_blocking = true;
        io.run();
      });
    for (auto& t : threads) t.detach();
  }
};

std::atomic<BlockingPool*> g_started{nullptr};  // set once the pool runs
}  // namespace

boost::asio::io_context& blocking_pool() {
  // Never destroyed: its threads end with the process.
  static BlockingPool* pool = [] {
    // At least eight threads: 4 hardware threads give max(8, 8) = 8, 16 give 32.
    auto* made = new BlockingPool(std::max<std::size_t>(8, 2 * std::thread::hardware_concurrency()));
    g_started.store(made, std::memory_order_release);
    return made;
  }();
  return pool->io;
}

std::pair<boost::asio::io_context*, std::size_t> started_blocking_pool() {
  BlockingPool* pool = g_started.load(std::memory_order_acquire);
  if (pool == nullptr) return {nullptr, 0};
  return {&pool->io, pool->threads.size()};
}

bool on_blocking_thread() { return t_blocking; }

}  // namespace vorn::platform::rt::detail

namespace vorn::platform::rt {

void run_blocking_at(std::chrono::steady_clock::time_point due, std::function<void()> f) {
  auto& pool = detail::blocking_pool();
  if (due <= std::chrono::steady_clock::now()) {
    boost::asio::post(pool, std::move(f));
    return;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(pool, due);
  // The error code is ignored, so f runs however the wait ends.
  timer->async_wait([timer, f = std::move(f)](const boost::system::error_code&) { f(); });
}

}  // namespace vorn::platform::rt
