// What a `VcsClient` last saw of each change it writes to: a commit and the
// operation ID whose state that commit shows. A refused write compares the
// paths it touches between this commit and the change as it is now, to tell
// another writer's edits elsewhere in the change from a real conflict.
// Filled from replies the client gets anyway (a snapshot, a new change, a
// change read), so ordinary writes cost no extra request. Shared by every
// copy of the client; thread-safe. Internal to sdk/client.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "sdk/ids.hpp"

namespace vorn::vcs {
class Change;
}

namespace vorn::sdk {

class SeenCommits {
 public:
  // `exact`: `commit` shows the change at exactly `op_id` (a snapshot taken
  // at it, a change just created). A change read is not exact (its commit
  // may lag behind its last operation), and never replaces a record of the
  // same operation.
  void record(ChangeId change, std::uint64_t op_id, CommitId commit, bool exact) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(change);
    if (it != seen_.end()) {
      if (!exact && it->second.op_id == op_id) return;
      it->second = Seen{op_id, commit};
      return;
    }
    // A client writes to one change at a time; a few more cover switches.
    if (seen_.size() >= kKept) seen_.erase(seen_.begin());
    seen_.emplace(change, Seen{op_id, commit});
  }

  // A change the service just created (exact); nothing without its ids.
  void record_created(const vcs::Change& change);

  // The commit seen for `change` at `op_id`, if that is what was seen last.
  std::optional<CommitId> at(ChangeId change, std::uint64_t op_id) const {
    std::lock_guard lock(mu_);
    auto it = seen_.find(change);
    if (it == seen_.end() || it->second.op_id != op_id) return std::nullopt;
    return it->second.commit;
  }

 private:
  struct Seen {
    std::uint64_t op_id;
    CommitId commit;
  };
  static constexpr std::size_t kKept = 8;

  mutable std::mutex mu_;
  std::map<ChangeId, Seen> seen_;  // guarded by mu_
};

}  // namespace vorn::sdk
