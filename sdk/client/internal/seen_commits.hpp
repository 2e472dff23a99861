// What a `VcsClient` last saw of each change it writes to: a commit and the
// operation ID whose state that commit shows. A refused write compares the
// paths it touches between this commit and the change as it is now, to tell
// another writer's edits elsewhere in the change from a real conflict.
// Filled from replies the client gets anyway (a snapshot, a new change, a
// change read), so ordinary writes cost no extra request. Shared by every
// copy of the client; thread-safe. Internal to sdk/client.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/concurrent/guarded.hpp"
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
  // same operation. The last few operations of a change are kept: a change
  // read after an unanswered write must not cost the commit that write's
  // stale counter still names.
  void record(ChangeId change, std::uint64_t op_id, CommitId commit, bool exact) {
    auto seen = seen_.lock();
    auto it = seen->find(change);
    if (it == seen->end()) {
      // A client writes to one change at a time; a few more cover switches.
      if (seen->size() >= kKept) seen->erase(seen->begin());
      it = seen->emplace(change, std::vector<Seen>()).first;
    }
    std::vector<Seen>& ops = it->second;
    for (Seen& s : ops) {
      if (s.op_id != op_id) continue;
      if (exact) s = Seen{op_id, commit, true};
      return;
    }
    if (ops.size() >= kKeptOps) {
      // The oldest change read goes first: reads come often under contention.
      auto read = std::find_if(ops.begin(), ops.end(), [](const Seen& s) { return !s.exact; });
      ops.erase(read != ops.end() ? read : ops.begin());
    }
    ops.push_back(Seen{op_id, commit, exact});
  }

  // A change the service just created (exact); nothing without its ids.
  void record_created(const vcs::Change& change);

  // The root tree of `commit`, as a commit read (or a change read that
  // embeds its commit) gave it: a commit's tree never changes, so the
  // recovery after a refused write need not read a commit seen here again.
  void record_root(CommitId commit, CommitId tree) {
    auto roots = roots_.lock();
    for (auto& [c, t] : *roots) {
      if (c == commit) return;
    }
    if (roots->size() >= kKeptRoots) roots->erase(roots->begin());
    roots->emplace_back(commit, tree);
  }
  std::optional<CommitId> root(CommitId commit) const {
    return roots_.with([&](const Roots& roots) -> std::optional<CommitId> {
      for (const auto& [c, t] : roots) {
        if (c == commit) return t;
      }
      return std::nullopt;
    });
  }

  // The commit seen for `change` at `op_id`, if it is among the last seen;
  // with `exact_only`, only one that shows the change at exactly `op_id`.
  std::optional<CommitId> at(ChangeId change, std::uint64_t op_id, bool exact_only = false) const {
    return seen_.with([&](const Table& seen) -> std::optional<CommitId> {
      auto it = seen.find(change);
      if (it == seen.end()) return std::nullopt;
      for (const Seen& s : it->second) {
        if (s.op_id == op_id && (s.exact || !exact_only)) return s.commit;
      }
      return std::nullopt;
    });
  }

 private:
  struct Seen {
    std::uint64_t op_id;
    CommitId commit;
    bool exact;
  };
  static constexpr std::size_t kKept = 8;
  static constexpr std::size_t kKeptOps = 4;
  static constexpr std::size_t kKeptRoots = 16;

  using Table = std::map<ChangeId, std::vector<Seen>>;
  platform::concurrent::Guarded<Table> seen_;
  using Roots = std::vector<std::pair<CommitId, CommitId>>;
  platform::concurrent::Guarded<Roots> roots_;
};

}  // namespace vorn::sdk
