/*
 * Keeps the permit count and the queue of parked acquirers in one mutex-guarded State shared with
 * every permit. Each way a permit comes back (release, add_permits, a grant a cancelled waiter
 * could not take) goes through State::add. That function serves queued waiters before raising the
 * count, and wakes them only after unlocking.
 */
#include "platform/rt/semaphore.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <variant>
#include <vector>

namespace vorn::platform::rt {

namespace asio = boost::asio;
using detail::WaitOutcome;
using detail::WaitStatus;
using Node = std::shared_ptr<detail::WaitNode<std::monostate>>;

struct Semaphore::State {
  std::mutex mu;
  std::size_t permits = 0;  // guarded by mu; 0 whenever a waiter is queued
  detail::WaitSite<std::monostate> waiters{mu};

  void add(std::size_t n) {
    std::vector<Node> woken;
    {
      std::lock_guard lock(mu);
      while (n > 0 && !waiters.empty()) {
        woken.push_back(waiters.grant_front(std::monostate{}));
        --n;
      }
      permits += n;
    }
    detail::deliver_all(woken);
  }
};

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->permits = permits;
  State* st = state_.get();
  // The lambda holds a raw pointer because it is stored inside the State it points to. A grant
  // that a cancelled waiter drops goes back through add(1), so it reaches the next waiter.
  st->waiters.give_back = [st](std::monostate) { st->add(1); };
}

Semaphore::~Semaphore() {
  std::vector<Node> nodes;
  {
    std::lock_guard lock(state_->mu);
    nodes = state_->waiters.take_all(WaitStatus::kCancelled);
  }
  detail::deliver_all(nodes);
}

asio::awaitable<SemaphorePermit> Semaphore::acquire() {
  std::shared_ptr<State> st = state_;
  auto try_now = [st]() -> std::optional<WaitOutcome<std::monostate>> {
    if (st->permits == 0) return std::nullopt;
    --st->permits;
    return detail::granted(std::monostate{});
  };
  WaitOutcome<std::monostate> out =
      co_await detail::async_wait(st->waiters, st, 0, std::move(try_now), asio::use_awaitable);
  if (out.status != WaitStatus::kGranted) detail::throw_cancelled();
  co_return SemaphorePermit(std::move(st));
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  // The count is 0 while anyone waits, so a free permit here never jumps the queue.
  if (state_->permits == 0) return std::nullopt;
  --state_->permits;
  return SemaphorePermit(state_);
}

void Semaphore::add_permits(std::size_t n) { state_->add(n); }

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->permits;
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    // Gives back the permit held so far before taking the other's. The self-check keeps a
    // self-move from releasing its own permit.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void SemaphorePermit::release() {
  if (auto st = std::move(state_)) st->add(1);
}

}  // namespace vorn::platform::rt
