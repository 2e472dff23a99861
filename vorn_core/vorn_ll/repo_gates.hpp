// `RepoGates`: one gate per repository, in the inode layer's `LayerState`. Path-layer
// mutations hold their repository's gate shared from before they resolve a
// path until their last sync; a switch of the head holds it exclusive, so it
// waits for the writes in flight and writes begun meanwhile resolve their
// paths after it. A gate comes before every other lock (the lock order:
// layer_state.hpp). The gates also count
// the layer's switches, so that a read can tell whether one overlapped it.
//
// Thread-safe. What a switch does under its gate (the uploads) is
// `Content::quiesce_repo`'s (write.cpp); the walk again under a write's is
// `WriteSites`'s (write_gate.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/base/keyed_hash.hpp"
#include "platform/concurrent/sharded_map.hpp"
#include "platform/rt/async_rwlock.hpp"
#include "vorn_core/vorn_data/mp/call_waits.hpp"

namespace vorn::core {

class RepoGates {
 public:
  // Switches of this layer's heads, begun and ended, over every repository;
  // shared by the gates, whose switches count them.
  struct SwitchCounts {
    std::atomic<std::uint64_t> begun{0};
    std::atomic<std::uint64_t> ended{0};
  };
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
    // In a multiplayer session, the order the calls on the repository were
    // made in, which their edits reach the document in.
    mp::SessionOrder calls;
    std::shared_ptr<SwitchCounts> switches;  // the layer's, set when made
  };
  // A switch's hold of the gate: exclusive access, with `switching` set and
  // the switch counted as under way for its life.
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

  RepoGates() : switches_(std::make_shared<SwitchCounts>()) {}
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

  // The switch counts at one moment. A read that began with none under way
  // (`quiet`) and finds none begun since it began (`no_switch_since`) did
  // not race a switch's head, backends or reset, so it saw one state of
  // every repository of this layer it read.
  struct SwitchMark {
    std::uint64_t begun = 0;
    std::uint64_t ended = 0;
    bool quiet() const { return begun == ended; }
  };
  SwitchMark switch_mark() const;
  // `mark` was quiet and no switch began since.
  bool no_switch_since(SwitchMark mark) const;

 private:
  const std::shared_ptr<SwitchCounts> switches_;
  // Keyed by (organisation, repository).
  platform::concurrent::ShardedMap<std::pair<std::string, std::string>, std::shared_ptr<RepoGate>, KeyedHash>
      write_gates_;
};

}  // namespace vorn::core
