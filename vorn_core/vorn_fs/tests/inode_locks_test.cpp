#include "vorn_core/vorn_fs/inode_locks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

namespace vorn::core {
namespace {

namespace asio = boost::asio;

// Appends "<id>:" then yields, then "<id>." under the lock of `addr`: with
// mutual exclusion each task's two marks sit together.
asio::awaitable<void> marked(InodeLocks& locks, std::uint64_t addr, int id, std::string& log) {
  auto guard = co_await locks.lock(addr);
  log += std::to_string(id) + ":";
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  log += std::to_string(id) + ".";
}

TEST(InodeLocks, HoldersOfOneNumberTakeTurnsAndTheTableEmpties) {
  InodeLocks locks;
  std::string same;
  std::string other;
  asio::io_context io;
  for (int id = 0; id < 4; ++id) asio::co_spawn(io, marked(locks, 5, id, same), asio::detached);
  for (int id = 0; id < 2; ++id) asio::co_spawn(io, marked(locks, 6 + id, id, other), asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(same, "0:0.1:1.2:2.3:3.");  // FIFO, never interleaved
  EXPECT_EQ(other, "0:1:0.1.");         // distinct numbers do not wait for each other
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace vorn::core
