// Rename: a name in no tree moves in the ephemeral heap, any other in the
// repository's current change along with its local part; then the moved
// number takes the new name.
#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "vorn_core/errors/heap_error.hpp"
#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

namespace {
constexpr std::string_view kRenamedEntryLost = "failed to add renamed entry to new parent in heap";
}  // namespace

asio::awaitable<Result<void, LlError>> VornLL::rename(std::uint64_t parent, std::string name, std::uint64_t new_parent,
                                                      std::string new_name) {
  if (parent == kRootIno || is_org(parent)) co_return Err(LlError(LlError::OutsideRepoInterior{parent}));
  if (new_parent == kRootIno || is_org(new_parent)) co_return Err(LlError(LlError::OutsideRepoInterior{new_parent}));
  {
    std::optional<InodeEntry> p = entry(parent);
    if (p && p->detached) co_return Err(LlError(LlError::Stale{parent}));
  }
  {
    std::optional<InodeEntry> p = entry(new_parent);
    if (p && p->detached) co_return Err(LlError(LlError::Stale{new_parent}));
  }
  VORN_CO_TRY(NameSite from, co_await name_site(parent, name));
  VORN_CO_TRY(RepoContext to_dir, co_await walk_to_repo_root(new_parent));
  // Every step works in the source's repository; a destination elsewhere
  // would land there under the wrong repository.
  if (to_dir.org != from.dir.org || to_dir.repo != from.dir.repo)
    co_return Err(LlError(LlError::InvalidArgument{"cannot rename across repositories"}));
  const RepoContext& dir = from.dir;
  std::shared_ptr<WriteWal> wal = file_wal();
  if (!wal) co_return Err(internal_fault("file_wal must be initialized in VornLL::new"));
  const std::optional<std::uint64_t> moved = name_index_.get(NameKey(parent, name));
  std::optional<std::uint64_t> replaced = name_index_.get(NameKey(new_parent, new_name));
  if (replaced == moved) replaced.reset();

  // Where the source lives decides: only what is in no tree moves locally
  // alone; a tracked move carries the local part at the source with it
  // (local directories, ignored files below a directory, a local copy).
  EphemeralNodeRef heap_dir = ephemeral_->lookup_path(dir.org, dir.repo, dir.path);
  const bool held_locally = heap_dir && heap_dir->lookup(name);
  bool tracked = !from.ignored && !held_locally;
  if (!tracked) {
    VORN_CO_TRY(bool in_tree, co_await child_in_tree(dir, parent, name));
    tracked = in_tree;
  }
  // The local part goes to the new name; what was local there is replaced.
  const auto move_local_part = [&](const RepoContext& to) {
    EphemeralNodeRef child = heap_dir ? heap_dir->remove_child(name) : nullptr;
    EphemeralNodeRef at_dest = ephemeral_->lookup_path(dir.org, dir.repo, to.path);
    if (!child) {
      if (at_dest) {
        EphemeralNodeRef dropped = at_dest->remove_child(new_name);
      }
      return;
    }
    auto target = ensure_ephemeral_parents_or(ephemeral_dir_node(new_parent), dir.org, dir.repo, to.path);
    if (!target) {
      trace::event(trace::Level::Error, kLlTarget, kRenamedEntryLost, {trace::debug_field("e", target.error())});
    } else if (auto inserted = (*target)->insert_child(new_name, std::move(child)); !inserted) {
      // The rename still succeeds; the node is then in neither place.
      trace::event(trace::Level::Error, kLlTarget, kRenamedEntryLost, {trace::debug_field("e", inserted.error())});
    }
  };

  if (!tracked) {
    move_local_part(to_dir);
  } else {
    // The move carries the file's latest bytes.
    if (moved) VORN_CO_TRY_VOID(co_await fsync(*moved));
    // No upload of either file may be in flight across the move: one of the
    // moved file would store at the old path, one of the replaced file its
    // old bytes over the moved ones. Those in flight are waited for; the
    // replaced file's buffer goes while the handle is held, so none of its
    // uploads can start.
    const auto busy = [&] { return (moved && upload_in_flight(*moved)) || (replaced && upload_in_flight(*replaced)); };
    for (;;) {
      if (moved) (void)co_await wal->await_upload(*moved);
      if (replaced) (void)co_await wal->await_upload(*replaced);
      VORN_CO_TRY(WriteSite site, co_await begin_write(parent, dir.org, dir.repo));
      if (busy()) continue;
      // Both ends as they stand under the handle.
      VORN_CO_TRY(RepoContext to_now, co_await walk_to_repo_root(new_parent));
      if (std::optional<InodeEntry> p = entry(new_parent); p && p->detached)
        co_return Err(LlError(LlError::Stale{new_parent}));
      if (to_now.org != site.at.org || to_now.repo != site.at.repo)
        co_return Err(LlError(LlError::InvalidArgument{"cannot rename across repositories"}));
      if (replaced) wal->remove(*replaced);
      ChangeWrite& write = site.write;
      auto moved_at = co_await write.handle.backend()->move_path(write.change_id, child_path(site.at, name),
                                                                 child_path(to_now, new_name));
      if (!moved_at) co_return Err(LlError(DataError(std::move(moved_at).error())));
      VORN_CO_TRY(sdk::CommitId root_tree, co_await write.snapshot());
      VORN_CO_TRY_VOID(co_await update_path_oids(parent, std::nullopt, root_tree));
      if (new_parent != parent) VORN_CO_TRY_VOID(co_await update_path_oids(new_parent, std::nullopt, root_tree));
      move_local_part(to_now);
      vorn_data_->retire_conflict(site.at.org, site.at.repo, child_path(site.at, name));
      vorn_data_->retire_conflict(site.at.org, site.at.repo, child_path(to_now, new_name));
      // The names move before the write slot is released: an upload that
      // takes the slot next finds the moved file under its new name.
      co_await rebind_moved(parent, name, new_parent, new_name, moved, replaced);
      if (moved && mp_repos_.contains(RepoKey(site.at.org, site.at.repo)))
        co_await repoint_moved_dirs(*moved, root_tree);
      break;
    }
  }

  if (!tracked) co_await rebind_moved(parent, std::move(name), new_parent, std::move(new_name), moved, replaced);
  co_await touch_inode(parent);
  if (new_parent != parent) co_await touch_inode(new_parent);
  co_return Result<void, LlError>{};
}

// A session's directory ids follow their paths: a moved directory and the
// directories cached below it take the ids of their new paths. The move has
// landed by then, so a failure here is only reported.
asio::awaitable<void> VornLL::repoint_moved_dirs(std::uint64_t moved, sdk::CommitId root_tree) {
  std::vector<std::uint64_t> dirs{moved};
  const std::vector<Descendant> below = collect_descendants(dirs);
  for (const Descendant& d : below) dirs.push_back(d.addr);
  for (std::uint64_t dir : dirs) {
    std::optional<InodeEntry> e = entry(dir);
    if (!e || e->itype != InodeType::Directory) continue;
    auto repointed = co_await update_path_oids(dir, std::nullopt, root_tree);
    if (!repointed)
      trace::event(trace::Level::Warn, kLlTarget, "failed to re-point a moved directory",
                   {trace::field("ino", dir), trace::debug_field("e", repointed.error())});
  }
}

asio::awaitable<void> VornLL::rebind_moved(std::uint64_t parent, std::string name, std::uint64_t new_parent,
                                           std::string new_name, std::optional<std::uint64_t> moved,
                                           std::optional<std::uint64_t> replaced) {
  // The replaced name first, so that the moved number takes the pair.
  if (replaced) {
    if (std::shared_ptr<WriteWal> wal = file_wal()) wal->remove(*replaced);
    co_await forget_child(new_parent, new_name);
  }
  co_await rekey_child(parent, name, new_parent, new_name);
  if (moved) {
    auto e = itable_.entry(*moved);
    if (e.exists()) {
      e.value().parent = new_parent;
      std::swap(e.value().name, new_name);
    }
  }
  // `new_name` now holds the entry's old name; it goes after the bucket lock.
}

}  // namespace vorn::core
