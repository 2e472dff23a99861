// Coherence with the other writers of a change: when the change moves on
// under another writer's work (a write that went on top of it, a write
// refused because of it), what this instance caches of the repository is
// brought in line with the new trees before anything is read from it or a
// write is based on it. The two root trees are compared, following only the
// subtrees whose ids differ, and only names this instance has bound matter.
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "platform/debug/display.hpp"
#include "platform/trace/trace.hpp"
#include "sdk/client/vcs_write_types.hpp"
#include "vorn_core/vorn_data/repo_state.hpp"
#include "vorn_core/vorn_ll/content.hpp"
#include "vorn_core/vorn_ll/write_sites.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

namespace {

std::optional<sdk::CommitId> tree_of(const TreeItem* item) {
  if (item == nullptr) return std::nullopt;
  const auto* tree = item->target.get_if<TreeItemTarget::Tree>();
  if (tree == nullptr) return std::nullopt;
  return tree->id;
}

// Whether `now` at `path` is what one of `own` left there.
bool is_own(const std::vector<Left>& own, const std::string& path, const TreeItem* now) {
  for (const Left& left : own) {
    if (left.path != path) continue;
    if (left.gone) return now == nullptr;
    if (now == nullptr) return false;
    const auto* blob = now->target.get_if<TreeItemTarget::Blob>();
    if (left.object && (blob == nullptr || blob->id != *left.object)) return false;
    return !left.mode || now->mode == *left.mode;
  }
  return false;
}

}  // namespace

// What a catch-up changes, gathered before any of it is set.
struct WriteSites::CatchUpPlan {
  std::vector<InodeEntry> updated;  // entries to show as the new trees hold them
  std::vector<Descendant> dropped;  // names gone (or of another kind now)
  std::vector<std::uint64_t> dirs;  // directories a name of which another writer changed
  std::vector<std::uint64_t> own;   // entries this instance's own take-back changed: not marked
};

asio::awaitable<Result<void, LlError>> WriteSites::plan_catch_up(std::string org, std::string repo, std::uint64_t root,
                                                                 sdk::CommitId old_root, sdk::CommitId new_root,
                                                                 const std::vector<Left>& own, CatchUpPlan& plan) {
  struct Pending {
    std::uint64_t dir;
    std::string path;
    sdk::CommitId old_tree, new_tree;
  };
  const SystemTime mounted = places_.repo_mtime(org, repo);
  std::vector<Pending> stack{Pending{root, std::string(), old_root, new_root}};
  while (!stack.empty()) {
    Pending at = std::move(stack.back());
    stack.pop_back();
    VORN_CO_TRY(std::shared_ptr<const TreeList> before,
                co_await state_.data->list_tree_shared(org, repo, at.old_tree));
    // With the directory's ignore rules, as a lookup reads it.
    platform::rt::Begun<Result<std::shared_ptr<const TreeList>, LlError>> listing =
        lookups_.dir_tree_begin(org, repo, at.path, at.new_tree);
    VORN_CO_TRY(std::shared_ptr<const TreeList> after, co_await platform::rt::finish(std::move(listing)));
    std::unordered_map<std::string_view, const TreeItem*> old_items;
    for (const TreeItem& item : *before) old_items.emplace(item.name, &item);

    Lookups::ChildSources sources{
        org, repo, at.path, mounted, InodeBacking::Stored{StoredObject::Tree{at.new_tree}}, false, at.new_tree, after};
    const auto differs = [&](const std::string& name, const TreeItem* was, const TreeItem* now) {
      const bool ours = !own.empty() && is_own(own, child_path(RepoContext{org, repo, at.path}, name), now);
      const std::optional<std::uint64_t> addr = state_.table.bound_addr(at.dir, name);
      if (!addr) {
        if (!ours) plan.dirs.push_back(at.dir);
        return;  // never looked up: a lookup reads the new tree
      }
      if (ours) plan.own.push_back(*addr);
      std::optional<InodeEntry> cached = state_.table.entry(*addr);
      if (cached && cached->detached) return;
      // A local directory (one this instance made, or kept when its last
      // file went) is no tree's to take away.
      const std::optional<FileStorage::Kind> kind =
          cached ? std::optional(FileStorage::kind_of(cached->backing)) : std::nullopt;
      const bool local = kind == FileStorage::Kind::kBare || kind == FileStorage::Kind::kLocal;
      if (now == nullptr && local) return;
      if (now == nullptr) {
        plan.dropped.push_back(Descendant{name, *addr, at.dir});
        if (!ours) plan.dirs.push_back(at.dir);
        return;
      }
      auto fresh = lookups_.resolve_child(at.dir, name, sources);
      if (!fresh || (cached && cached->itype != fresh->entry.itype)) {
        plan.dropped.push_back(Descendant{name, *addr, at.dir});
        plan.dirs.push_back(at.dir);
        return;
      }
      InodeEntry& entry = fresh->entry;
      if (entry.itype == InodeType::Directory) {
        // Below it, what the tree last shown there held: the old listing's,
        // else (a directory this write moved there) its own.
        std::optional<sdk::CommitId> old_sub = tree_of(was);
        if (!old_sub && cached) old_sub = cached->backing.directory_tree().value_or(std::nullopt);
        // A directory shown without a tree (made here, or kept when its last
        // file went) that another writer's work now fills: all the tree holds
        // below it is new here, at any depth.
        if (!old_sub && cached) old_sub = kEmptyTreeId;
        const std::optional<sdk::CommitId> new_sub = tree_of(now);
        if (old_sub && new_sub && *old_sub != *new_sub)
          stack.push_back(Pending{*addr, child_path(RepoContext{org, repo, at.path}, name), *old_sub, *new_sub});
      }
      if (cached && !still_current(*cached, entry)) {
        if (!ours) plan.dirs.push_back(at.dir);
        plan.updated.push_back(std::move(entry));
      }
    };
    for (const TreeItem& now : *after) {
      auto was = old_items.find(now.name);
      const TreeItem* old_item = was == old_items.end() ? nullptr : was->second;
      if (old_item != nullptr) old_items.erase(was);
      if (old_item != nullptr && *old_item == now) continue;
      differs(now.name, old_item, &now);
    }
    for (const auto& [name, was] : old_items) differs(std::string(name), was, nullptr);
  }
  co_return Result<void, LlError>{};
}

void WriteSites::apply_catch_up(const std::string& org, const std::string& repo, std::uint64_t root,
                                sdk::CommitId new_root, CatchUpPlan& plan) {
  const std::shared_ptr<WriteWal> wal = state_.wal;
  std::vector<Descendant> dropped = std::move(plan.dropped);
  if (!dropped.empty()) {
    std::vector<std::uint64_t> tops;
    for (const Descendant& d : dropped) tops.push_back(d.addr);
    std::vector<Descendant> below = inodes_.collect_descendants(tops);
    dropped.insert(dropped.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
  }
  state_.table.publish([&] {
    {
      auto slot = state_.table.entry_slot(root);
      if (slot.exists()) slot.value().backing = InodeBacking::Stored{StoredObject::Tree{new_root}};
    }
    for (InodeEntry& fresh : plan.updated) {
      {
        auto slot = state_.table.entry_slot(fresh.addr);
        if (!slot.exists() || slot.value().detached || slot.value().itype != fresh.itype) continue;
        InodeEntry& e = slot.value();
        std::swap(e.backing, fresh.backing);
        if (e.itype != InodeType::Directory) {
          e.size = fresh.size;
          e.perm = fresh.perm;
        }
      }
      if (fresh.itype == InodeType::Directory) continue;
      // Bytes this instance held of the old content go; unflushed ones stay.
      (void)wal->remove_clean(fresh.addr);
      if (state_.conflicts) state_.conflicts->remove(fresh.addr);
    }
    for (const Descendant& d : dropped) state_.table.forget_kept_attrs(d.addr);
    inodes_.drop_inodes(org, repo, dropped, false);
  });
  places_.shown_root(org, repo, new_root, false);
  // Marked once shown: a write that checks its marks after this finds it.
  const auto now = std::chrono::steady_clock::now();
  const auto mark = [&](std::uint64_t addr) {
    if (std::find(plan.own.begin(), plan.own.end(), addr) == plan.own.end()) state_.caught_up.insert(addr, now);
  };
  for (const InodeEntry& fresh : plan.updated) mark(fresh.addr);
  for (const Descendant& d : dropped) mark(d.addr);
  for (std::uint64_t dir : plan.dirs) state_.caught_up.insert(dir, now);
  if (state_.notifier) {
    for (const InodeEntry& fresh : plan.updated) state_.notifier->invalidate(InvalidationTarget::Inode{fresh.addr});
  }
  inodes_.notify_dropped(dropped);
  if (!plan.updated.empty() || !dropped.empty()) {
    trace::event(trace::Level::Debug, kLlTarget, "caught up with another writer's work",
                 {trace::field("org", org), trace::field("repo", repo),
                  trace::field("updated", plan.updated.size()), trace::field("dropped", dropped.size())});
  }
}

asio::awaitable<void> WriteSites::catch_up(std::string org, std::string repo, std::optional<sdk::CommitId> root_tree,
                                           std::vector<Left> own) {
  auto state = state_.data->repo_state(org, repo);
  // A session's tree ids name paths: its peers' edits come as remote updates.
  if (!state || !state->backend->caches_trees()) co_return;
  const std::optional<std::uint64_t> org_addr = state_.table.org_number(org);
  const std::optional<std::uint64_t> root = org_addr ? state_.table.bound_addr(*org_addr, repo) : std::nullopt;
  if (!root) co_return;
  std::optional<sdk::CommitId> now = root_tree;
  if (!now) {
    std::optional<InodeEntry> e = state_.table.entry(*root);
    if (e) now = e->backing.directory_tree().value_or(std::nullopt);
  }
  if (!now) co_return;
  const std::optional<sdk::CommitId> shown = state_.shown_roots.get(RepoKey(org, repo));
  if (!shown) {
    places_.shown_root(org, repo, *now, true);
    co_return;
  }
  if (*shown == *now) co_return;
  CatchUpPlan plan;
  auto planned = co_await plan_catch_up(org, repo, *root, *shown, *now, own, plan);
  if (!planned) {
    // Left for the next write, which catches up before it sends anything.
    trace::event(trace::Level::Warn, kLlTarget, "another writer's work could not be read yet",
                 {trace::field("org", org), trace::field("repo", repo),
                  trace::field("error", platform::debug::display_text(planned.error()))});
    co_return;
  }
  apply_catch_up(org, repo, *root, *now, plan);
}

bool WriteSites::changed_elsewhere_in_call(std::uint64_t addr) const {
  return changed_elsewhere_since(addr, trace::limit_start());
}

bool WriteSites::changed_elsewhere_since(std::uint64_t addr, std::chrono::steady_clock::time_point since) const {
  const std::optional<std::chrono::steady_clock::time_point> at = state_.caught_up.get(addr);
  return at && *at >= since;
}

asio::awaitable<void> WriteSites::ask_service(std::uint64_t anchor, bool on_change_only) {
  auto at = places_.walk_to_repo_root(anchor);
  if (!at) co_return;
  auto state = state_.data->repo_state(at->org, at->repo);
  // A session's server sends its peers' edits as they come.
  if (!state || !state->backend->caches_trees()) co_return;
  if (on_change_only) {
    // A commit no change is made from yet holds what it held when read;
    // a read does not make a change to ask about it.
    auto head = co_await head_read(*state, at->org, at->repo);
    if (!head || !(*head)->active) co_return;
  }
  auto site = co_await begin_write(anchor, at->org, at->repo);
  if (!site) co_return;
  auto root = co_await site->write.snapshot();
  if (root) co_await catch_up(std::move(at->org), std::move(at->repo), *root);
}

asio::awaitable<LlError> WriteSites::abandon_write(WriteSite& site, LlError cause, bool last_op_alone) {
  LlError out = co_await journal_.abandon(site, std::move(cause), last_op_alone);
  co_await catch_up_refused(site, out);
  co_return out;
}

asio::awaitable<void> WriteSites::catch_up_refused(WriteSite& site, const LlError& refusal) {
  if (site.uncertain) co_return;
  // A write that went on top of another writer's work moved the counter
  // past it, whatever refused it then: the next write would expect that
  // operation with a view that lacks the work.
  const bool moved_on = site.write.handle.backend()->expected_op_id() != site.expected_at_start;
  if (!refused_as_elsewhere(refusal) && !moved_on) co_return;
  // The client's counter now names the change's newest operation: what this
  // instance shows follows it before a retry reads anything.
  auto root = co_await site.write.snapshot();
  if (root) co_await catch_up(site.at.org, site.at.repo, *root);
}

}  // namespace vorn::core
