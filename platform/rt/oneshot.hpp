// One-shot channel: one value from one `OneShotSender<T>` to one
// `OneShotReceiver<T>`. The receiver's `recv()` completes with the value, or
// with `OneShotError::kSenderDropped` when the sender goes away without
// sending. Use T = std::monostate for a bare signal (a stop signal completes
// both on send and on drop). Sender and receiver share one state; either may
// be used and destroyed on any thread. `recv()` resumes on the awaiting
// coroutine's executor and honours cancellation (a value that arrives as the
// wait is cancelled stays in the channel for a later recv).
//
// Example:
//   auto [tx, rx] = make_oneshot<int>();
//   tx.send(7);
//   Result<int, OneShotError> v = co_await rx.recv();
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"
#include "platform/rt/detail/wait_site.hpp"

namespace vorn::platform::rt {

enum class OneShotError { kSenderDropped, kEmpty };

// "sender dropped" / "channel empty".
std::string_view oneshot_error_text(OneShotError e);

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;        // guarded by mu
  bool sender_alive = true;      // guarded by mu
  bool receiver_alive = true;    // guarded by mu
  WaitSite<T> waiters{mu};

  OneShotState() {
    waiters.give_back = [this](T v) {
      std::lock_guard lock(mu);
      value.emplace(std::move(v));
    };
  }
};
}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Hands `value` to the receiver. Fails, giving the value back, when the
  // receiver is gone or a value was sent already.
  [[nodiscard]] Result<void, T> send(T value) {
    auto st = std::exchange(state_, nullptr);
    if (!st) return Err(std::move(value));
    std::shared_ptr<detail::WaitNode<T>> node;
    {
      std::lock_guard lock(st->mu);
      st->sender_alive = false;
      if (!st->receiver_alive) return Err(std::move(value));
      if (!st->waiters.empty())
        node = st->waiters.grant_front(std::move(value));
      else
        st->value.emplace(std::move(value));
    }
    if (node) node->deliver();
    return {};
  }

  // True once the receiver is gone: a send would fail.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : state_(std::move(st)) {}

  void drop() {
    auto st = std::exchange(state_, nullptr);
    if (!st) return;
    std::vector<std::shared_ptr<detail::WaitNode<T>>> nodes;
    {
      std::lock_guard lock(st->mu);
      st->sender_alive = false;
      nodes = st->waiters.take_all(detail::WaitStatus::kClosed);
    }
    detail::deliver_all(nodes);
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_alive = false;
  }

  // The value, or kSenderDropped once the sender is gone without sending
  // (also for a second recv after the value was taken).
  // REQUIRES: one recv at a time.
  [[nodiscard]] boost::asio::awaitable<Result<T, OneShotError>> recv() {
    auto st = state_;
    auto try_now = [st]() -> std::optional<detail::WaitOutcome<T>> {
      if (st->value) {
        detail::WaitOutcome<T> out = detail::granted(std::move(*st->value));
        st->value.reset();
        return out;
      }
      if (!st->sender_alive) return detail::closed<T>();
      return std::nullopt;
    };
    detail::WaitOutcome<T> out =
        co_await detail::async_wait(st->waiters, st, 0, std::move(try_now), boost::asio::use_awaitable);
    if (out.status == detail::WaitStatus::kCancelled) detail::throw_cancelled();
    if (out.status == detail::WaitStatus::kClosed) co_return Err(OneShotError::kSenderDropped);
    co_return std::move(*out.value);
  }

  // Without waiting: the value, kEmpty when none was sent yet, or
  // kSenderDropped.
  [[nodiscard]] Result<T, OneShotError> try_recv() {
    std::lock_guard lock(state_->mu);
    if (state_->value) {
      T v = std::move(*state_->value);
      state_->value.reset();
      return v;
    }
    if (!state_->sender_alive) return Err(OneShotError::kSenderDropped);
    return Err(OneShotError::kEmpty);
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : state_(std::move(st)) {}
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace vorn::platform::rt
