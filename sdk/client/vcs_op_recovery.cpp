#include "sdk/client/internal/op_recovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "platform/trace/event.hpp"
#include "sdk/client/internal/seen_commits.hpp"
#include "sdk/client/internal/vcs_call.hpp"
#include "sdk/client/internal/vcs_op_trace.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "sdk/client/vcs_wire_ids.hpp"
#include "sdk/git_blob_id.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::sdk {
namespace {

namespace asio = boost::asio;
namespace trace = platform::trace;

constexpr std::uint32_t kSymlinkMode = 120000;
constexpr int kDirectoryKind = 2;

// The entry `name` of `tree`, or none; a listing failure is a failure.
asio::awaitable<Result<std::optional<vcs::TreeEntry>, Status>> entry_in(VcsClient client, CommitId tree,
                                                                       std::string name) {
  auto stream = client.list_tree(tree);
  while (true) {
    auto poll = stream.next();
    auto item = co_await std::move(poll);
    if (!item) co_return std::optional<vcs::TreeEntry>();
    if (!*item) co_return Err(std::move(*item).error());
    if ((*item)->name() == name) co_return std::optional<vcs::TreeEntry>(std::move(**item));
  }
}

// The entry at `path` under the root tree, or none.
asio::awaitable<Result<std::optional<vcs::TreeEntry>, Status>> entry_at(VcsClient client, CommitId root,
                                                                       std::string path) {
  CommitId tree = root;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string::npos;
    std::string name = path.substr(start, last ? std::string::npos : slash - start);
    auto lookup = entry_in(client, tree, std::move(name));
    auto entry = co_await std::move(lookup);
    if (!entry || !*entry || last) co_return entry;
    if (static_cast<int>((*entry)->kind()) != kDirectoryKind) co_return std::optional<vcs::TreeEntry>();
    tree = read_commit_id((*entry)->target_oid());
    start = slash + 1;
  }
}

// Whether `entry` shows `op`'s result at `path` (the op's target path).
bool shows(const std::optional<vcs::TreeEntry>& entry, const vcs::Op& op) {
  auto file_with = [&](const std::string& content) {
    return entry && static_cast<int>(entry->kind()) != kDirectoryKind &&
           read_commit_id(entry->target_oid()) == git_blob_id(content);
  };
  switch (op.op_case()) {
    case vcs::Op::kCreateFile: {
      const auto& f = op.create_file();
      return f.has_inline_content() && file_with(f.inline_content()) && (f.mode() == 0 || entry->mode() == f.mode());
    }
    case vcs::Op::kModifyFile:
      return op.modify_file().has_inline_content() && file_with(op.modify_file().inline_content());
    case vcs::Op::kDeletePath: return !entry;
    case vcs::Op::kMovePath: return entry.has_value();
    case vcs::Op::kSetSymlink: return file_with(op.set_symlink().target()) && entry->mode() == kSymlinkMode;
    case vcs::Op::kSetMode: return entry && entry->mode() == op.set_mode().mode();
    default: return false;
  }
}

const std::string& target_path(const vcs::Op& op) {
  switch (op.op_case()) {
    case vcs::Op::kCreateFile: return op.create_file().path();
    case vcs::Op::kModifyFile: return op.modify_file().path();
    case vcs::Op::kDeletePath: return op.delete_path().path();
    case vcs::Op::kMovePath: return op.move_path().to_path();
    case vcs::Op::kSetSymlink: return op.set_symlink().path();
    default: return op.set_mode().path();
  }
}

// The paths `ops` touch: each target, and the source of a move.
std::vector<std::string> touched_paths(const std::vector<vcs::Op>& ops) {
  std::vector<std::string> paths;
  for (const auto& op : ops) {
    paths.push_back(target_path(op));
    if (op.op_case() == vcs::Op::kMovePath) paths.push_back(op.move_path().from_path());
  }
  return paths;
}

bool same_entry(const std::optional<vcs::TreeEntry>& a, const std::optional<vcs::TreeEntry>& b) {
  if (!a || !b) return !a && !b;
  return a->kind() == b->kind() && a->target_oid().value() == b->target_oid().value() && a->mode() == b->mode();
}

// The root tree of `commit`: asked for unless this client has read it.
asio::awaitable<Result<CommitId, Status>> root_of(VcsClient client, CommitId commit) {
  if (std::optional<CommitId> known = client.seen().root(commit)) co_return *known;
  auto call = client.get_commit(commit);
  auto got = co_await std::move(call);
  if (!got) co_return Err(got.error().status());
  co_return read_commit_id(got->tree_oid());
}

// The change as it is at operation `at`: a snapshot taken at it.
struct ChangeState {
  CommitId commit;
  CommitId root;
};

asio::awaitable<Result<ChangeState, Status>> state_at(VcsClient client, ChangeId change, std::uint64_t at) {
  std::function<vcs::SnapshotChangeRequest()> make = [repo = client.repo_id(), change, at] {
    vcs::SnapshotChangeRequest r;
    r.set_repo_id(repo);
    write_change_id(change, *r.mutable_change_id());
    r.set_expected_last_op_id(at);
    return r;
  };
  auto snap_call = vcs_unary<vcs::SnapshotChangeRequest, vcs::SnapshotChangeResponse>(client, "SnapshotChange",
                                                                                     std::move(make));
  auto snap = co_await std::move(snap_call);
  if (!snap) co_return Err(std::move(snap).error());
  if (!snap->has_commit_oid()) co_return Err(Status(Status::Code::Internal, "snapshot returned no commit OID"));
  const CommitId commit = read_commit_id(snap->commit_oid());
  auto root_call = root_of(client, commit);
  auto root = co_await std::move(root_call);
  if (!root) co_return Err(std::move(root).error());
  co_return ChangeState{commit, *root};
}

// Whether the tree `root` holds every op's result. Ops that touch one path
// twice cannot be told apart from another writer's: they count as not held.
// A move is held only where its destination holds what its source held at
// `base` (the root last seen, when known): a source another writer removed
// beside a destination that was there already is no sign of it. A
// destination that holds it and held something else at `base` is, whatever
// another writer made at the source since.
asio::awaitable<Result<bool, Status>> holds_result(VcsClient client, CommitId root, std::vector<vcs::Op> ops,
                                                   std::optional<CommitId> base) {
  std::set<std::string> touched;
  for (const std::string& path : touched_paths(ops)) {
    if (!touched.insert(path).second) co_return false;
  }
  for (const auto& op : ops) {
    auto lookup = entry_at(client, root, target_path(op));
    auto entry = co_await std::move(lookup);
    if (!entry) co_return Err(std::move(entry).error());
    if (!shows(*entry, op)) co_return false;
    if (op.op_case() == vcs::Op::kMovePath) {
      if (base) {
        auto moved_lookup = entry_at(client, *base, op.move_path().from_path());
        auto moved = co_await std::move(moved_lookup);
        if (!moved) co_return Err(std::move(moved).error());
        if (!same_entry(*moved, *entry)) co_return false;
        auto was_lookup = entry_at(client, *base, op.move_path().to_path());
        auto was = co_await std::move(was_lookup);
        if (!was) co_return Err(std::move(was).error());
        if (!same_entry(*was, *entry)) continue;
      }
      auto from_lookup = entry_at(client, root, op.move_path().from_path());
      auto from = co_await std::move(from_lookup);
      if (!from) co_return Err(std::move(from).error());
      if (from->has_value()) co_return false;
    }
  }
  co_return true;
}

// Whether every path holds the same entry (or none) under both roots. The
// two sides are read down the path together, and only while their trees
// differ: below one tree id both hold the same. So what is read is what
// another writer changed on the way to each path, its old form beside it.
asio::awaitable<Result<bool, Status>> unchanged_at(VcsClient client, CommitId before, CommitId now,
                                                   std::vector<std::string> paths) {
  for (const std::string& path : paths) {
    // The tree each side has at the level reached; none once the path has
    // left that side (a name missing, or not a directory).
    std::optional<CommitId> then_tree = before;
    std::optional<CommitId> now_tree = now;
    std::size_t start = 0;
    while (then_tree != now_tree) {
      const std::size_t slash = path.find('/', start);
      const bool last = slash == std::string::npos;
      const std::string name = path.substr(start, last ? std::string::npos : slash - start);
      std::optional<vcs::TreeEntry> entries[2];
      const std::optional<CommitId>* trees[2] = {&then_tree, &now_tree};
      for (int side = 0; side < 2; ++side) {
        if (!*trees[side]) continue;
        auto lookup = entry_in(client, **trees[side], name);
        auto entry = co_await std::move(lookup);
        if (!entry) co_return Err(std::move(entry).error());
        entries[side] = std::move(*entry);
      }
      if (last) {
        if (!same_entry(entries[0], entries[1])) co_return false;
        break;
      }
      auto below = [](const std::optional<vcs::TreeEntry>& e) -> std::optional<CommitId> {
        if (!e || static_cast<int>(e->kind()) != kDirectoryKind) return std::nullopt;
        return read_commit_id(e->target_oid());
      };
      then_tree = below(entries[0]);
      now_tree = below(entries[1]);
      start = slash + 1;
    }
  }
  co_return true;
}

}  // namespace

bool is_modified_elsewhere(const Status& status) {
  return status.code == Status::Code::Aborted && status.message.starts_with(kModifiedElsewhere);
}

bool is_unconfirmed(const Status& status) { return status.message.find(kUnconfirmed) != std::string::npos; }

// Held back from a service found silent, or with the call's time spent
// before anything went out: either way nothing of it was sent.
bool is_not_sent(const Status& status) {
  return status.message.find(kNotSent) != std::string::npos || is_unsent(status);
}

asio::awaitable<StaleRecovery> recover_stale_op_id(VcsClient client, ChangeId change, std::vector<vcs::Op> ops,
                                                  std::uint64_t sent, std::optional<CommitId> seen,
                                                  std::optional<std::uint64_t> unanswered, Status refusal) {
  using Kind = StaleRecovery::Kind;
  auto unknown = [](Status why) { return StaleRecovery{Kind::kUnknown, std::nullopt, std::move(why)}; };
  auto details_call = client.get_change(change);
  auto details = co_await std::move(details_call);
  if (!details) {
    // A change the service does not hold holds none of the ops.
    if (details.error().status().code == Status::Code::NotFound) {
      co_return StaleRecovery{Kind::kRefused, std::nullopt, std::move(refusal)};
    }
    co_return unknown(details.error().status());
  }
  const std::uint64_t at = details->change.last_op_id();
  if (at == sent) co_return StaleRecovery{Kind::kRefused, std::nullopt, std::move(refusal)};
  // Fails as stale when another writer moves the change on meanwhile.
  auto state_call = state_at(client, change, at);
  auto state = co_await std::move(state_call);
  if (!state) co_return unknown(std::move(state).error());
  const ChangeState& now = *state;
  client.seen().record(change, at, now.commit, true);

  // Only a counter still at the stale value is moved: a write that succeeded
  // meanwhile has stored a newer one.
  auto catch_up = [&client, sent, at] {
    std::uint64_t expected = sent;
    client.last_op_id().compare_exchange_strong(expected, at);
  };
  // The root last seen, read once, when a check needs it.
  std::optional<CommitId> base;
  const bool moves = std::any_of(ops.begin(), ops.end(), [](const vcs::Op& op) { return op.has_move_path(); });
  auto read_base = [&]() -> asio::awaitable<std::optional<Status>> {
    if (base || !seen) co_return std::nullopt;
    auto base_call = root_of(client, *seen);
    auto root = co_await std::move(base_call);
    if (!root) co_return std::move(root).error();
    base = *root;
    co_return std::nullopt;
  };
  if (unanswered) {
    if (moves) {
      auto reading = read_base();
      if (std::optional<Status> failed = co_await std::move(reading)) co_return unknown(std::move(*failed));
    }
    auto check = holds_result(client, now.root, ops, base);
    auto held = co_await std::move(check);
    if (!held) co_return unknown(std::move(held).error());
    if (*held) {
      catch_up();
      trace::event(trace::Level::Info, kVcsTarget, "ApplyOps reply was lost; the service holds its result",
                   {trace::field("last_op_id", at)});
      vcs::ApplyOpsResponse rebuilt;
      write_change_id(change, *rebuilt.mutable_change_id());
      rebuilt.set_previous_last_op_id(*unanswered);
      rebuilt.set_last_op_id(at);
      rebuilt.set_applied_ops_count(static_cast<std::uint32_t>(ops.size()));
      co_return StaleRecovery{Kind::kApplied, std::move(rebuilt), Status()};
    }
  }
  if (seen) {
    auto reading = read_base();
    if (std::optional<Status> failed = co_await std::move(reading)) co_return unknown(std::move(*failed));
    auto compare = unchanged_at(client, *base, now.root, touched_paths(ops));
    auto same = co_await std::move(compare);
    if (!same) co_return unknown(std::move(same).error());
    if (*same) {
      catch_up();
      trace::event(trace::Level::Info, kVcsTarget,
                   "the change moved on elsewhere; the paths of this write are unchanged, so it goes on top",
                   {trace::field("last_op_id", at)});
      co_return StaleRecovery{Kind::kRebase, std::nullopt, Status()};
    }
  }
  catch_up();
  co_return StaleRecovery{Kind::kRefused, std::nullopt,
                          Status(Status::Code::Aborted,
                                 fmt::format("{} (this write expected operation {}, the change is at operation {}; "
                                             "the write was not applied)",
                                             kModifiedElsewhere, sent, at))};
}

}  // namespace vorn::sdk
