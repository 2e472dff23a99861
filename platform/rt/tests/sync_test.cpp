/*
 * Drives Notify, Semaphore, AsyncMutex and AsyncRwLock through a test Loop whose spawned
 * coroutines run only when poll() is called, so each test can place notifies, releases and
 * cancellations at exact points between steps. Tasks are observed through the handle spawn returns
 * (done, threw, cancel), and shared vectors and flags record the order of entry and exit. Several
 * tests queue a cancel before a grant in the same poll to check that a permit or lock handed to a
 * waiter that is dying moves on to the next waiter or is stored, never lost. Fixtures own their
 * holders through unique_ptr so that references handed out stay valid as the vectors grow.
 */
#include "platform/rt/notify.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/rt/async_mutex.hpp"
#include "platform/rt/async_rwlock.hpp"
#include "platform/rt/semaphore.hpp"
#include "platform/rt/tests/loop.hpp"

namespace vorn::platform::rt {
namespace {

namespace asio = boost::asio;
using testing::Loop;

// woken is raised only after notified() completes normally, so a cancelled waiter leaves it
// unchanged.
asio::awaitable<void> wait_and_count(Notify& n, int& woken) {
  co_await n.notified();
  ++woken;
}

TEST(Notify, ManyNotifiesBeforeAWaitGiveOneWake) {
  Loop loop;
  Notify n;
  // Three notifies with nobody waiting store a single permit: the first waiter takes it and the
  // second stays suspended until the notify below.
  n.notify_one();
  n.notify_one();
  n.notify_one();
  int woken = 0;
  loop.spawn(wait_and_count(n, woken));
  auto second = loop.spawn(wait_and_count(n, woken));
  loop.poll();
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(second->done);
  n.notify_one();
  loop.poll();
  EXPECT_EQ(woken, 2);
}

TEST(Notify, NotifyWithAWaiterWakesItAndStoresNoPermit) {
  Loop loop;
  Notify n;
  int woken = 0;
  loop.spawn(wait_and_count(n, woken));
  loop.poll();
  n.notify_one();
  loop.poll();
  EXPECT_EQ(woken, 1);
  // The earlier notify went straight to the waiter, so no permit is left and this late waiter
  // stays suspended.
  auto late = loop.spawn(wait_and_count(n, woken));
  loop.poll();
  EXPECT_FALSE(late->done);
  n.notify_waiters();
  loop.poll();
  EXPECT_EQ(woken, 2);
}

TEST(Notify, NotifyWaitersWakesAllAndStoresNoPermit) {
  Loop loop;
  Notify n;
  int woken = 0;
  for (int i = 0; i < 3; ++i) loop.spawn(wait_and_count(n, woken));
  loop.poll();
  n.notify_waiters();
  loop.poll();
  EXPECT_EQ(woken, 3);
  // notify_waiters stored nothing, so this waiter, arriving after it, stays suspended.
  auto late = loop.spawn(wait_and_count(n, woken));
  loop.poll();
  EXPECT_FALSE(late->done);
  // Ends the late waiter before the Notify and the Loop go out of scope.
  late->cancel();
  loop.poll();
}

TEST(Notify, CancelledQueuedWaiterLeavesAndDoesNotTakeTheNextPermit) {
  Loop loop;
  Notify n;
  int woken = 0;
  auto first = loop.spawn(wait_and_count(n, woken));
  loop.poll();
  first->cancel();
  loop.poll();
  EXPECT_TRUE(first->done);
  EXPECT_TRUE(first->threw);
  n.notify_one();  // nobody waits now: stored
  auto second = loop.spawn(wait_and_count(n, woken));
  loop.poll();
  EXPECT_TRUE(second->done);
  EXPECT_EQ(woken, 1);
}

TEST(Notify, WaiterCancelledAsItIsWokenHandsThePermitOn) {
  Loop loop;
  Notify n;
  int woken = 0;
  auto first = loop.spawn(wait_and_count(n, woken));
  auto second = loop.spawn(wait_and_count(n, woken));
  loop.poll();
  // The cancellation is queued on the waiter's executor first; the grant
  // happens before it runs, so it lands between grant and delivery.
  first->cancel();
  // One poll runs the grant and then the queued cancellation; the expected result is that first
  // throws, the permit passes to second, and woken ends at 1.
  n.notify_one();
  loop.poll();
  EXPECT_TRUE(first->threw);
  EXPECT_TRUE(second->done);
  EXPECT_FALSE(second->threw);
  EXPECT_EQ(woken, 1);
}

TEST(Notify, WaiterCancelledAsItIsWokenWithNobodyBehindStoresThePermit) {
  Loop loop;
  Notify n;
  int woken = 0;
  auto first = loop.spawn(wait_and_count(n, woken));
  loop.poll();
  first->cancel();
  // With nobody behind, the permit granted to the cancelled waiter is stored, so the later waiter
  // completes in its first poll.
  n.notify_one();
  loop.poll();
  EXPECT_TRUE(first->threw);
  auto later = loop.spawn(wait_and_count(n, woken));
  loop.poll();
  EXPECT_TRUE(later->done);
  EXPECT_EQ(woken, 1);
}

TEST(Notify, DestroyingTheNotifyCancelsItsWaiters) {
  Loop loop;
  auto n = std::make_unique<Notify>();
  int woken = 0;
  auto t = loop.spawn(wait_and_count(*n, woken));
  loop.poll();
  // Destroying the Notify while a waiter is queued must end that waiter with an exception, not
  // leave it suspended.
  n.reset();
  loop.poll();
  EXPECT_TRUE(t->done);
  EXPECT_TRUE(t->threw);
  EXPECT_EQ(woken, 0);
}

// The permit p is held until release fires and returns when the frame ends.
asio::awaitable<void> hold_permit(Semaphore& s, std::vector<int>& order, int id, Notify& release) {
  SemaphorePermit p = co_await s.acquire();
  order.push_back(id);
  co_await release.notified();
}

TEST(Semaphore, PermitsGoToWaitersInArrivalOrder) {
  Loop loop;
  Semaphore s(1);
  std::vector<int> order;
  Notify r1, r2, r3;
  loop.spawn(hold_permit(s, order, 1, r1));
  loop.spawn(hold_permit(s, order, 2, r2));
  loop.spawn(hold_permit(s, order, 3, r3));
  loop.poll();
  EXPECT_EQ(order, (std::vector<int>{1}));
  // Task 1 holds the only permit, so try_acquire fails.
  EXPECT_FALSE(s.try_acquire().has_value());
  r1.notify_one();
  loop.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  r2.notify_one();
  loop.poll();
  r3.notify_one();
  loop.poll();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // After all three holders end, the single permit is available again.
  EXPECT_EQ(s.available(), 1u);
}

TEST(Semaphore, WaiterCancelledAsItIsGrantedGivesThePermitToTheNext) {
  Loop loop;
  Semaphore s(1);
  std::vector<int> order;
  Notify r1, r2, r3;
  // held keeps the only permit so that both tasks queue.
  auto held = s.try_acquire();
  ASSERT_TRUE(held.has_value());
  auto a = loop.spawn(hold_permit(s, order, 1, r1));
  auto b = loop.spawn(hold_permit(s, order, 2, r2));
  loop.poll();
  a->cancel();      // queued first
  held->release();  // grants `a` before its cancellation runs
  loop.poll();
  EXPECT_TRUE(a->threw);
  // Task 1 never recorded its id; the permit it was granted passed to task 2.
  EXPECT_EQ(order, (std::vector<int>{2}));
  r2.notify_one();
  loop.poll();
  EXPECT_EQ(s.available(), 1u);
}

// log records id on entry and -id on exit, so an overlap would show as an id entering before the
// previous holder's -id.
asio::awaitable<void> locked_section(AsyncMutex& m, std::vector<int>& log, int id, Notify& leave) {
  AsyncMutexGuard g = co_await m.lock();
  log.push_back(id);
  co_await leave.notified();
  log.push_back(-id);
}

TEST(AsyncMutex, HoldersDoNotOverlapAcrossSuspension) {
  Loop loop;
  AsyncMutex m;
  std::vector<int> log;
  Notify l1, l2;
  loop.spawn(locked_section(m, log, 1, l1));
  loop.spawn(locked_section(m, log, 2, l2));
  loop.poll();
  EXPECT_EQ(log, (std::vector<int>{1}));
  EXPECT_FALSE(m.try_lock().has_value());
  l1.notify_one();
  loop.poll();
  // Task 2 enters only after task 1 has logged its exit.
  EXPECT_EQ(log, (std::vector<int>{1, -1, 2}));
  l2.notify_one();
  loop.poll();
  EXPECT_EQ(log, (std::vector<int>{1, -1, 2, -2}));
  EXPECT_TRUE(m.try_lock().has_value());
}

// Fixture for the read-write lock: tasks that take the lock and hold it until
// their own Notify fires, recording entries and exits.
class RwLockTest : public ::testing::Test {
 protected:
  // inside is true only between taking the guard and the leave notify; task keeps the handle to
  // cancel or inspect the holder.
  struct Holder {
    Notify leave;
    bool inside = false;
    std::shared_ptr<Loop::Task> task;
  };

  static asio::awaitable<void> hold(AsyncRwLock& lock, bool write, Holder& h) {
    // Two statements: g++ 12 mishandles co_await inside a conditional expression.
    std::optional<AsyncRwLockGuard> g;
    if (write)
      g.emplace(co_await lock.write());
    else
      g.emplace(co_await lock.read());
    h.inside = true;
    co_await h.leave.notified();
    h.inside = false;
  }

  // Polls once so the new task has either entered or queued before start returns; the unique_ptr
  // keeps the returned reference valid when holders_ reallocates.
  Holder& start(bool write) {
    holders_.push_back(std::make_unique<Holder>());
    Holder& h = *holders_.back();
    h.task = loop_.spawn(hold(lock_, write, h));
    loop_.poll();
    return h;
  }
  // Notifies, then polls so the task ends, drops its guard, and queued tasks can enter in the same
  // poll.
  void leave(Holder& h) {
    h.leave.notify_one();
    loop_.poll();
  }

  Loop loop_;
  AsyncRwLock lock_;
  std::vector<std::unique_ptr<Holder>> holders_;
};

TEST_F(RwLockTest, ReadersShareAndAWriterWaitsForAllOfThem) {
  Holder& r1 = start(false);
  Holder& r2 = start(false);
  EXPECT_TRUE(r1.inside);
  EXPECT_TRUE(r2.inside);
  Holder& w = start(true);
  EXPECT_FALSE(w.inside);
  leave(r1);
  EXPECT_FALSE(w.inside);
  leave(r2);
  EXPECT_TRUE(w.inside);
  leave(w);
  // With every holder gone, try_write succeeds.
  EXPECT_TRUE(lock_.try_write().has_value());
}

TEST_F(RwLockTest, WriterExcludesReadersAndTheyEnterTogetherAfterIt) {
  Holder& w = start(true);
  Holder& r1 = start(false);
  Holder& r2 = start(false);
  EXPECT_FALSE(r1.inside);
  EXPECT_FALSE(r2.inside);
  EXPECT_FALSE(lock_.try_read().has_value());
  leave(w);
  EXPECT_TRUE(r1.inside);
  EXPECT_TRUE(r2.inside);
  leave(r1);
  leave(r2);
}

TEST_F(RwLockTest, WaitingWriterIsNotStarvedByArrivingReaders) {
  Holder& r1 = start(false);
  Holder& w = start(true);
  // Readers arriving after the writer queue behind it.
  EXPECT_FALSE(lock_.try_read().has_value());
  Holder& r2 = start(false);
  EXPECT_FALSE(r2.inside);
  leave(r1);
  EXPECT_TRUE(w.inside);
  EXPECT_FALSE(r2.inside);
  leave(w);
  EXPECT_TRUE(r2.inside);
  leave(r2);
}

TEST_F(RwLockTest, CancelledQueuedWriterLetsTheReadersBehindItIn) {
  Holder& r1 = start(false);
  Holder& w = start(true);
  Holder& r2 = start(false);
  EXPECT_FALSE(r2.inside);
  // Cancelling the queued writer removes what held r2 back, so r2 joins r1 in the same poll.
  w.task->cancel();
  loop_.poll();
  EXPECT_TRUE(w.task->threw);
  EXPECT_TRUE(r2.inside);
  leave(r1);
  leave(r2);
  EXPECT_TRUE(lock_.try_write().has_value());
}

TEST_F(RwLockTest, WriterCancelledAsItIsGrantedPassesTheLockOn) {
  auto r1 = lock_.try_read();
  ASSERT_TRUE(r1.has_value());
  Holder& w = start(true);
  Holder& r2 = start(false);
  w.task->cancel();  // queued first
  r1->unlock();      // grants the writer before its cancellation runs
  loop_.poll();
  EXPECT_TRUE(w.task->threw);
  // The writer never reached its body, so inside stays false; the lock went on to r2.
  EXPECT_FALSE(w.inside);
  EXPECT_TRUE(r2.inside);
  leave(r2);
  EXPECT_TRUE(lock_.try_write().has_value());
}

// A task that takes the upgradable slot and then, one `step` at a time,
// upgrades, downgrades and leaves.
struct Upgrader {
  Notify step;
  bool inside = false;
  bool upgraded = false;
  std::shared_ptr<Loop::Task> task;
};

// Each notify of step advances one stage: upgrade after the first, downgrade after the second,
// leave after the third; upgraded records what upgrade() returned.
asio::awaitable<void> hold_upgradable(AsyncRwLock& lock, Upgrader& u) {
  AsyncRwLockGuard g = co_await lock.upgradable();
  u.inside = true;
  co_await u.step.notified();
  u.upgraded = co_await g.upgrade();
  co_await u.step.notified();
  g.downgrade();
  u.upgraded = false;
  co_await u.step.notified();
  u.inside = false;
}

class UpgradableLockTest : public RwLockTest {
 protected:
  Upgrader& start_upgradable() {
    upgraders_.push_back(std::make_unique<Upgrader>());
    Upgrader& u = *upgraders_.back();
    u.task = loop_.spawn(hold_upgradable(lock_, u));
    loop_.poll();
    return u;
  }
  void step(Upgrader& u) {
    u.step.notify_one();
    loop_.poll();
  }
  std::vector<std::unique_ptr<Upgrader>> upgraders_;
};

TEST_F(UpgradableLockTest, UpgradableSharesWithReadersAndAdmitsOneHolderAtATime) {
  Upgrader& u1 = start_upgradable();
  Holder& r1 = start(false);
  Upgrader& u2 = start_upgradable();
  EXPECT_TRUE(u1.inside);
  EXPECT_TRUE(r1.inside);
  EXPECT_FALSE(u2.inside);
  // u1 holds the only upgradable slot, so a second cannot take it.
  EXPECT_FALSE(lock_.try_upgradable().has_value());
  // A queued upgradable holds up no reader.
  Holder& r2 = start(false);
  EXPECT_TRUE(r2.inside);
  leave(r1);
  leave(r2);
  step(u1);  // upgrade
  step(u1);  // downgrade
  EXPECT_FALSE(u2.inside);
  step(u1);  // leave
  EXPECT_TRUE(u2.inside);
}

TEST_F(UpgradableLockTest, UpgradeWaitsForReadersAndHoldsBackNewOnesUntilDowngrade) {
  Upgrader& u = start_upgradable();
  Holder& r1 = start(false);
  step(u);
  // The upgrade waits while r1 reads, so upgraded is still false.
  EXPECT_FALSE(u.upgraded);
  Holder& r2 = start(false);
  EXPECT_FALSE(r2.inside);
  // While an upgrade is pending, new readers queue behind it.
  EXPECT_FALSE(lock_.try_read().has_value());
  leave(r1);
  EXPECT_TRUE(u.upgraded);
  EXPECT_FALSE(r2.inside);
  step(u);  // downgrade
  EXPECT_TRUE(r2.inside);
  EXPECT_TRUE(u.inside);
  // After the downgrade u still holds the upgradable slot.
  EXPECT_FALSE(lock_.try_upgradable().has_value());
  leave(r2);
  step(u);
  EXPECT_FALSE(u.inside);
  EXPECT_TRUE(lock_.try_write().has_value());
}

TEST_F(UpgradableLockTest, QueuedWriterGoesBeforeAQueuedUpgradable) {
  Upgrader& u1 = start_upgradable();
  Holder& w = start(true);
  Upgrader& u2 = start_upgradable();
  EXPECT_FALSE(w.inside);
  EXPECT_FALSE(u2.inside);
  step(u1);
  step(u1);
  step(u1);  // u1 leaves
  // The writer queued before u2, so it enters first.
  EXPECT_TRUE(w.inside);
  EXPECT_FALSE(u2.inside);
  leave(w);
  EXPECT_TRUE(u2.inside);
}

TEST_F(UpgradableLockTest, CancelledUpgradeKeepsTheSlotAndLetsWaitingReadersIn) {
  Upgrader& u = start_upgradable();
  Holder& r1 = start(false);
  step(u);  // upgrade pending behind r1
  Holder& r2 = start(false);
  EXPECT_FALSE(r2.inside);
  u.task->cancel();
  loop_.poll();
  EXPECT_TRUE(u.task->threw);
  EXPECT_TRUE(r2.inside);
  // The cancelled task's guard went with its frame: the slot is free again.
  EXPECT_TRUE(lock_.try_upgradable().has_value());
  leave(r1);
  leave(r2);
}

TEST(AsyncRwLockGuard, UpgradeAndDowngradeRefuseGuardsOfTheWrongMode) {
  Loop loop;
  AsyncRwLock lock;
  std::optional<bool> upgraded;
  auto body = [&]() -> asio::awaitable<void> {
    AsyncRwLockGuard r = co_await lock.read();
    // upgrade on a read guard returns false and leaves the guard in read mode.
    upgraded = co_await r.upgrade();
    EXPECT_TRUE(r.mode() == AsyncRwLockGuard::Mode::kRead);
    EXPECT_FALSE(r.downgrade());
  };
  auto task = body();
  loop.spawn(std::move(task));
  loop.poll();
  EXPECT_EQ(upgraded, std::optional<bool>(false));
  auto u = lock.try_upgradable();
  ASSERT_TRUE(u.has_value());
  // downgrade on a guard that was never upgraded returns false and keeps it upgradable.
  EXPECT_FALSE(u->downgrade());
  EXPECT_TRUE(u->is_upgradable());
}

TEST(AsyncRwLockGuard, DroppingAnUpgradedGuardFreesSlotAndExclusiveAccess) {
  Loop loop;
  AsyncRwLock lock;
  auto body = [&]() -> asio::awaitable<void> {
    AsyncRwLockGuard u = co_await lock.upgradable();
    EXPECT_TRUE(co_await u.upgrade());
    EXPECT_TRUE(u.is_write());
    EXPECT_FALSE(lock.try_read().has_value());
  };
  auto task = body();
  auto t = loop.spawn(std::move(task));
  loop.poll();
  EXPECT_TRUE(t->done);
  EXPECT_FALSE(t->threw);
  // Dropping the upgraded guard at the end of the coroutine released both the write access and the
  // upgradable slot.
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(AsyncRwLockGuard, OutlivesTheLockObject) {
  auto lock = std::make_unique<AsyncRwLock>();
  auto guard = lock->try_write();
  ASSERT_TRUE(guard.has_value());
  lock.reset();
  guard->unlock();  // no use after free (ASan)
}

}  // namespace
}  // namespace vorn::platform::rt
