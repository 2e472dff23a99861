// Broadcast channel: every `BroadcastReceiver<T>` sees every value sent after
// it subscribed, from any number of `BroadcastSender<T>`s. The channel keeps
// the newest `capacity` values in a ring; each receiver has its own
// position. A receiver that falls further behind than the ring holds is told
// once, by `BroadcastLagged{n}` with n the number of values it lost, and then
// continues with the oldest value still held (capacity 64, 65 unread -> lost
// 1, then the newest 64). When every sender is gone, receivers drain what is
// left and then get `BroadcastClosed`. Thread-safe; waits resume on the
// awaiting coroutine's executor and honour cancellation (nothing is consumed
// by a cancelled wait). T is copied to each receiver.
//
// Example:
//   auto [tx, rx] = make_broadcast<Event>(64);
//   tx.send(Event{...});                 // no receiver: the value comes back
//   auto r = co_await rx.recv();         // Event, or Lagged{n} / Closed
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"
#include "platform/rt/detail/wait_site.hpp"

namespace vorn::platform::rt {

struct BroadcastLagged {
  std::uint64_t skipped;
  bool operator==(const BroadcastLagged&) const = default;
  void debug_fmt(debug::DebugWriter& w) const { w.debug_tuple("Lagged").field(skipped).finish(); }
};
struct BroadcastClosed {
  bool operator==(const BroadcastClosed&) const = default;
  void debug_fmt(debug::DebugWriter& w) const { w.write("Closed"); }
};
using BroadcastRecvError = std::variant<BroadcastLagged, BroadcastClosed>;

// `Lagged(n)` or `Closed`.
inline void debug_fmt(debug::DebugWriter& w, const BroadcastRecvError& e) {
  std::visit([&w](const auto& v) { v.debug_fmt(w); }, e);
}

// The result of a non-waiting receive.
struct BroadcastEmpty {
  bool operator==(const BroadcastEmpty&) const = default;
};
using BroadcastTryRecvError = std::variant<BroadcastLagged, BroadcastClosed, BroadcastEmpty>;

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const std::size_t capacity;
  std::mutex mu;
  std::deque<T> ring;         // guarded by mu; ring[0] has sequence number `head`
  std::uint64_t head = 0;     // guarded by mu
  std::size_t senders = 0;    // guarded by mu
  std::size_t receivers = 0;  // guarded by mu
  WaitSite<std::monostate> waiters{mu};

  std::uint64_t tail() const { return head + ring.size(); }
};
}  // namespace detail

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity);

template <class T>
class BroadcastReceiver {
 public:
  // A copy reads from the same position onward, independently.
  BroadcastReceiver(const BroadcastReceiver& other) : state_(other.state_), next_(other.next_) { attach(); }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    --state_->receivers;
  }

  // The next value, BroadcastLagged once after falling behind, or
  // BroadcastClosed when no sender is left and everything was read.
  // REQUIRES: one recv at a time per receiver.
  [[nodiscard]] boost::asio::awaitable<Result<T, BroadcastRecvError>> recv() {
    auto st = state_;
    for (;;) {
      auto r = try_recv();
      if (r.has_value()) co_return std::move(*r);
      if (auto* lag = std::get_if<BroadcastLagged>(&r.error())) co_return Err(BroadcastRecvError(*lag));
      if (std::holds_alternative<BroadcastClosed>(r.error())) co_return Err(BroadcastRecvError(BroadcastClosed{}));
      const std::uint64_t next = next_;
      auto try_now = [st, next]() -> std::optional<detail::WaitOutcome<std::monostate>> {
        if (st->tail() != next || st->senders == 0) return detail::granted(std::monostate{});
        return std::nullopt;
      };
      detail::WaitOutcome<std::monostate> out =
          co_await detail::async_wait(st->waiters, st, 0, std::move(try_now), boost::asio::use_awaitable);
      if (out.status == detail::WaitStatus::kCancelled) detail::throw_cancelled();
    }
  }

  // Without waiting; BroadcastEmpty when nothing new was sent.
  [[nodiscard]] Result<T, BroadcastTryRecvError> try_recv() {
    std::lock_guard lock(state_->mu);
    auto& st = *state_;
    if (next_ < st.head) {
      const std::uint64_t lost = st.head - next_;
      next_ = st.head;
      return Err(BroadcastTryRecvError(BroadcastLagged{lost}));
    }
    if (next_ < st.tail()) {
      T v = st.ring[static_cast<std::size_t>(next_ - st.head)];
      ++next_;
      return v;
    }
    if (st.senders == 0) return Err(BroadcastTryRecvError(BroadcastClosed{}));
    return Err(BroadcastTryRecvError(BroadcastEmpty{}));
  }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast<T>(std::size_t);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : state_(std::move(st)), next_(next) {
    attach();
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;  // sequence number of the next value to read
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { attach(); }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { drop(); }

  // Appends `value` for every current receiver and returns how many there
  // are. With no receiver the value is not kept and comes back.
  [[nodiscard]] Result<std::size_t, T> send(T value) {
    std::vector<std::shared_ptr<detail::WaitNode<std::monostate>>> nodes;
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mu);
      receivers = state_->receivers;
      if (receivers == 0) return Err(std::move(value));
      state_->ring.push_back(std::move(value));
      if (state_->ring.size() > state_->capacity) {
        state_->ring.pop_front();
        ++state_->head;
      }
      while (!state_->waiters.empty()) nodes.push_back(state_->waiters.grant_front(std::monostate{}));
    }
    detail::deliver_all(nodes);
    return receivers;
  }

  // A receiver that sees values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::uint64_t tail;
    {
      std::lock_guard lock(state_->mu);
      tail = state_->tail();
    }
    return BroadcastReceiver<T>(state_, tail);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : state_(std::move(st)) { attach(); }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void drop() {
    auto st = std::exchange(state_, nullptr);
    if (!st) return;
    std::vector<std::shared_ptr<detail::WaitNode<std::monostate>>> nodes;
    {
      std::lock_guard lock(st->mu);
      if (--st->senders == 0) nodes = st->waiters.take_all(detail::WaitStatus::kClosed);
    }
    detail::deliver_all(nodes);
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// A channel holding at most `capacity` unread values per receiver (0 is
// taken as 1).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> tx(st);
  BroadcastReceiver<T> rx(st, 0);
  return {std::move(tx), std::move(rx)};
}

}  // namespace vorn::platform::rt
