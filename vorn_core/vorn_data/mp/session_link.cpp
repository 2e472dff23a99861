#include "vorn_core/vorn_data/mp/session_link.hpp"

#include <algorithm>
#include <utility>

namespace vorn::core::mp {

SessionLink::SessionLink() : SessionLink(platform::rt::make_watch<std::uint64_t>(0)) {}

SessionLink::SessionLink(SentChannel channel)
    : sent_tx_(std::move(channel.first)), sent_rx_(std::move(channel.second)) {}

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
    // Wakes every waiter; a later send_replace wakes none that matters.
    sent_tx_.send_replace(std::max(counted(), sent_rx_.borrow()));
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

boost::asio::awaitable<void> SessionLink::delivered() {
  const std::uint64_t target = counted();
  std::optional<platform::rt::WatchReceiver<std::uint64_t>> rx;
  {
    std::lock_guard lock(mu_);
    rx.emplace(sent_rx_);
  }
  // The receiver is copied before the state is read: a change of state
  // after that bumps the watch and wakes this wait.
  for (;;) {
    if (!up() || rx->borrow() >= target) co_return;
    auto changed = co_await rx->changed();
    if (!changed) co_return;
  }
}

}  // namespace vorn::core::mp
