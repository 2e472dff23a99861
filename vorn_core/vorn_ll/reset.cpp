// Repository reset: brings one repository's inodes into line with the
// commit now in its head, after a change switch or remote edits.
#include <deque>
#include <unordered_map>
#include <utility>

#include "platform/trace/trace.hpp"
#include "vorn_core/vorn_ll/inodes.hpp"
#include "vorn_core/vorn_ll/log_target.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

// Collects every entry below `roots` (the roots themselves excluded) in breadth-first order,
// parents before their children. One pass over the table groups entries by parent, and the queue
// then expands from the roots. Example: with roots {5} and entries 7 (parent 5) and 9 (parent 7),
// the result is [7 under 5, 9 under 7]. Entries without a parent are never grouped, so they never
// appear.
std::vector<Descendant> Inodes::collect_descendants(const std::vector<std::uint64_t>& roots) const {
  std::unordered_map<std::uint64_t, std::vector<Descendant>, KeyedHash> children;
  state_.table.for_each_entry([&](const std::uint64_t& addr, const InodeEntry& e) {
    if (e.parent) children[*e.parent].push_back(Descendant{e.name, addr, *e.parent});
  });
  std::vector<Descendant> out;
  std::deque<std::uint64_t> queue(roots.begin(), roots.end());
  while (!queue.empty()) {
    const std::uint64_t next = queue.front();
    queue.pop_front();
    auto it = children.find(next);
    // A number with no children, such as a file, an empty directory or an already expanded parent,
    // adds nothing.
    if (it == children.end()) continue;
    std::vector<Descendant> list = std::move(it->second);
    children.erase(it);  // each list once, even if a number came up twice
    for (Descendant& d : list) {
      queue.push_back(d.addr);
      out.push_back(std::move(d));
    }
  }
  return out;
}

// For each dropped entry: unbind its name so lookups under the parent stop finding it, discard its
// write buffer, then remove the entry or detach it. Only an entry actually removed bumps the
// topology and loses its local contents and conflict record.
void Inodes::drop_inodes(const std::string& org, const std::string& repo, const std::vector<Descendant>& dropped,
                         bool multiplayer) {
  const std::shared_ptr<WriteWal> wal = state_.wal;
  for (const Descendant& d : dropped) {
    state_.table.unbind(InodeTable::NameKey(d.parent, d.name));
    if (wal) {
      // A dirty buffer's unflushed bytes are lost here. The loss is only logged, not reported to
      // the caller.
      if (std::optional<WalBufferState> buffer = wal->state(d.addr); buffer && buffer->dirty) {
        trace::event(trace::Level::Warn, kLlTarget, "discarding unflushed write buffer of a reset repo",
                     {trace::field("org", org), trace::field("repo", repo), trace::field("addr", d.addr)});
      }
      wal->remove(d.addr);
    }
    std::optional<InodeEntry> removed;
    {
      auto e = state_.table.entry_slot(d.addr);
      if (e.exists()) {
        // An entry something still references stays in the table, marked detached. Setattr answers
        // such an entry with Stale, or with plain attributes for a times-only change when it is
        // multiplayer.
        if (e.value().refcount == 0) {
          removed = e.remove();
        } else {
          e.value().detached = true;
          e.value().multiplayer = multiplayer;
        }
      }
    }
    if (removed) {
      state_.table.topology_changed();
      state_.local_contents.remove(d.addr);
      if (state_.conflicts) state_.conflicts->remove(d.addr);
    }
    // `removed` (its name and backing) goes here, with no lock held.
  }
}

// Invalidates both the name under its parent and the inode itself for each dropped entry; does
// nothing without a notifier.
void Inodes::notify_dropped(const std::vector<Descendant>& dropped) {
  if (!state_.notifier) return;
  for (const Descendant& d : dropped) {
    state_.notifier->invalidate(InvalidationTarget::Entry{d.name, d.parent});
    state_.notifier->invalidate(InvalidationTarget::Inode{d.addr});
  }
}

asio::awaitable<Result<void, LlError>> Inodes::reset_repo_state(std::string org, std::string repo) {
  co_return co_await reset_repo_state(std::move(org), std::move(repo), ResetScope::kSwitch);
}

// Repoints every repository root inode to the head's tree and drops everything below those roots.
// Each dropped entry and each root is then invalidated in the kernel cache. `root_tree_known`
// spares the resolve; `kSwitch` also clears the repository's ephemeral nodes.
asio::awaitable<Result<void, LlError>> Inodes::reset_repo_state(std::string org, std::string repo, ResetScope scope,
                                                                std::optional<sdk::CommitId> root_tree_known) {
  trace::Span span = trace::Span::open("VornLL::reset_repo_state", kLlTarget, trace::Level::Info,
                                       {trace::field("org", org), trace::field("repo", repo)});
  trace::SpanGuard entered(span);
  // A missing organisation returns an error before anything has changed.
  VORN_CO_TRY(InodeRef org_pin, org_inode(org));
  const std::uint64_t org_addr = org_pin.addr();
  if (!root_tree_known) {
    auto resolved = co_await state_.data->resolve_root_tree(org, repo);
    // A failed resolve also returns before the table is touched.
    if (!resolved) co_return Err(LlError(std::move(resolved).error()));
    root_tree_known = *resolved;
  }
  const sdk::CommitId root_tree = *root_tree_known;
  places_.shown_root(org, repo, root_tree, false);

  std::vector<std::uint64_t> roots;
  // A full table scan: any number of entries may match, and none when the roots were evicted. In
  // that case only the steps after the loop take effect.
  state_.table.for_each_entry([&](const std::uint64_t& addr, const InodeEntry& e) {
    if (e.parent == org_addr && e.name == repo) roots.push_back(addr);
  });
  trace::event(trace::Level::Info, kLlTarget, "resetting repo state after switch",
               {trace::field("org", org), trace::field("repo", repo), trace::field("repo_root_count", roots.size())});
  if (roots.empty()) {
    trace::event(trace::Level::Debug, kLlTarget, "reset_repo_state: no repo root inodes to update (all evicted)",
                 {trace::field("org", org), trace::field("repo", repo)});
  }
  const bool multiplayer = state_.mp_repos.contains(RepoKey(org, repo));

  // A root keeps its number, so handles held on it stay valid and see the new tree.
  for (std::uint64_t root : roots) {
    std::optional<InodeType> not_dir;
    std::optional<InodeBacking> old_backing;  // dropped after the bucket lock
    {
      auto e = state_.table.entry_slot(root);
      if (e.exists()) {
        InodeEntry& entry = e.value();
        // A root that is not a directory is still repointed; the mismatch is only logged.
        if (entry.itype != InodeType::Directory) not_dir = entry.itype;
        old_backing.emplace(std::exchange(entry.backing, InodeBacking::Stored{StoredObject::Tree{root_tree}}));
        entry.multiplayer = multiplayer;
      }
    }
    if (not_dir) {
      trace::event(trace::Level::Error, kLlTarget, "repo root inode is not a directory — invariant violated",
                   {trace::field("addr", root), trace::debug_field("itype", *not_dir)});
    }
    trace::event(trace::Level::Debug, kLlTarget, "updated repo root backing OID", {trace::field("root_addr", root)});
  }

  // Descendants are collected after the roots are repointed; the roots themselves stay in the
  // table.
  std::vector<Descendant> descendants = collect_descendants(roots);
  trace::event(trace::Level::Info, kLlTarget, "evicting stale descendant inodes",
               {trace::field("org", org), trace::field("repo", repo),
                trace::field("descendant_count", descendants.size())});
  // Also of evicted inodes, which are not among the descendants.
  const std::pair<std::string, std::string> reset_key(org, repo);
  state_.table.forget_kept_attrs_of(reset_key);
  // Dropping comes before the invalidations, so a lookup the kernel makes after one cannot find an
  // old binding.
  drop_inodes(org, repo, descendants, multiplayer);

  if (state_.notifier) {
    for (std::uint64_t root : roots) state_.notifier->invalidate(InvalidationTarget::Inode{root});
  }
  notify_dropped(descendants);
  trace::event(trace::Level::Debug, kLlTarget, "invalidated FUSE kernel cache entries",
               {trace::field("invalidated_count", roots.size() + descendants.size())});

  co_await state_.data->clear_ignore_tracker(org, repo);
  // The ignore tracker is cleared for every scope, but ephemeral nodes only on a switch.
  if (scope == ResetScope::kSwitch) state_.ephemeral->remove_repo(org, repo);
  co_return Result<void, LlError>{};
}

}  // namespace vorn::core
