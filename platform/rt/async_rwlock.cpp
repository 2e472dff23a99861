#include "platform/rt/async_rwlock.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

#include "platform/rt/detail/wait_site.hpp"

namespace vorn::platform::rt {

namespace asio = boost::asio;
using detail::WaitOutcome;
using detail::WaitStatus;

namespace {
constexpr std::uint32_t kRead = 0;
constexpr std::uint32_t kWrite = 1;
}  // namespace

// The grant value of a wait is its kind (kRead / kWrite).
struct AsyncRwLockGuard::State {
  using Node = std::shared_ptr<detail::WaitNode<std::uint32_t>>;

  std::mutex mu;
  std::size_t readers = 0;  // guarded by mu
  bool writer = false;      // guarded by mu
  detail::WaitSite<std::uint32_t> waiters{mu};

  // REQUIRES: mu held. Lets in whoever the head of the queue allows.
  void admit(std::vector<Node>& woken) {
    while (!waiters.empty() && !writer) {
      if (waiters.front_request() == kWrite) {
        if (readers > 0) return;
        writer = true;
        woken.push_back(waiters.grant_front(kWrite));
        return;
      }
      ++readers;
      woken.push_back(waiters.grant_front(kRead));
    }
  }

  void release(std::uint32_t kind) {
    std::vector<Node> woken;
    {
      std::lock_guard lock(mu);
      if (kind == kWrite)
        writer = false;
      else
        --readers;
      admit(woken);
    }
    detail::deliver_all(woken);
  }

  // REQUIRES: mu held.
  bool can_read() const { return !writer && waiters.empty(); }
  bool can_write() const { return !writer && readers == 0 && waiters.empty(); }
};

AsyncRwLockGuard& AsyncRwLockGuard::operator=(AsyncRwLockGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    write_ = other.write_;
  }
  return *this;
}

void AsyncRwLockGuard::unlock() {
  if (auto st = std::move(state_)) st->release(write_ ? kWrite : kRead);
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<AsyncRwLockGuard::State>()) {
  auto* st = state_.get();
  st->waiters.give_back = [st](std::uint32_t kind) { st->release(kind); };
  st->waiters.after_cancel = [st](std::vector<AsyncRwLockGuard::State::Node>& woken) { st->admit(woken); };
}

AsyncRwLock::~AsyncRwLock() {
  std::vector<AsyncRwLockGuard::State::Node> nodes;
  {
    std::lock_guard lock(state_->mu);
    nodes = state_->waiters.take_all(WaitStatus::kCancelled);
  }
  detail::deliver_all(nodes);
}

asio::awaitable<AsyncReadGuard> AsyncRwLock::read() {
  auto st = state_;
  auto try_now = [st]() -> std::optional<WaitOutcome<std::uint32_t>> {
    if (!st->can_read()) return std::nullopt;
    ++st->readers;
    return detail::granted(kRead);
  };
  WaitOutcome<std::uint32_t> out =
      co_await detail::async_wait(st->waiters, st, kRead, std::move(try_now), asio::use_awaitable);
  if (out.status != WaitStatus::kGranted) detail::throw_cancelled();
  co_return AsyncRwLockGuard(std::move(st), false);
}

asio::awaitable<AsyncWriteGuard> AsyncRwLock::write() {
  auto st = state_;
  auto try_now = [st]() -> std::optional<WaitOutcome<std::uint32_t>> {
    if (!st->can_write()) return std::nullopt;
    st->writer = true;
    return detail::granted(kWrite);
  };
  WaitOutcome<std::uint32_t> out =
      co_await detail::async_wait(st->waiters, st, kWrite, std::move(try_now), asio::use_awaitable);
  if (out.status != WaitStatus::kGranted) detail::throw_cancelled();
  co_return AsyncRwLockGuard(std::move(st), true);
}

std::optional<AsyncReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(state_->mu);
  if (!state_->can_read()) return std::nullopt;
  ++state_->readers;
  return AsyncRwLockGuard(state_, false);
}

std::optional<AsyncWriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(state_->mu);
  if (!state_->can_write()) return std::nullopt;
  state_->writer = true;
  return AsyncRwLockGuard(state_, true);
}

}  // namespace vorn::platform::rt
