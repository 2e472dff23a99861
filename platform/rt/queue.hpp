// `Queue<T>`: a bounded multi-producer, single-consumer FIFO. `send` waits
// while the queue is full (back-pressure), `try_send` does not; `recv` waits
// for an item and returns None once the queue is closed and drained.
// `close()` (or destroying the Queue) refuses further sends; queued items
// stay readable. One object, shared by its users (hold it by shared_ptr when
// tasks outlive each other); the state lives as long as any pending wait.
// Thread-safe; waits resume on the awaiting coroutine's executor and honour
// cancellation: a cancelled send leaves nothing queued, and an item handed to
// a receive that is cancelled at that moment goes back to the queue's head.
//
// Example:
//   Queue<Job> q(16);
//   co_await q.send(job);                         // waits while 16 are queued
//   while (auto job = co_await q.recv()) run(*job);
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "platform/base/result.hpp"
#include "platform/rt/detail/wait_site.hpp"

namespace vorn::platform::rt {

enum class TrySendError { kFull, kClosed };

template <class T>
struct TrySendFailure {
  TrySendError error;
  T value;  // the value that was not sent
};

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {
    receivers.give_back = [this](T v) { return_item(std::move(v)); };
    senders.give_back = [this](std::monostate) { release_reservation(); };
  }
  const std::size_t capacity;
  std::mutex mu;
  std::deque<T> items;        // guarded by mu
  std::size_t reserved = 0;   // guarded by mu: slots granted to waiting senders
  bool closed = false;        // guarded by mu
  WaitSite<T> receivers{mu};              // grant: an item
  WaitSite<std::monostate> senders{mu};   // grant: a reserved slot

  // REQUIRES: mu held.
  bool has_room() const { return items.size() + reserved < capacity; }

  // REQUIRES: mu held. Puts `v` in the queue or hands it to a receiver.
  std::shared_ptr<WaitNode<T>> push_locked(T v) {
    if (!receivers.empty()) return receivers.grant_front(std::move(v));
    items.push_back(std::move(v));
    return nullptr;
  }

  // REQUIRES: mu held. Reserves freed room for waiting senders.
  void grant_room(std::vector<std::shared_ptr<WaitNode<std::monostate>>>& out) {
    while (!senders.empty() && has_room()) {
      ++reserved;
      out.push_back(senders.grant_front(std::monostate{}));
    }
  }

  // An item whose receiver was cancelled as it got it: back to the head.
  void return_item(T v) {
    std::shared_ptr<WaitNode<T>> node;
    {
      std::lock_guard lock(mu);
      if (!receivers.empty())
        node = receivers.grant_front(std::move(v));
      else
        items.push_front(std::move(v));
    }
    if (node) node->deliver();
  }

  // A reserved slot whose sender was cancelled as it got it.
  void release_reservation() {
    std::vector<std::shared_ptr<WaitNode<std::monostate>>> woken;
    std::vector<std::shared_ptr<WaitNode<T>>> drained;
    {
      std::lock_guard lock(mu);
      --reserved;
      if (!closed)
        grant_room(woken);
      else if (items.empty() && reserved == 0)
        drained = receivers.take_all(WaitStatus::kClosed);
    }
    deliver_all(woken);
    deliver_all(drained);
  }
};
}  // namespace detail

template <class T>
class Queue {
 public:
  // `capacity` items at most (0 is taken as 1).
  explicit Queue(std::size_t capacity) : state_(std::make_shared<detail::QueueState<T>>(capacity)) {}
  ~Queue() { close(); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues `value`, waiting while the queue is full. Fails, giving the
  // value back, when the queue is (or becomes) closed.
  [[nodiscard]] boost::asio::awaitable<Result<void, T>> send(T value) {
    auto st = state_;
    std::shared_ptr<detail::WaitNode<T>> node;
    bool must_wait = false;
    {
      std::lock_guard lock(st->mu);
      if (st->closed) co_return Err(std::move(value));
      if (st->senders.empty() && st->has_room())
        node = st->push_locked(std::move(value));
      else
        must_wait = true;
    }
    if (must_wait) {
      auto try_now = [st]() -> std::optional<detail::WaitOutcome<std::monostate>> {
        if (st->closed) return detail::closed<std::monostate>();
        if (st->senders.empty() && st->has_room()) {
          ++st->reserved;
          return detail::granted(std::monostate{});
        }
        return std::nullopt;
      };
      detail::WaitOutcome<std::monostate> out =
          co_await detail::async_wait(st->senders, st, 0, std::move(try_now), boost::asio::use_awaitable);
      if (out.status == detail::WaitStatus::kCancelled) detail::throw_cancelled();
      if (out.status == detail::WaitStatus::kClosed) co_return Err(std::move(value));
      // A slot reserved before any close is used even if a close came since.
      std::lock_guard lock(st->mu);
      --st->reserved;
      node = st->push_locked(std::move(value));
    }
    if (node) node->deliver();
    co_return Result<void, T>{};
  }

  // Queues `value` if there is room now.
  [[nodiscard]] Result<void, TrySendFailure<T>> try_send(T value) {
    std::shared_ptr<detail::WaitNode<T>> node;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return Err(TrySendFailure<T>{TrySendError::kClosed, std::move(value)});
      if (!state_->senders.empty() || !state_->has_room())
        return Err(TrySendFailure<T>{TrySendError::kFull, std::move(value)});
      node = state_->push_locked(std::move(value));
    }
    if (node) node->deliver();
    return {};
  }

  // The oldest item, waiting for one; None once closed and drained.
  // REQUIRES: one recv at a time (single consumer).
  boost::asio::awaitable<std::optional<T>> recv() {
    auto st = state_;
    auto try_now = [st]() -> std::optional<detail::WaitOutcome<T>> {
      if (!st->items.empty()) {
        detail::WaitOutcome<T> out = detail::granted(std::move(st->items.front()));
        st->items.pop_front();
        return out;
      }
      if (st->closed && st->reserved == 0) return detail::closed<T>();
      return std::nullopt;
    };
    detail::WaitOutcome<T> out =
        co_await detail::async_wait(st->receivers, st, 0, std::move(try_now), boost::asio::use_awaitable);
    if (out.status == detail::WaitStatus::kCancelled) detail::throw_cancelled();
    if (out.status == detail::WaitStatus::kGranted) {
      std::vector<std::shared_ptr<detail::WaitNode<std::monostate>>> woken;
      {
        std::lock_guard lock(st->mu);
        if (!st->closed) st->grant_room(woken);
      }
      detail::deliver_all(woken);
      co_return std::move(*out.value);
    }
    co_return std::nullopt;
  }

  // The oldest item if one is queued.
  std::optional<T> try_recv() {
    std::optional<T> v;
    std::vector<std::shared_ptr<detail::WaitNode<std::monostate>>> woken;
    {
      std::lock_guard lock(state_->mu);
      if (state_->items.empty()) return std::nullopt;
      v.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      if (!state_->closed) state_->grant_room(woken);
    }
    detail::deliver_all(woken);
    return v;
  }

  // Refuses further sends and wakes every waiter; queued items stay.
  void close() {
    std::vector<std::shared_ptr<detail::WaitNode<T>>> rx;
    std::vector<std::shared_ptr<detail::WaitNode<std::monostate>>> tx;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return;
      state_->closed = true;
      tx = state_->senders.take_all(detail::WaitStatus::kClosed);
      if (state_->items.empty() && state_->reserved == 0) rx = state_->receivers.take_all(detail::WaitStatus::kClosed);
    }
    detail::deliver_all(tx);
    detail::deliver_all(rx);
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }
  std::size_t capacity() const { return state_->capacity; }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

}  // namespace vorn::platform::rt
