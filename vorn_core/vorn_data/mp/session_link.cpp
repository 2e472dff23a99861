#include "vorn_core/vorn_data/mp/session_link.hpp"

#include <algorithm>
#include <utility>

namespace vorn::core::mp {

SessionLink::SessionLink() : SessionLink(platform::rt::make_watch<std::uint64_t>(0)) {}

SessionLink::SessionLink(SentChannel channel)
    : sent_tx_(std::move(channel.first)), sent_rx_(std::move(channel.second)) {}

bool SessionLink::close() {
  std::optional<platform::rt::WatchSender<std::uint64_t>> sent;
  std::weak_ptr<platform::ws::WsClient> ws;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    if (closed_.exchange(true, std::memory_order_acq_rel)) return false;
    sent = std::exchange(sent_tx_, std::nullopt);
    ws = std::move(ws_);
    hooks = std::move(hooks_);
  }
  sent.reset();  // wakes every waiter
  if (auto conn = ws.lock()) conn->close();
  for (auto& hook : hooks) hook();
  return true;
}

void SessionLink::attach(std::weak_ptr<platform::ws::WsClient> ws) {
  std::shared_ptr<platform::ws::WsClient> late;
  {
    std::lock_guard lock(mu_);
    if (!closed()) {
      ws_ = std::move(ws);
      return;
    }
    late = ws.lock();
  }
  if (late) late->close();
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
  if (!sent_tx_) return;
  if (sent_rx_.borrow() < seq) sent_tx_->send_replace(seq);
}

boost::asio::awaitable<bool> SessionLink::delivered() {
  const std::uint64_t target = counted();
  std::optional<platform::rt::WatchReceiver<std::uint64_t>> rx;
  {
    std::lock_guard lock(mu_);
    rx.emplace(sent_rx_);
  }
  for (;;) {
    if (rx->borrow() >= target) co_return true;
    auto changed = co_await rx->changed();
    if (!changed) co_return rx->borrow() >= target;
  }
}

}  // namespace vorn::core::mp
