// `SessionEvents`: the sending side of a multiplayer session's event
// channel, shared by everything that publishes (the remote-change task, the
// peer count, the backend). It holds the channel's only sender: `close`, at
// the session's end for good, releases it, so every subscriber's receiver
// reports the channel closed once drained and nothing waits on a session
// that is over.
//
// Thread-safe; `send` never waits.
#pragma once

#include <optional>
#include <utility>

#include "platform/concurrent/guarded.hpp"
#include "platform/rt/broadcast.hpp"
#include "vorn_core/vorn_data/backend.hpp"

namespace vorn::core::mp {

class SessionEvents {
 public:
  explicit SessionEvents(platform::rt::BroadcastSender<MpEvent> tx) : tx_(std::move(tx)) {}

  // Sends to the current subscribers (none: dropped); nothing once closed.
  void send(MpEvent event) {
    auto tx = tx_.lock();
    if (*tx) (void)(*tx)->send(std::move(event));
  }
  // A receiver of the events sent from now on; none once closed.
  std::optional<platform::rt::BroadcastReceiver<MpEvent>> subscribe() const {
    return tx_.with([](const Sender& tx) -> std::optional<platform::rt::BroadcastReceiver<MpEvent>> {
      if (!tx) return std::nullopt;
      return tx->subscribe();
    });
  }
  void close() {
    // The sender goes after the lock is released.
    Sender released = std::exchange(*tx_.lock(), std::nullopt);
  }

 private:
  using Sender = std::optional<platform::rt::BroadcastSender<MpEvent>>;
  platform::concurrent::Guarded<Sender> tx_;
};

}  // namespace vorn::core::mp
