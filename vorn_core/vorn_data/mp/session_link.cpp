/*
 * Implements the link's states and counters behind two locks. An admission is a shared lock on
 * `gate_` and the close takes it exclusively, so the close waits for every admitted edit and no
 * edit is admitted after it. The highest update sent and the highest held each travel on a watch
 * channel. `confirmed` copies the held receiver, and the close bumps both channels so that each
 * waiter looks again and finds the link closed. `state_` is written only while `shared_` is
 * locked, so a setter and a close are ordered, and the close hooks run once, outside both locks.
 */
#include "vorn_core/vorn_data/mp/session_link.hpp"

#include <algorithm>
#include <utility>

#include "platform/rt/time.hpp"

namespace vorn::core::mp {

// Both watches start at 0, since updates are numbered from 1: nothing counts as sent or held yet.
SessionLink::SessionLink()
    : SessionLink(platform::rt::make_watch<std::uint64_t>(0), platform::rt::make_watch<std::uint64_t>(0)) {}

SessionLink::SessionLink(SentChannel sent, SentChannel held)
    : shared_(Shared{std::move(sent.first), std::move(sent.second), {}, std::move(held.first),
                     std::move(held.second), {}}) {}

// The shared lock is taken before the state is read, so a close has either already finished (the
// edit is refused) or waits until this admission is released.
std::optional<SessionLink::Admission> SessionLink::admit() {
  Admission admitted(gate_);
  if (closed()) return std::nullopt;
  return admitted;
}

// Raises sent to every update counted so far and never lowers it: with sent 3 and counted 7 it
// becomes 7, because the next join's sync steps carry the queued updates.
void SessionLink::cover_all(Shared& s) {
  const std::uint64_t all = counted();
  if (s.sent_rx.borrow() < all) s.sent_tx.send_replace(all);
}

bool SessionLink::close() {
  std::weak_ptr<platform::ws::WsClient> ws;
  std::vector<std::function<void()>> hooks;
  {
    // Waits for admitted edits to commit: none is admitted after this.
    std::unique_lock gate(gate_);
    auto s = shared_.lock();
    // Only the first close gets past this exchange; later calls return false and change nothing.
    if (state_.exchange(kClosed, std::memory_order_acq_rel) == kClosed) return false;
    ws = std::move(s->ws);
    hooks = std::move(s->hooks);
    // Wakes every waiter: each finds the link closed.
    s->sent_tx.send_replace(std::max(counted(), s->sent_rx.borrow()));
    s->held_tx.send_replace(s->held_rx.borrow());
  }
  // Runs after both locks are released, so a hook that calls `on_close` again simply runs at once.
  if (auto conn = ws.lock()) conn->close();
  for (auto& hook : hooks) hook();
  return true;
}

// Once closed, the socket given here is closed rather than attached, and that happens after the
// guard is released.
void SessionLink::set_up(std::weak_ptr<platform::ws::WsClient> ws) {
  std::shared_ptr<platform::ws::WsClient> late;
  {
    auto s = shared_.lock();
    if (!closed()) {
      s->ws = std::move(ws);
      state_.store(kUp, std::memory_order_release);
      return;
    }
    late = ws.lock();
  }
  if (late) late->close();
}

void SessionLink::set_down() {
  auto s = shared_.lock();
  if (closed()) return;
  state_.store(kDown, std::memory_order_release);
  s->ws.reset();
  cover_all(*s);
}

void SessionLink::on_close(std::function<void()> hook) {
  {
    auto s = shared_.lock();
    if (!closed()) {
      s->hooks.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

// Only raises the value: `mark_sent(2)` after 5 leaves it at 5.
void SessionLink::mark_sent(std::uint64_t seq) {
  auto s = shared_.lock();
  if (s->sent_rx.borrow() < seq) s->sent_tx.send_replace(seq);
}

std::uint64_t SessionLink::sent() const {
  return shared_.with([](const Shared& s) { return s.sent_rx.borrow(); });
}

void SessionLink::mark_held(std::uint64_t seq) {
  auto s = shared_.lock();
  if (s->held_rx.borrow() < seq) s->held_tx.send_replace(seq);
}

std::uint64_t SessionLink::held() const {
  return shared_.with([](const Shared& s) { return s.held_rx.borrow(); });
}

boost::asio::awaitable<Confirmation> SessionLink::confirmed(std::uint64_t seq, std::chrono::milliseconds within) {
  std::optional<platform::rt::WatchReceiver<std::uint64_t>> rx;
  shared_.with([&rx](const Shared& s) { rx.emplace(s.held_rx); });
  // The receiver is copied before the state is read: a close after that
  // bumps the watch and wakes this wait.
  auto wait = [](std::shared_ptr<platform::rt::WatchReceiver<std::uint64_t>> held, const SessionLink* link,
                 std::uint64_t seq) -> boost::asio::awaitable<Confirmation> {
    for (;;) {
      if (held->borrow() >= seq) co_return Confirmation::kHeld;
      if (link->closed()) co_return Confirmation::kClosed;
      auto changed = co_await held->changed();
      // No change means the sender is gone, which happens only with the link.
      if (!changed) co_return Confirmation::kClosed;
    }
  };
  auto shared = std::make_shared<platform::rt::WatchReceiver<std::uint64_t>>(std::move(*rx));
  // The receiver is shared so it can still be read after a timeout: an update held just as the
  // limit passes counts as kHeld.
  auto waited = co_await platform::rt::timeout(within, wait(shared, this, seq));
  if (!waited) co_return shared->borrow() >= seq ? Confirmation::kHeld : Confirmation::kTimedOut;
  co_return *waited;
}

}  // namespace vorn::core::mp
