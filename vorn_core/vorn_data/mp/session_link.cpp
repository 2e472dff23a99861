#include "vorn_core/vorn_data/mp/session_link.hpp"

#include <algorithm>
#include <utility>

#include "platform/rt/time.hpp"

namespace vorn::core::mp {

SessionLink::SessionLink()
    : SessionLink(platform::rt::make_watch<std::uint64_t>(0), platform::rt::make_watch<std::uint64_t>(0)) {}

SessionLink::SessionLink(SentChannel sent, SentChannel held)
    : sent_tx_(std::move(sent.first)),
      sent_rx_(std::move(sent.second)),
      held_tx_(std::move(held.first)),
      held_rx_(std::move(held.second)) {}

std::optional<SessionLink::Admission> SessionLink::admit() {
  Admission admitted(gate_);
  if (closed()) return std::nullopt;
  return admitted;
}

void SessionLink::cover_all_locked() {
  const std::uint64_t all = counted();
  if (sent_rx_.borrow() < all) sent_tx_.send_replace(all);
}

bool SessionLink::close() {
  std::weak_ptr<platform::ws::WsClient> ws;
  std::vector<std::function<void()>> hooks;
  {
    // Waits for admitted edits to commit: none is admitted after this.
    std::unique_lock gate(gate_);
    std::lock_guard lock(mu_);
    if (state_.exchange(kClosed, std::memory_order_acq_rel) == kClosed) return false;
    ws = std::move(ws_);
    hooks = std::move(hooks_);
    // Wakes every waiter: each finds the link closed.
    sent_tx_.send_replace(std::max(counted(), sent_rx_.borrow()));
    held_tx_.send_replace(held_rx_.borrow());
  }
  if (auto conn = ws.lock()) conn->close();
  for (auto& hook : hooks) hook();
  return true;
}

void SessionLink::set_up(std::weak_ptr<platform::ws::WsClient> ws) {
  std::shared_ptr<platform::ws::WsClient> late;
  {
    std::lock_guard lock(mu_);
    if (!closed()) {
      ws_ = std::move(ws);
      state_.store(kUp, std::memory_order_release);
      return;
    }
    late = ws.lock();
  }
  if (late) late->close();
}

void SessionLink::set_down() {
  std::lock_guard lock(mu_);
  if (closed()) return;
  state_.store(kDown, std::memory_order_release);
  ws_.reset();
  cover_all_locked();
}

void SessionLink::on_close(std::function<void()> hook) {
  {
    std::lock_guard lock(mu_);
    if (!closed()) {
      hooks_.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

void SessionLink::mark_sent(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  if (sent_rx_.borrow() < seq) sent_tx_.send_replace(seq);
}

std::uint64_t SessionLink::sent() const {
  std::lock_guard lock(mu_);
  return sent_rx_.borrow();
}

void SessionLink::mark_held(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  if (held_rx_.borrow() < seq) held_tx_.send_replace(seq);
}

std::uint64_t SessionLink::held() const {
  std::lock_guard lock(mu_);
  return held_rx_.borrow();
}

boost::asio::awaitable<Confirmation> SessionLink::confirmed(std::uint64_t seq, std::chrono::milliseconds within) {
  std::optional<platform::rt::WatchReceiver<std::uint64_t>> rx;
  {
    std::lock_guard lock(mu_);
    rx.emplace(held_rx_);
  }
  // The receiver is copied before the state is read: a close after that
  // bumps the watch and wakes this wait.
  auto wait = [](std::shared_ptr<platform::rt::WatchReceiver<std::uint64_t>> held, const SessionLink* link,
                 std::uint64_t seq) -> boost::asio::awaitable<Confirmation> {
    for (;;) {
      if (held->borrow() >= seq) co_return Confirmation::kHeld;
      if (link->closed()) co_return Confirmation::kClosed;
      auto changed = co_await held->changed();
      if (!changed) co_return Confirmation::kClosed;
    }
  };
  auto shared = std::make_shared<platform::rt::WatchReceiver<std::uint64_t>>(std::move(*rx));
  auto waited = co_await platform::rt::timeout(within, wait(shared, this, seq));
  if (!waited) co_return shared->borrow() >= seq ? Confirmation::kHeld : Confirmation::kTimedOut;
  co_return *waited;
}

}  // namespace vorn::core::mp
