// The order of a session's calls: a place's turn comes once every place
// taken before it was let go, whatever order the holders awaited or let go
// in; a place let go before its turn holds up nobody after the places
// before it; a place that let only the document go holds up only the
// waits for every call before to end.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vorn_core/vorn_data/mp/call_waits.hpp"

namespace vorn::core::mp {
namespace {

namespace asio = boost::asio;

struct Turns {
  asio::io_context io;
  std::vector<int> came;  // the places whose turn came, in that order

  // Waits for `place`'s turn on the context, then notes `id`.
  void await(std::shared_ptr<SessionOrder::Place> place, int id) {
    auto body = [](std::shared_ptr<SessionOrder::Place> place, int id, std::vector<int>& came) -> asio::awaitable<void> {
      co_await place->turn();
      came.push_back(id);
    };
    asio::co_spawn(io, body(std::move(place), id, came), asio::detached);
  }
  // Runs what is ready; a place still waiting stays parked.
  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }
};

TEST(SessionOrder, TurnsComeInTheOrderTheCallsWereMadeWhateverTheOrderTheyWaitIn) {
  SessionOrder order;
  auto first = order.take();
  auto second = order.take();
  auto third = order.take();
  Turns t;
  // Awaited last to first.
  t.await(third, 3);
  t.await(second, 2);
  t.await(first, 1);
  t.settle();
  EXPECT_EQ(t.came, std::vector<int>({1}));
  // The third let go early (a call refused before it changed anything):
  // the second still waits for the first.
  third->let_go();
  t.settle();
  EXPECT_EQ(t.came, std::vector<int>({1}));
  first->let_go();
  t.settle();
  EXPECT_EQ(t.came, std::vector<int>({1, 2}));
  // A place taken later waits for the second only: the third let go.
  auto fourth = order.take();
  t.await(fourth, 4);
  t.settle();
  EXPECT_EQ(t.came, std::vector<int>({1, 2}));
  second.reset();  // dropped: let go
  t.settle();
  // The third's holder still waited: its turn comes with the fourth's.
  ASSERT_EQ(t.came.size(), 4u);
  std::sort(t.came.begin() + 2, t.came.end());
  EXPECT_EQ(t.came, std::vector<int>({1, 2, 3, 4}));
}

TEST(SessionOrder, LettingGoTwiceCountsOnce) {
  SessionOrder order;
  auto first = order.take();
  auto second = order.take();
  auto third = order.take();
  Turns t;
  t.await(third, 3);
  first->let_go();
  first->let_go();
  first.reset();
  t.settle();
  EXPECT_TRUE(t.came.empty());
  second->let_go();
  t.settle();
  EXPECT_EQ(t.came, std::vector<int>({3}));
}

TEST(SessionOrder, APlaceThatLetTheDocumentGoHoldsUpOnlyThoseWaitingForEveryCallBeforeThemToEnd) {
  SessionOrder order;
  auto at_service = order.take();  // a metadata write waiting for the service
  auto edit = order.take();
  auto next_at_service = order.take();
  Turns t;
  t.await(edit, 2);
  auto ended = [](std::shared_ptr<SessionOrder::Place> place, std::vector<int>& came) -> asio::awaitable<void> {
    co_await place->all_before_ended();
    came.push_back(3);
  };
  asio::co_spawn(t.io, ended(next_at_service, t.came), asio::detached);
  t.settle();
  EXPECT_TRUE(t.came.empty());
  at_service->let_document_go();
  t.settle();
  EXPECT_EQ(t.came, std::vector<int>({2}));
  edit->let_go();
  t.settle();
  EXPECT_EQ(t.came, std::vector<int>({2}));
  at_service->let_go();
  t.settle();
  EXPECT_EQ(t.came, std::vector<int>({2, 3}));
}

}  // namespace
}  // namespace vorn::core::mp
