/*
 * Tests the channel types by running coroutines on a test Loop. Each test spawns a receiver or
 * sender, polls once to park it, acts, then polls again to check what arrived. The tests cover
 * delivery for oneshot, watch, broadcast and bounded queue, and what each does when the other side
 * is dropped or closed. They also check that a value granted to a wait already being cancelled is
 * kept rather than lost.
 */
#include "platform/rt/broadcast.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rt/oneshot.hpp"
#include "platform/rt/queue.hpp"
#include "platform/rt/tests/loop.hpp"
#include "platform/rt/watch.hpp"

namespace vorn::platform::rt {
namespace {

namespace asio = boost::asio;
using testing::Loop;

// Stores the receive outcome so the test can inspect it after a poll. An empty optional means the
// wait is still parked.
template <class T>
asio::awaitable<void> recv_into(OneShotReceiver<T>& rx, std::optional<Result<T, OneShotError>>& out) {
  out.emplace(co_await rx.recv());
}

TEST(OneShot, ValueReachesAWaitingReceiver) {
  Loop loop;
  auto [tx, rx] = make_oneshot<std::string>();
  std::optional<Result<std::string, OneShotError>> got;
  loop.spawn(recv_into(rx, got));
  loop.poll();
  // Still empty after the first poll, which proves the receiver is parked waiting rather than
  // finished.
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(tx.send("hello").has_value());
  loop.poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value(), "hello");
}

TEST(OneShot, DroppedSenderWakesTheReceiverWithSenderDropped) {
  Loop loop;
  auto [tx, rx] = make_oneshot<std::monostate>();
  std::optional<Result<std::monostate, OneShotError>> got;
  loop.spawn(recv_into(rx, got));
  loop.poll();
  { auto gone = std::move(tx); }
  // The block above destroyed the sender at once; this poll lets the parked receiver observe that.
  loop.poll();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), OneShotError::kSenderDropped);
  EXPECT_EQ(oneshot_error_text(OneShotError::kSenderDropped), "sender dropped");
}

TEST(OneShot, SendToADroppedReceiverGivesTheValueBack) {
  auto [tx, rx] = make_oneshot<int>();
  { auto gone = std::move(rx); }
  // With the receiver gone, send fails and returns the value as its error, so the value is not
  // lost.
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send(5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), 5);
}

TEST(OneShot, ValueArrivingAsTheWaitIsCancelledStaysForTheNextRecv) {
  Loop loop;
  auto [tx, rx] = make_oneshot<int>();
  std::optional<Result<int, OneShotError>> got;
  auto t = loop.spawn(recv_into(rx, got));
  loop.poll();
  t->cancel();  // queued first; the value is granted before it runs
  EXPECT_TRUE(tx.send(9).has_value());
  loop.poll();
  // The wait ended by throwing, yet the value sent in the same turn stays in the receiver for
  // try_recv.
  EXPECT_TRUE(t->threw);
  auto again = rx.try_recv();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 9);
}

// A changed() error means the sender is gone. borrow() reads only the latest value, so values sent
// between two waits are never seen.
asio::awaitable<void> watch_changes(WatchReceiver<int>& rx, std::vector<int>& seen, bool& closed) {
  for (;;) {
    auto r = co_await rx.changed();
    if (!r.has_value()) {
      closed = true;
      co_return;
    }
    seen.push_back(rx.borrow());
  }
}

TEST(Watch, ValuesSentBetweenWaitsCollapseAndDropEndsTheWatcher) {
  Loop loop;
  auto [tx, rx] = make_watch<int>(0);
  // The initial 0 counts as already seen. Sends of 2 and 3 in one turn collapse, so the watcher
  // records {1, 3}.
  EXPECT_FALSE(rx.has_changed());
  std::vector<int> seen;
  bool closed = false;
  loop.spawn(watch_changes(rx, seen, closed));
  loop.poll();
  EXPECT_TRUE(tx.send(1).has_value());
  loop.poll();
  EXPECT_TRUE(tx.send(2).has_value());
  EXPECT_TRUE(tx.send(3).has_value());
  loop.poll();
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
  { auto gone = std::move(tx); }
  loop.poll();
  EXPECT_TRUE(closed);
}

TEST(Watch, UnseenValueIsReportedBeforeTheSenderDropped) {
  Loop loop;
  auto [tx, rx] = make_watch<int>(0);
  // The value is sent and the sender dropped before the watcher starts. It still reports 7 first,
  // then the close.
  EXPECT_TRUE(tx.send(7).has_value());
  { auto gone = std::move(tx); }
  std::vector<int> seen;
  bool closed = false;
  loop.spawn(watch_changes(rx, seen, closed));
  loop.poll();
  EXPECT_EQ(seen, (std::vector<int>{7}));
  EXPECT_TRUE(closed);
}

TEST(Watch, SendWithoutReceiversPublishesNothing) {
  auto [tx, rx] = make_watch<int>(0);
  { auto gone = std::move(rx); }
  auto r = tx.send(4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), 4);
  // A refused send leaves the stored value at 0, and a late subscriber sees nothing new.
  EXPECT_EQ(tx.borrow(), 0);
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
}

TEST(Broadcast, ReceiverOneBeyondCapacityIsToldItLostOneThenGetsTheNewest) {
  // Capacity 64 with 65 sends (0..64) overwrites the oldest value, 0. The first try_recv reports
  // Lagged{1}, then 1..64 follow in order, then Empty.
  auto [tx, rx] = make_broadcast<int>(64);
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(tx.send(i).has_value());
  auto first = rx.try_recv();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), BroadcastTryRecvError(BroadcastLagged{1}));
  for (int i = 1; i < 65; ++i) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v.has_value()) << i;
    EXPECT_EQ(*v, i);
  }
  EXPECT_EQ(rx.try_recv().error(), BroadcastTryRecvError(BroadcastEmpty{}));
}

TEST(Broadcast, LagIsReportedOnceByAWaitingRecvToo) {
  Loop loop;
  // Capacity 2 with sends 0..4 keeps only 3 and 4. The waiting recv reports Lagged(3) once, for 0,
  // 1 and 2, then yields the kept values.
  auto [tx, rx] = make_broadcast<int>(2);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i).has_value());
  std::vector<std::string> got;
  // Lag errors are recorded and the loop goes on. Only Closed ends it.
  auto read = [](BroadcastReceiver<int>& r, std::vector<std::string>& out) -> asio::awaitable<void> {
    for (;;) {
      auto v = co_await r.recv();
      if (v.has_value()) {
        out.push_back(std::to_string(*v));
      } else {
        out.push_back(debug::debug_text(v.error()));
        if (std::holds_alternative<BroadcastClosed>(v.error())) co_return;
      }
    }
  };
  loop.spawn(read(rx, got));
  loop.poll();
  EXPECT_EQ(got, (std::vector<std::string>{"Lagged(3)", "3", "4"}));
  ASSERT_TRUE(tx.send(5).has_value());
  loop.poll();
  { auto gone = std::move(tx); }
  loop.poll();
  EXPECT_EQ(got, (std::vector<std::string>{"Lagged(3)", "3", "4", "5", "Closed"}));
}

TEST(Broadcast, EachReceiverSeesEveryValueSentAfterItSubscribed) {
  auto [tx, rx1] = make_broadcast<int>(8);
  ASSERT_TRUE(tx.send(1).has_value());
  // rx2 subscribes after 1 was sent, so it gets only 2. send reports 2 receivers.
  auto rx2 = tx.subscribe();
  auto n = tx.send(2);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(*rx1.try_recv(), 1);
  EXPECT_EQ(*rx1.try_recv(), 2);
  EXPECT_EQ(*rx2.try_recv(), 2);
  EXPECT_EQ(rx2.try_recv().error(), BroadcastTryRecvError(BroadcastEmpty{}));
}

TEST(Broadcast, SendWithoutReceiversIsRefused) {
  auto [tx, rx] = make_broadcast<int>(4);
  { auto gone = std::move(rx); }
  auto r = tx.send(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), 1);
}

asio::awaitable<void> send_one(Queue<int>& q, int v, std::optional<Result<void, int>>& out) {
  out.emplace(co_await q.send(v));
}
asio::awaitable<void> recv_one(Queue<int>& q, std::vector<std::optional<int>>& out) {
  out.push_back(co_await q.recv());
}

// Capacity 2 is full after two items. The third try_send returns kFull with 3, while a blocking
// send parks until one recv frees a slot. The items then arrive FIFO as 1, 2, 3.
TEST(Queue, FullQueueMakesSendWaitUntilAnItemIsTaken) {
  Loop loop;
  Queue<int> q(2);
  EXPECT_TRUE(q.try_send(1).has_value());
  EXPECT_TRUE(q.try_send(2).has_value());
  auto full = q.try_send(3);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().error, TrySendError::kFull);
  EXPECT_EQ(full.error().value, 3);
  std::optional<Result<void, int>> sent;
  loop.spawn(send_one(q, 3, sent));
  loop.poll();
  EXPECT_FALSE(sent.has_value());
  std::vector<std::optional<int>> got;
  loop.spawn(recv_one(q, got));
  loop.poll();
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->has_value());
  for (int i = 0; i < 2; ++i) loop.spawn(recv_one(q, got));
  loop.poll();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, 3}));
}

// Capacity 1 with 1 queued, so sending 2 blocks. close wakes that sender with 2 back and refuses
// later sends, while receivers still drain 1 and then get nullopt.
TEST(Queue, CloseRefusesSendsWakesBlockedSendersAndDrainsThenEnds) {
  Loop loop;
  Queue<int> q(1);
  EXPECT_TRUE(q.try_send(1).has_value());
  std::optional<Result<void, int>> blocked;
  loop.spawn(send_one(q, 2, blocked));
  loop.poll();
  q.close();
  loop.poll();
  ASSERT_TRUE(blocked.has_value());
  ASSERT_FALSE(blocked->has_value());
  EXPECT_EQ(blocked->error(), 2);
  EXPECT_EQ(q.try_send(3).error().error, TrySendError::kClosed);
  std::vector<std::optional<int>> got;
  loop.spawn(recv_one(q, got));
  loop.spawn(recv_one(q, got));
  loop.poll();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, std::nullopt}));
}

// The item granted to the cancelled receiver returns to the head, so 1 still comes out before 2.
TEST(Queue, ItemHandedToACancelledReceiverGoesBackToTheHead) {
  Loop loop;
  Queue<int> q(4);
  std::vector<std::optional<int>> got;
  auto t = loop.spawn(recv_one(q, got));
  loop.poll();
  t->cancel();  // queued first; the item is handed over before it runs
  EXPECT_TRUE(q.try_send(1).has_value());
  EXPECT_TRUE(q.try_send(2).has_value());
  loop.poll();
  EXPECT_TRUE(t->threw);
  EXPECT_EQ(q.try_recv(), std::optional<int>(1));
  EXPECT_EQ(q.try_recv(), std::optional<int>(2));
}

// The cancelled sender's 2 never enters the queue. After 1 is drained the queue is empty, and its
// slot takes 3.
TEST(Queue, CancelledBlockedSenderQueuesNothing) {
  Loop loop;
  Queue<int> q(1);
  EXPECT_TRUE(q.try_send(1).has_value());
  std::optional<Result<void, int>> sent;
  auto t = loop.spawn(send_one(q, 2, sent));
  loop.poll();
  t->cancel();
  loop.poll();
  EXPECT_TRUE(t->threw);
  EXPECT_EQ(q.try_recv(), std::optional<int>(1));
  EXPECT_EQ(q.try_recv(), std::nullopt);
  EXPECT_TRUE(q.try_send(3).has_value());
}

}  // namespace
}  // namespace vorn::platform::rt
