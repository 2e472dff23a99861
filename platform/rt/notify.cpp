/*
 * Builds Notify on one WaitSite in shared state. notify_one wakes the oldest waiter or, with none
 * queued, stores one permit for the next notified(). notify_waiters wakes all queued waiters and
 * stores nothing.
 */
#include "platform/rt/notify.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace vorn::platform::rt {

namespace asio = boost::asio;
using detail::WaitOutcome;
using detail::WaitStatus;

namespace {
// The permit is a flag, not a count: two notifies with nobody waiting still let only one later
// wait pass at once.
void notify_one_locked_then_deliver(detail::WaitSite<std::monostate>& site, bool& permit) {
  std::shared_ptr<detail::WaitNode<std::monostate>> node;
  {
    std::lock_guard lock(site.mutex());
    if (site.empty())
      permit = true;
    else
      node = site.grant_front(std::monostate{});
  }
  if (node) node->deliver();
}
}  // namespace

Notify::Notify() : state_(std::make_shared<State>()) {
  State* st = state_.get();
  // A grant lost to a late cancellation is notified again, so it reaches the next waiter or
  // becomes the permit.
  st->waiters.give_back = [st](std::monostate) { notify_one_locked_then_deliver(st->waiters, st->permit); };
}

Notify::~Notify() {
  std::vector<std::shared_ptr<detail::WaitNode<std::monostate>>> nodes;
  {
    std::lock_guard lock(state_->mu);
    nodes = state_->waiters.take_all(WaitStatus::kCancelled);
  }
  detail::deliver_all(nodes);
}

void Notify::notify_one() { notify_one_locked_then_deliver(state_->waiters, state_->permit); }

void Notify::notify_waiters() {
  std::vector<std::shared_ptr<detail::WaitNode<std::monostate>>> nodes;
  {
    std::lock_guard lock(state_->mu);
    while (!state_->waiters.empty()) nodes.push_back(state_->waiters.grant_front(std::monostate{}));
  }
  detail::deliver_all(nodes);
}

asio::awaitable<void> Notify::notified() {
  std::shared_ptr<State> st = state_;
  auto try_now = [st]() -> std::optional<WaitOutcome<std::monostate>> {
    if (!st->permit) return std::nullopt;
    st->permit = false;
    return detail::granted(std::monostate{});
  };
  WaitOutcome<std::monostate> out =
      co_await detail::async_wait(st->waiters, st, 0, std::move(try_now), asio::use_awaitable);
  // Cancellation and the destructor's kCancelled both end the coroutine with operation_aborted.
  if (out.status != WaitStatus::kGranted) detail::throw_cancelled();
}

}  // namespace vorn::platform::rt
