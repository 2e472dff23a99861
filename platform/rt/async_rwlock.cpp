/*
 * One shared State per lock holds the counters and three wait queues under one mutex, and every
 * guard shares it. Each acquisition hands async_wait a try_now lambda that grants at once when the
 * can_* check passes; otherwise the request queues on its site. Every release adjusts the counters
 * and calls admit, which grants queued waiters in priority order and collects their nodes for
 * delivery once the mutex is dropped. Guards route unlock to release by their Mode.
 */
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
// Requests and grant values: what a waiter asks for and is given.
constexpr std::uint32_t kRead = 0;
constexpr std::uint32_t kWrite = 1;
constexpr std::uint32_t kUpgradable = 2;
// Releasing as kUpgrade only clears writer, so the upgradable slot stays taken; an upgraded
// guard's unlock clears both itself.
constexpr std::uint32_t kUpgrade = 3;  // an upgradable holder's move to exclusive
}  // namespace

// Three queues under one mutex: `waiters` (readers and writers, FIFO),
// `upgradables` (FIFO) and `upgrade` (the one upgradable holder waiting to
// become exclusive). `writer` is set for a write guard and an upgraded guard.
struct AsyncRwLockGuard::State {
  using Node = std::shared_ptr<detail::WaitNode<std::uint32_t>>;

  std::mutex mu;
  // Counts every granted read guard, including try_read ones; an upgrade waits for it to reach
  // zero.
  std::size_t readers = 0;  // guarded by mu
  bool writer = false;      // guarded by mu
  // Stays true while upgraded, so write_ok and upgradable_ok keep refusing until the guard is
  // fully released.
  bool upgradable = false;  // guarded by mu: an upgradable guard exists (upgraded or not)
  detail::WaitSite<std::uint32_t> waiters{mu};
  detail::WaitSite<std::uint32_t> upgradables{mu};
  detail::WaitSite<std::uint32_t> upgrade{mu};

  // REQUIRES: mu held.
  bool read_ok() const { return !writer && upgrade.empty(); }
  bool write_ok() const { return !writer && readers == 0 && !upgradable; }
  // A writer heading the main queue goes first: with waiters [write, read] and only readers
  // holding, a new upgradable request is still refused.
  bool upgradable_ok() const {
    return !writer && !upgradable && (waiters.empty() || waiters.front_request() != kWrite);
  }
  // Only readers matter here: no writer can hold while the slot is taken, and the slot's holder is
  // the one asking.
  bool upgrade_ok() const { return readers == 0; }

  // REQUIRES: mu held. Lets in whoever the queues allow: the pending
  // upgrade first, then the head of the main queue, then one upgradable.
  void admit(std::vector<Node>& woken) {
    // The pending upgrade goes first; once writer is set, read_ok and write_ok fail, so the loop
    // below grants nothing.
    if (!upgrade.empty() && upgrade_ok()) {
      writer = true;
      woken.push_back(upgrade.grant_front(kUpgrade));
    }
    // Grants consecutive readers at the head: [read, read, write] with no holder lets both readers
    // in and stops at the writer.
    while (!waiters.empty()) {
      if (waiters.front_request() == kWrite) {
        if (!write_ok()) break;
        writer = true;
        woken.push_back(waiters.grant_front(kWrite));
        // Only one writer per pass; nothing behind it may pass it.
        break;
      }
      if (!read_ok()) break;
      ++readers;
      woken.push_back(waiters.grant_front(kRead));
    }
    // Checked last, so a writer just granted keeps the upgradable waiter out.
    if (!upgradables.empty() && upgradable_ok()) {
      upgradable = true;
      woken.push_back(upgradables.grant_front(kUpgradable));
    }
  }

  // Gives up what `kind` holds: a read, a write, an upgradable slot, or the
  // exclusive access of an upgraded guard (which keeps its slot).
  void release(std::uint32_t kind) {
    // Filled under mu but delivered only after the lock scope ends, so no waiter is resumed while
    // mu is held.
    std::vector<Node> woken;
    {
      std::lock_guard lock(mu);
      switch (kind) {
        case kRead:
          --readers;
          break;
        case kWrite:
        // An upgraded guard's exclusive access is released by clearing writer alone; upgradable
        // stays set, which downgrade relies on.
        case kUpgrade:
          writer = false;
          break;
        case kUpgradable:
          upgradable = false;
          break;
        default:
          break;
      }
      admit(woken);
    }
    detail::deliver_all(woken);
  }

  // REQUIRES: mu held.
  bool can_read() const { return read_ok() && waiters.empty(); }
  bool can_write() const { return write_ok() && waiters.empty(); }
  bool can_upgradable() const { return upgradable_ok() && upgradables.empty(); }
};

AsyncRwLockGuard& AsyncRwLockGuard::operator=(AsyncRwLockGuard&& other) noexcept {
  // Self-assignment is skipped so a guard does not release the hold it is about to keep.
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
    mode_ = other.mode_;
  }
  return *this;
}

void AsyncRwLockGuard::unlock() {
  // Moving state_ out leaves it empty, so later calls and the destructor return at once and each
  // guard releases once.
  auto st = std::move(state_);
  if (!st) return;
  switch (mode_) {
    case Mode::kRead:
      st->release(kRead);
      break;
    case Mode::kWrite:
      st->release(kWrite);
      break;
    case Mode::kUpgradable:
      st->release(kUpgradable);
      break;
    // Clears exclusive access and the slot together, so admit runs once with both freed instead of
    // twice.
    case Mode::kUpgraded: {
      std::vector<State::Node> woken;
      {
        std::lock_guard lock(st->mu);
        st->writer = false;
        st->upgradable = false;
        st->admit(woken);
      }
      detail::deliver_all(woken);
      break;
    }
  }
}

asio::awaitable<bool> AsyncRwLockGuard::upgrade() {
  // Read, write, moved-from and already upgraded guards all return false here without waiting.
  if (!is_upgradable()) co_return false;
  auto st = state_;
  auto try_now = [st]() -> std::optional<WaitOutcome<std::uint32_t>> {
    if (!st->upgrade_ok()) return std::nullopt;
    st->writer = true;
    return detail::granted(kUpgrade);
  };
  WaitOutcome<std::uint32_t> out =
      co_await detail::async_wait(st->upgrade, st, kUpgrade, std::move(try_now), asio::use_awaitable);
  // A cancelled upgrade leaves mode_ as kUpgradable, so the slot is still held and unlock later
  // frees it.
  if (out.status != WaitStatus::kGranted) detail::throw_cancelled();
  mode_ = Mode::kUpgraded;
  co_return true;
}

bool AsyncRwLockGuard::downgrade() {
  if (!is_upgraded()) return false;
  // release(kUpgrade) leaves upgradable set, so readers queued behind the upgrade enter while the
  // slot is kept.
  mode_ = Mode::kUpgradable;
  state_->release(kUpgrade);
  return true;
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<AsyncRwLockGuard::State>()) {
  // Raw captures: the sites live inside State, so a shared_ptr in their hooks would keep State
  // alive forever.
  auto* st = state_.get();
  auto give_back = [st](std::uint32_t kind) { st->release(kind); };
  auto after_cancel = [st](std::vector<AsyncRwLockGuard::State::Node>& woken) { st->admit(woken); };
  // A grant handed back by a cancelled waiter goes through release; after_cancel reruns admit,
  // since a waiter that leaves may have been holding back others, such as a queued writer blocking
  // readers.
  for (auto* site : {&st->waiters, &st->upgradables, &st->upgrade}) {
    site->give_back = give_back;
    site->after_cancel = after_cancel;
  }
}

AsyncRwLock::~AsyncRwLock() {
  // Pending waiters get kCancelled and throw in their coroutines; granted guards keep State alive
  // through their own shared_ptr.
  std::vector<AsyncRwLockGuard::State::Node> nodes;
  {
    std::lock_guard lock(state_->mu);
    for (auto* site : {&state_->waiters, &state_->upgradables, &state_->upgrade}) {
      auto taken = site->take_all(WaitStatus::kCancelled);
      nodes.insert(nodes.end(), taken.begin(), taken.end());
    }
  }
  detail::deliver_all(nodes);
}

asio::awaitable<AsyncReadGuard> AsyncRwLock::read() {
  // The copy keeps State alive across the wait even if the lock is destroyed meanwhile.
  auto st = state_;
  auto try_now = [st]() -> std::optional<WaitOutcome<std::uint32_t>> {
    // can_read also needs the main queue empty, so a newcomer never passes queued waiters.
    if (!st->can_read()) return std::nullopt;
    ++st->readers;
    return detail::granted(kRead);
  };
  WaitOutcome<std::uint32_t> out =
      co_await detail::async_wait(st->waiters, st, kRead, std::move(try_now), asio::use_awaitable);
  // Anything but a grant, such as cancellation or the lock's destruction, surfaces as an
  // exception.
  if (out.status != WaitStatus::kGranted) detail::throw_cancelled();
  co_return AsyncRwLockGuard(std::move(st), AsyncRwLockGuard::Mode::kRead);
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
  co_return AsyncRwLockGuard(std::move(st), AsyncRwLockGuard::Mode::kWrite);
}

asio::awaitable<AsyncRwLockGuard> AsyncRwLock::upgradable() {
  auto st = state_;
  auto try_now = [st]() -> std::optional<WaitOutcome<std::uint32_t>> {
    if (!st->can_upgradable()) return std::nullopt;
    st->upgradable = true;
    return detail::granted(kUpgradable);
  };
  WaitOutcome<std::uint32_t> out =
      co_await detail::async_wait(st->upgradables, st, kUpgradable, std::move(try_now), asio::use_awaitable);
  if (out.status != WaitStatus::kGranted) detail::throw_cancelled();
  co_return AsyncRwLockGuard(std::move(st), AsyncRwLockGuard::Mode::kUpgradable);
}

std::optional<AsyncReadGuard> AsyncRwLock::try_read() {
  // Same checks as the waiting forms: fails while anyone is queued, even when the lock would
  // otherwise be readable.
  std::lock_guard lock(state_->mu);
  if (!state_->can_read()) return std::nullopt;
  ++state_->readers;
  return AsyncRwLockGuard(state_, AsyncRwLockGuard::Mode::kRead);
}

std::optional<AsyncWriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(state_->mu);
  if (!state_->can_write()) return std::nullopt;
  state_->writer = true;
  return AsyncRwLockGuard(state_, AsyncRwLockGuard::Mode::kWrite);
}

std::optional<AsyncRwLockGuard> AsyncRwLock::try_upgradable() {
  std::lock_guard lock(state_->mu);
  if (!state_->can_upgradable()) return std::nullopt;
  state_->upgradable = true;
  return AsyncRwLockGuard(state_, AsyncRwLockGuard::Mode::kUpgradable);
}

}  // namespace vorn::platform::rt
