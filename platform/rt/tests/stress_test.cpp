// Many tasks on a 4-thread runtime hammering the read-write lock, the
// sharded map and the channels; run it under TSan and ASan+UBSan.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/concurrent/sharded_map.hpp"
#include "platform/rt/async_rwlock.hpp"
#include "platform/rt/broadcast.hpp"
#include "platform/rt/queue.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/select.hpp"
#include "platform/rt/semaphore.hpp"
#include "platform/rt/task_set.hpp"
#include "platform/rt/time.hpp"

namespace vorn::platform::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// 64 workers of 200 rounds each make 12,800 queue sends and broadcast events, the counts run_all
// checks against the consumer and the listener.
constexpr int kWorkers = 64;
constexpr int kRounds = 200;

// State every worker shares through one shared_ptr; the counters let a worker detect broken
// exclusion while it holds a guard or permit, and violations gathers every break so the test can
// expect zero.
struct Shared {
  AsyncRwLock lock;
  int readers_inside = 0;         // guarded by lock (atomically updated by readers)
  std::atomic<int> readers{0};
  int writers_inside = 0;         // written only under the write lock
  std::uint64_t total = 0;        // written only under the write lock
  std::atomic<int> violations{0};
  concurrent::ShardedMap<int, int> map;
  Queue<int> queue{16};
  // in_sem counts the holders of these three permits; a fourth holder counted at the same time is
  // a violation.
  Semaphore sem{3};
  std::atomic<int> in_sem{0};
};

// Reposts the coroutine to its executor so other tasks run while the caller holds a guard or
// permit, which gives the overlap checks a chance to see a break.
asio::awaitable<void> yield_now() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

asio::awaitable<int> worker(std::shared_ptr<Shared> s, int id, BroadcastSender<int> events) {
  for (int i = 0; i < kRounds; ++i) {
    // One round in five writes: for any id, exactly 40 of the values 0..199 satisfy (i + id) % 5
    // == 0, and 64 × 40 = 2560 = kWorkers * kRounds / 5, the total the test expects.
    if ((i + id) % 5 == 0) {
      auto g = co_await s->lock.write();
      // A writer must find no other writer and no counted reader inside.
      if (s->writers_inside != 0 || s->readers.load() != 0) s->violations.fetch_add(1);
      ++s->writers_inside;
      co_await yield_now();
      ++s->total;
      --s->writers_inside;
    } else {
      auto g = co_await s->lock.read();
      // readers is raised only while the read guard is held, so a writer that sees it above zero
      // overlaps a reader.
      s->readers.fetch_add(1);
      if (s->writers_inside != 0) s->violations.fetch_add(1);
      co_await yield_now();
      s->readers.fetch_sub(1);
    }
    {
      auto permit = co_await s->sem.acquire();
      // fetch_add returns the count before this holder, so a value of 3 means three holders were
      // already inside.
      if (s->in_sem.fetch_add(1) >= 3) s->violations.fetch_add(1);
      co_await yield_now();
      s->in_sem.fetch_sub(1);
    }
    // Keys fall in 0..96 and are shared between workers; for example id 1, round 3 gives 203 % 97
    // = 9.
    const int key = (id * kRounds + i) % 97;
    {
      // The braces end the entry's lifetime before the remove on the same key below.
      auto e = s->map.entry(key);
      e.or_insert_with([] { return 0; }) += 1;
    }
    if (i % 7 == 0) s->map.remove(key);
    Result<void, int> sent = co_await s->queue.send(id);
    // The queue is still open while workers run, so a failed send counts as a violation.
    if (!sent.has_value()) s->violations.fetch_add(1);
    (void)events.send(i);
    // Every 13th round races a zero sleep against a yield, so select has to end whichever loses.
    if (i % 13 == 0) co_await select(sleep(0ms), yield_now());
  }
  co_return id;
}

asio::awaitable<int> consumer(std::shared_ptr<Shared> s) {
  int n = 0;
  while (auto v = co_await s->queue.recv()) ++n;
  co_return n;
}

asio::awaitable<std::uint64_t> listener(BroadcastReceiver<int> rx) {
  std::uint64_t seen = 0;
  for (;;) {
    auto r = co_await rx.recv();
    if (r.has_value()) {
      ++seen;
    } else if (auto* lag = std::get_if<BroadcastLagged>(&r.error())) {
      seen += lag->skipped;
    } else {
      co_return seen;
    }
  }
}

asio::awaitable<std::string> run_all(Runtime& rt, std::shared_ptr<Shared> s) {
  auto [tx, rx] = make_broadcast<int>(32);
  JoinHandle<int> consuming = rt.spawn(consumer(s));
  JoinHandle<std::uint64_t> listening = rt.spawn(listener(std::move(rx)));
  {
    TaskSet<int> workers(rt);
    // Each worker holds its own copy of tx, so the listener can end only once all workers and
    // run_all's copy are gone.
    for (int id = 0; id < kWorkers; ++id) workers.spawn(worker(s, id, tx));
    int finished = 0;
    while (auto r = co_await workers.next())
      if (r->has_value()) ++finished;
    if (finished != kWorkers) co_return "workers finished: " + std::to_string(finished);
  }
  { auto gone = std::move(tx); }
  // Closing only after all workers returned means every send already happened, so the consumer's
  // count is final.
  s->queue.close();
  auto consumed = co_await consuming.join();
  auto heard = co_await listening.join();
  if (!consumed.has_value() || *consumed != kWorkers * kRounds) co_return std::string("consumed wrong count");
  if (!heard.has_value() || *heard != static_cast<std::uint64_t>(kWorkers * kRounds))
    co_return std::string("broadcast lost count");
  co_return std::string("ok");
}

TEST(Stress, TasksOnFourThreadsKeepEveryInvariant) {
  Runtime rt("rt-stress", 4);
  auto s = std::make_shared<Shared>();
  // The 60-second timeout turns a deadlock into a failed test instead of a hang; the outer result
  // comes from block_on, the inner one from timeout.
  auto r = rt.block_on(timeout(60s, run_all(rt, s)));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << "stress run did not finish";
  EXPECT_EQ(**r, "ok");
  EXPECT_EQ(s->violations.load(), 0);
  // total is read without the lock because block_on has returned and every worker has ended.
  EXPECT_EQ(s->total, static_cast<std::uint64_t>(kWorkers * kRounds / 5));
  std::size_t visited = 0;
  // Comparing the visited entries with size checks that the map's count matches its contents after
  // concurrent inserts and removes.
  s->map.for_each([&](int, int) { ++visited; });
  EXPECT_EQ(visited, s->map.size());
}

}  // namespace
}  // namespace vorn::platform::rt
