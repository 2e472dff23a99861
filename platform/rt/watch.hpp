// Watch channel: one `WatchSender<T>` publishes the latest value; any number
// of `WatchReceiver<T>`s read it (`borrow()`, a copy under a short lock) and
// wait for the next change (`changed()`). Each receiver remembers the version
// it has seen; values published between two waits collapse into one change.
// When the sender is gone, `changed()` reports kSenderDropped once no unseen
// value is left. Thread-safe; waits resume on the awaiting coroutine's
// executor and honour cancellation (a cancelled wait marks nothing as seen).
//
// Example:
//   auto [tx, rx] = make_watch<std::uint64_t>(0);
//   tx.send(1);
//   if ((co_await rx.changed()).has_value()) use(rx.borrow());
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "platform/base/result.hpp"
#include "platform/rt/detail/wait_site.hpp"

namespace vorn::platform::rt {

enum class WatchError { kSenderDropped };

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;                       // guarded by mu
  std::uint64_t version = 0;     // guarded by mu; bumped by every send
  bool sender_alive = true;      // guarded by mu
  std::size_t receivers = 0;     // guarded by mu
  WaitSite<std::monostate> waiters{mu};

  void wake_all(WaitStatus status) {
    std::vector<std::shared_ptr<WaitNode<std::monostate>>> nodes;
    {
      std::lock_guard lock(mu);
      if (status == WaitStatus::kGranted) {
        while (!waiters.empty()) nodes.push_back(waiters.grant_front(std::monostate{}));
      } else {
        nodes = waiters.take_all(status);
      }
    }
    deliver_all(nodes);
  }
};
}  // namespace detail

template <class T>
class WatchReceiver;
template <class T>
class WatchSender;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    --state_->receivers;
  }

  // A copy of the latest value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  // A copy of the latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }
  // Whether a value newer than the last seen one was published.
  bool has_changed() const {
    std::lock_guard lock(state_->mu);
    return state_->version != seen_;
  }

  // Completes when a value newer than the last seen one exists (at once if
  // one does) and marks it seen; kSenderDropped when the sender is gone and
  // nothing unseen is left.
  [[nodiscard]] boost::asio::awaitable<Result<void, WatchError>> changed() {
    auto st = state_;
    for (;;) {
      {
        std::lock_guard lock(st->mu);
        if (st->version != seen_) {
          seen_ = st->version;
          co_return Result<void, WatchError>{};
        }
        if (!st->sender_alive) co_return Err(WatchError::kSenderDropped);
      }
      const std::uint64_t seen = seen_;
      auto try_now = [st, seen]() -> std::optional<detail::WaitOutcome<std::monostate>> {
        if (st->version != seen) return detail::granted(std::monostate{});
        if (!st->sender_alive) return detail::closed<std::monostate>();
        return std::nullopt;
      };
      detail::WaitOutcome<std::monostate> out =
          co_await detail::async_wait(st->waiters, st, 0, std::move(try_now), boost::asio::use_awaitable);
      if (out.status == detail::WaitStatus::kCancelled) detail::throw_cancelled();
    }
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen) : state_(std::move(st)), seen_(seen) {
    attach();
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;  // owned by this receiver; one task uses a receiver at a time
};

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  // Publishes `value` and wakes the waiting receivers. With no receiver
  // left nothing is published and the value comes back.
  [[nodiscard]] Result<void, T> send(T value) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->receivers == 0) return Err(std::move(value));
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->wake_all(detail::WaitStatus::kGranted);
    return {};
  }

  // Publishes even without receivers (a later subscriber sees it).
  void send_replace(T value) {
    {
      std::lock_guard lock(state_->mu);
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->wake_all(detail::WaitStatus::kGranted);
  }

  T borrow() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::uint64_t v;
    {
      std::lock_guard lock(state_->mu);
      v = state_->version;
    }
    return WatchReceiver<T>(state_, v);
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : state_(std::move(st)) {}
  void drop() {
    auto st = std::exchange(state_, nullptr);
    if (!st) return;
    {
      std::lock_guard lock(st->mu);
      st->sender_alive = false;
    }
    st->wake_all(detail::WaitStatus::kClosed);
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

// A channel holding `initial`; the first receiver has seen it.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(st, 0);
  return {WatchSender<T>(st), std::move(rx)};
}

}  // namespace vorn::platform::rt
