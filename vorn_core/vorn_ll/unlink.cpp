// Unlink, and the tree lookups of a name the name-changing operations share.
#include "vorn_core/vorn_ll/name_site.hpp"
#include "vorn_core/vorn_ll/names.hpp"

namespace vorn::core {

namespace asio = boost::asio;

namespace {

// Deletes `name` of `parent` in the repository's current change and
// re-points `parent` and the directories above it, all under one write
// handle; the path is the one in force once the handle is held. `item`, what
// the name held as this instance saw it, is put back if no snapshot can
// record the deletion.
asio::awaitable<Result<void, LlError>> delete_in_change(std::shared_ptr<WriteSites> sites, InodeTable& table,
                                                        RepoContext dir, std::uint64_t parent, std::string name,
                                                        std::optional<TreeItem> item) {
  VORN_CO_TRY(WriteSite site, co_await sites->begin_write(parent, std::move(dir.org), std::move(dir.repo)));
  RepoContext at{site.at.org, site.at.repo, child_path(site.at, name)};
  const bool deleting = item.has_value();
  auto stored = co_await sites->journal().delete_or_undo(site, at, std::move(item));
  if (!stored) {
    co_await sites->catch_up_refused(site, stored.error());
    co_return Err(std::move(stored).error());
  }
  if (deleting) sites->foresee_trees(at, std::nullopt);
  VORN_CO_TRY(PathOids read, co_await sites->journal().read_stored_oids(parent, site.at, std::nullopt, *stored));
  // The name goes with the listing, and before the write slot does: an
  // upload that takes the slot next finds its file unlinked (Stale) instead
  // of storing it again.
  table.publish([&] {
    sites->set_path_oids(read);
    table.unbind(InodeTable::NameKey(parent, std::move(name)));
  });
  co_await sites->catch_up(site.at.org, site.at.repo);
  co_return Result<void, LlError>{};
}

}  // namespace

asio::awaitable<Result<void, LlError>> Names::unlink(std::uint64_t parent, std::string name) {
  VORN_CO_TRY(NameSite site, co_await name_site(state_, places_, parent, name));
  const RepoContext& dir = site.dir;
  std::shared_ptr<WriteWal> wal = state_.wal;
  const std::optional<std::uint64_t> addr = state_.table.bound_addr(parent, name);
  // Where the file lives decides, not the rules: a committed file under an
  // ignored name (or one moved to such a name) is deleted in the change.
  EphemeralNodeRef heap_dir = state_.ephemeral->lookup_path(dir.org, dir.repo, dir.path);
  const bool held_locally = heap_dir && heap_dir->lookup(name);
  bool tracked = !site.ignored && !held_locally;
  if (!tracked) {
    VORN_CO_TRY(bool in_tree, co_await lookups_.child_in_tree(dir, parent, name));
    tracked = in_tree;
  }

  if (!tracked) {
    if (addr) wal->remove(*addr);
  } else {
    // An upload of the file in flight stores first; the deletion then
    // removes what it stored.
    if (addr) (void)co_await wal->await_upload(*addr);
    VORN_CO_TRY(std::optional<TreeItem> item, co_await lookups_.tree_item(dir, parent, name));
    VORN_CO_TRY_VOID(co_await delete_in_change(state_.life.hold(sites_), state_.table, dir, parent, name, item));
    state_.data->retire_conflict(dir.org, dir.repo, site.path);
    if (addr) {
      // With the buffer gone no upload of it can begin. One that began
      // during the deletion holds bytes taken before it and may store the
      // file again once the write slot is free: it is waited for, and the
      // file deleted again if it came back.
      wal->remove(*addr);
      if (co_await wal->await_upload(*addr)) {
        VORN_CO_TRY(bool back, co_await lookups_.child_in_tree(dir, parent, name));
        if (back)
          VORN_CO_TRY_VOID(co_await delete_in_change(state_.life.hold(sites_), state_.table, dir, parent, name, item));
      }
    }
  }

  // A local copy goes with the name; a name missing from the heap changes
  // nothing there.
  state_.table.publish([&] {
    if (held_locally) EphemeralNodeRef removed = heap_dir->remove_child(name);
    state_.table.unbind(InodeTable::NameKey(parent, std::move(name)));
  });
  inodes_.touch_inode(parent);
  co_return Result<void, LlError>{};
}

}  // namespace vorn::core
