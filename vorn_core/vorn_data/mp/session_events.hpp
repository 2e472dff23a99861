// `SessionEvents`: the sending side of a multiplayer session's event
// channel, shared by everything that publishes (the remote-change task, the
// peer count, the backend). It holds the channel's only sender: `close`, at
// the session's end for good, releases it, so every subscriber's receiver
// reports the channel closed once drained and nothing waits on a session
// that is over.
//
// Thread-safe; `send` never waits.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "platform/rt/broadcast.hpp"
#include "vorn_core/vorn_data/backend.hpp"

namespace vorn::core::mp {

class SessionEvents {
 public:
  explicit SessionEvents(platform::rt::BroadcastSender<MpEvent> tx) : tx_(std::move(tx)) {}

  // Sends to the current subscribers (none: dropped); nothing once closed.
  void send(MpEvent event) {
    std::lock_guard lock(mu_);
    if (tx_) (void)tx_->send(std::move(event));
  }
  // A receiver of the events sent from now on; none once closed.
  std::optional<platform::rt::BroadcastReceiver<MpEvent>> subscribe() const {
    std::lock_guard lock(mu_);
    if (!tx_) return std::nullopt;
    return tx_->subscribe();
  }
  void close() {
    std::optional<platform::rt::BroadcastSender<MpEvent>> released;
    std::lock_guard lock(mu_);
    released = std::exchange(tx_, std::nullopt);
  }

 private:
  mutable std::mutex mu_;
  std::optional<platform::rt::BroadcastSender<MpEvent>> tx_;  // guarded by mu_
};

}  // namespace vorn::core::mp
