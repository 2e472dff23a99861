// `RepoGates`: one gate per repository, a member of `VornLL`. Path-layer
// mutations hold their repository's gate shared from before they resolve a
// path until their last sync; a switch of the head holds it exclusive, so it
// waits for the writes in flight and writes begun meanwhile resolve their
// paths after it. Lock order: a gate before any other lock of the layer;
// two gates in the order of their (org, repo) keys.
//
// Thread-safe. What a switch does under its gate (the uploads, the walk
// again) is `VornLL`'s (write_gate.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "platform/base/keyed_hash.hpp"
#include "platform/concurrent/sharded_map.hpp"
#include "platform/rt/async_rwlock.hpp"

namespace vorn::core {

class RepoGates {
 public:
  // One repository's gate: the lock, and whether a switch holding it has
  // begun to move the head (no upload may start then).
  struct RepoGate {
    platform::rt::AsyncRwLock lock;
    std::atomic<bool> switching{false};
    // In a multiplayer session, whose document answers listings with what
    // it holds at that moment: a move holds this exclusive from before its
    // edit reaches the document until this instance shows it, and each
    // listing is read under it shared.
    platform::rt::AsyncRwLock session_view;
  };
  // A switch's hold of the gate: exclusive access, with `switching` set for
  // its life.
  class [[nodiscard]] RepoSwitch {
   public:
    RepoSwitch(std::shared_ptr<RepoGate> gate, platform::rt::AsyncWriteGuard held);
    RepoSwitch(RepoSwitch&&) noexcept = default;
    RepoSwitch& operator=(RepoSwitch&&) = delete;
    ~RepoSwitch();

   private:
    std::shared_ptr<RepoGate> gate_;  // null once moved from
    platform::rt::AsyncWriteGuard held_;
  };

  RepoGates() = default;
  RepoGates(const RepoGates&) = delete;
  RepoGates& operator=(const RepoGates&) = delete;

  // The repository's gate, made on first use (never dropped: repositories
  // are few).
  std::shared_ptr<RepoGate> write_gate(const std::string& org, const std::string& repo);
  // Shared access to the repository's gate; waits while a switch holds or
  // waits for it. `alone`: exclusive access, for a mutation that no other
  // write of the repository may interleave with.
  [[nodiscard]] boost::asio::awaitable<platform::rt::AsyncReadGuard> enter_write_gate(std::string org,
                                                                                     std::string repo,
                                                                                     bool alone = false);
  // The repository's `session_view`, shared, or exclusive for a move.
  [[nodiscard]] boost::asio::awaitable<platform::rt::AsyncRwLockGuard> enter_session_view(std::string org,
                                                                                         std::string repo,
                                                                                         bool moving = false);

 private:
  // Keyed by (organisation, repository).
  platform::concurrent::ShardedMap<std::pair<std::string, std::string>, std::shared_ptr<RepoGate>, KeyedHash>
      write_gates_;
};

}  // namespace vorn::core
