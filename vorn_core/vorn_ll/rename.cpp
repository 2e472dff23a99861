// Rename: a name in no tree moves in the ephemeral heap, any other in the
// repository's current change along with its local part; then the moved
// number takes the new name. Local content that ends under a name the
// ignore rules do not match is uploaded, as a write there would be; tracked
// content moves in the change whatever its new name (as git keeps a tracked
// file tracked), and under an ignored name it is a committed file whose
// writes stay local. A move refuses, changing nothing, when it cannot.
#include <algorithm>

#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "vorn_core/errors/heap_error.hpp"
#include "vorn_core/vorn_ll/move_engine.hpp"
#include "vorn_core/vorn_ll/name_site.hpp"
#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

namespace {
constexpr std::string_view kRenamedEntryLost = "failed to add renamed entry to new parent in heap";

// The entry `rel` names below the tree entry `top`, if any.
asio::awaitable<Result<std::optional<TreeItem>, LlError>> item_below(std::shared_ptr<VornData> data, RepoContext dir,
                                                                     TreeItem top, std::string rel) {
  std::string_view rest = rel;
  TreeItem at = std::move(top);
  while (!rest.empty()) {
    const auto* tree = at.target.get_if<TreeItemTarget::Tree>();
    if (tree == nullptr || at.kind != TreeItemKind::Directory) co_return std::optional<TreeItem>{};
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    VORN_CO_TRY(TreeList children, co_await data->list_tree(dir.org, dir.repo, tree->id));
    auto found = std::find_if(children.begin(), children.end(), [&](const TreeItem& c) { return c.name == piece; });
    if (found == children.end()) co_return std::optional<TreeItem>{};
    at = std::move(*found);
  }
  co_return std::optional<TreeItem>(std::move(at));
}

// What each path a move writes held before it, by its path after the move:
// put back, then the move taken back, when no snapshot can record the move.
using Before = std::vector<std::pair<std::string, std::optional<TreeItem>>>;
}  // namespace

asio::awaitable<Result<void, LlError>> VornLL::rename(std::uint64_t parent, std::string name, std::uint64_t new_parent,
                                                      std::string new_name, std::optional<CallMade> made) {
  if (parent == kRootIno || table_.is_org(parent)) co_return Err(LlError(LlError::OutsideRepoInterior{parent}));
  if (new_parent == kRootIno || table_.is_org(new_parent)) co_return Err(LlError(LlError::OutsideRepoInterior{new_parent}));
  {
    std::optional<InodeEntry> p = table_.entry(parent);
    if (p && p->detached) co_return Err(LlError(LlError::Stale{parent}));
  }
  {
    std::optional<InodeEntry> p = table_.entry(new_parent);
    if (p && p->detached) co_return Err(LlError(LlError::Stale{new_parent}));
  }
  VORN_CO_TRY(NameSite from, co_await name_site(*this, parent, name));
  VORN_CO_TRY(RepoContext to_dir, walk_to_repo_root(new_parent));
  // Every step works in the source's repository; a destination elsewhere
  // would land there under the wrong repository.
  if (to_dir.org != from.dir.org || to_dir.repo != from.dir.repo)
    co_return Err(LlError(LlError::InvalidArgument{"cannot rename across repositories"}));
  const RepoContext& dir = from.dir;
  std::shared_ptr<WriteWal> wal = file_wal();
  if (!wal) co_return Err(internal_fault("file_wal must be initialized in VornLL::new"));
  const std::optional<std::uint64_t> moved = table_.name_index_.get(NameKey(parent, name));
  std::optional<std::uint64_t> replaced = table_.name_index_.get(NameKey(new_parent, new_name));
  if (replaced == moved) replaced.reset();

  // Where the source lives decides: only what is in no tree moves locally
  // alone; a tracked move carries the local part at the source with it
  // (local directories, ignored files below a directory, a local copy).
  EphemeralNodeRef heap_dir = ephemeral_->lookup_path(dir.org, dir.repo, dir.path);
  const std::optional<EphemeralEntry> local = heap_dir ? heap_dir->lookup(name) : std::nullopt;
  const bool held_locally = local.has_value();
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
    auto target = ensure_ephemeral_parents_or(table_.ephemeral_dir_node(new_parent), dir.org, dir.repo, to.path);
    if (!target) {
      trace::event(trace::Level::Error, kLlTarget, kRenamedEntryLost, {trace::debug_field("e", target.error())});
    } else if (auto inserted = (*target)->insert_child(new_name, std::move(child)); !inserted) {
      // The rename still succeeds; the node is then in neither place.
      trace::event(trace::Level::Error, kLlTarget, kRenamedEntryLost, {trace::debug_field("e", inserted.error())});
    }
  };

  // The destination is judged as a write there would be. A local node is
  // what the name shows, also over a committed file of another kind.
  std::optional<TreeItem> source_item;
  InodeType kind = InodeType::File;
  if (tracked) {
    VORN_CO_TRY(source_item, co_await tree_item(dir, parent, name));
    if (source_item) kind = static_cast<InodeType>(source_item->kind);
  }
  if (held_locally) kind = local->kind;
  co_await parent_ignore_context(dir.org, dir.repo, to_dir.path, new_parent);
  const bool to_ignored = vorn_data_->is_ignored(dir.org, dir.repo, child_path(to_dir, new_name),
                                                          kind == InodeType::Directory);
  // Local content that becomes tracked.
  MoveEngine engine(*this);
  std::vector<MovedContent> to_track;
  if (held_locally && !to_ignored) {
    EphemeralNodeRef node = local->node;
    // A local copy of a committed file carries its latest bytes.
    to_track = co_await engine.content_to_track(dir.org, dir.repo, node, kind, child_path(to_dir, new_name));
    if (tracked && kind == InodeType::Directory && source_item) {
      // Local content below a tracked directory keeps the place it had,
      // but what only the old path ignored (a rule naming the directory's
      // path) is uploaded, as a write at the new path would be.
      std::vector<MovedContent> flipped;
      for (MovedContent& c : to_track) {
        std::string old_path = from.path + "/" + c.rel;
        if (!vorn_data_->is_ignored(dir.org, dir.repo, std::move(old_path), false)) continue;
        VORN_CO_TRY(std::optional<TreeItem> below, co_await item_below(vorn_data_, dir, *source_item, c.rel));
        c.in_tree = below.has_value();
        flipped.push_back(std::move(c));
      }
      to_track = std::move(flipped);
    }
  }
  // Under an ignored name later writes stay here: what was written before
  // goes with the move.
  if (tracked && to_ignored && kind == InodeType::Directory) {
    RepoContext at{dir.org, dir.repo, from.path};
    VORN_CO_TRY_VOID(co_await engine.flush_below(at));
  }
  const bool resettle = !to_track.empty() || (tracked && to_ignored);

  if (!tracked && to_track.empty()) {
    table_.publish([&] {
      move_local_part(to_dir);
      engine.rebind_moved(parent, name, new_parent, new_name);
    });
  } else {
    // The move carries the file's latest bytes.
    if (moved && tracked) VORN_CO_TRY_VOID(co_await fsync(*moved));
    // No upload of either file may be in flight across the move: one of the
    // moved file would store at the old path, one of the replaced file its
    // old bytes over the moved ones. Those in flight are waited for; the
    // replaced file's buffer goes while the handle is held, so none of its
    // uploads can start.
    const auto busy = [&] {
      return (moved && engine.upload_in_flight(*moved)) || (replaced && engine.upload_in_flight(*replaced));
    };
    for (;;) {
      if (moved) (void)co_await wal->await_upload(*moved);
      if (replaced) (void)co_await wal->await_upload(*replaced);
      VORN_CO_TRY(WriteSite site, co_await begin_write(parent, dir.org, dir.repo, made));
      if (busy()) continue;
      // Both ends as they stand under the handle.
      VORN_CO_TRY(RepoContext to_now, walk_to_repo_root(new_parent));
      if (std::optional<InodeEntry> p = table_.entry(new_parent); p && p->detached)
        co_return Err(LlError(LlError::Stale{new_parent}));
      if (to_now.org != site.at.org || to_now.repo != site.at.repo)
        co_return Err(LlError(LlError::InvalidArgument{"cannot rename across repositories"}));
      // What the content lands on: the moved entry, or what is there now.
      std::optional<TreeItem> at_dest = tracked ? source_item : std::nullopt;
      if (!tracked) {
        VORN_CO_TRY(at_dest, co_await tree_item(to_now, new_parent, new_name));
      }
      // What a tracked move lands on, put back if the move is taken back.
      std::optional<TreeItem> landed_on;
      if (tracked) {
        VORN_CO_TRY(landed_on, co_await tree_item(to_now, new_parent, new_name));
      }
      if (replaced) wal->remove(*replaced);
      ChangeWrite& write = site.write;
      const std::string from_path = child_path(site.at, name);
      const std::string to_path = child_path(to_now, new_name);
      Before before;
      for (const MovedContent& c : to_track) {
        std::optional<TreeItem> was = c.rel.empty() ? at_dest : std::nullopt;
        if (!c.rel.empty() && at_dest) {
          VORN_CO_TRY(was, co_await item_below(vorn_data_, site.at, *at_dest, c.rel));
        }
        before.emplace_back(c.rel.empty() ? to_path : to_path + "/" + c.rel, std::move(was));
      }
      // Each path back to what it held, whether or not the service applied
      // the move: a file or link is put back at its old name and what it
      // landed on at the new one; a directory (which lands on nothing) moves
      // back.
      Undo move_back = [self = shared_from_this(), org = site.at.org, repo = site.at.repo, before = std::move(before),
                        tracked, source_item, landed_on, from_path,
                        to_path](ChangeWrite& w) -> asio::awaitable<Result<void, LlError>> {
        for (auto it = before.rbegin(); it != before.rend(); ++it) {
          Undo drop = WriteJournal::take_back_new(it->first);
          VORN_CO_TRY_VOID(co_await drop(w));
          if (!it->second) continue;
          RepoContext at{org, repo, it->first};
          VORN_CO_TRY_VOID(co_await self->journal_.put_back_removed(w, std::move(at), *it->second));
        }
        if (!tracked) co_return Result<void, LlError>{};
        if (source_item && source_item->kind != TreeItemKind::Directory) {
          RepoContext at{org, repo, from_path};
          VORN_CO_TRY_VOID(co_await self->journal_.put_back_removed(w, std::move(at), *source_item));
        } else {
          Undo back = WriteJournal::take_back_move(from_path, to_path);
          VORN_CO_TRY_VOID(co_await back(w));
        }
        if (landed_on) {
          RepoContext at{org, repo, to_path};
          co_return co_await self->journal_.put_back_removed(w, std::move(at), *landed_on);
        }
        if (source_item && source_item->kind != TreeItemKind::Directory) {
          Undo drop = WriteJournal::take_back_new(to_path);
          co_return co_await drop(w);
        }
        co_return Result<void, LlError>{};
      };
      // A tracked move left its source gone and something at its target.
      std::vector<Left> moved_made;
      if (tracked) {
        moved_made.push_back(Left{from_path, true, std::nullopt, std::nullopt, WriteJournal::held_before(source_item)});
        moved_made.push_back(Left{to_path, false, std::nullopt, std::nullopt, WriteJournal::held_before(landed_on)});
      }
      site.journal.push_back(journal_.only_own(site.at.org, site.at.repo, std::move(moved_made), std::move(move_back)));
      // A session's listings wait from here until the move is shown (the
      // publication below): its document holds the move before that.
      const bool in_session = mp_repos_.contains(RepoKey(site.at.org, site.at.repo));
      std::optional<platform::rt::AsyncRwLockGuard> session_view;
      if (in_session)
        session_view.emplace(co_await gates_.enter_session_view(site.at.org, site.at.repo, /*moving=*/true));
      if (tracked) {
        auto moved_at = co_await write.handle.backend()->move_path(write.change_id, from_path, to_path);
        if (!moved_at) co_return Err(co_await journal_.abandon(site, LlError(DataError(std::move(moved_at).error()))));
      }
      auto uploaded = co_await MoveEngine::track_moved(write, to_path, to_track, tracked, at_dest);
      if (!uploaded) co_return Err(co_await journal_.abandon(site, std::move(uploaded).error(), /*last_op_alone=*/false));
      VORN_CO_TRY(sdk::CommitId stored, co_await journal_.commit(site));
      // The new trees of both ends (and, in a session, of the moved
      // directories) are read first; what this instance shows then changes
      // in one publication: the trees, the local part and the names. An
      // observer sees the entry at one place or at the other.
      VORN_CO_TRY(PathOids at_source, co_await journal_.read_stored_oids(parent, site.at, std::nullopt, stored));
      std::optional<PathOids> at_dest_dir;
      if (new_parent != parent) {
        VORN_CO_TRY(at_dest_dir, co_await journal_.read_stored_oids(new_parent, to_now, std::nullopt, stored));
      }
      std::vector<PathOids> moved_dirs;
      const std::optional<std::uint64_t> moving = table_.name_index_.get(NameKey(parent, name));
      const PathOids& dest = at_dest_dir ? *at_dest_dir : at_source;
      // A destination whose trees are read later (or that left the table)
      // has no chain to follow yet.
      if (moving && dest.whole && in_session) {
        auto root_tree = co_await journal_.stored_root(site.at.org, site.at.repo, stored);
        if (root_tree) moved_dirs = co_await engine.read_moved_dirs(*moving, dest, new_name, *root_tree);
      }
      table_.publish([&] {
        set_path_oids(at_source);
        if (at_dest_dir) set_path_oids(*at_dest_dir);
        move_local_part(to_now);
        // What was uploaded lives in the change only.
        for (const MovedContent& c : to_track) {
          const std::string full = c.rel.empty() ? to_path : to_path + "/" + c.rel;
          const std::size_t cut = full.rfind('/');
          EphemeralNodeRef holder =
              ephemeral_->lookup_path(dir.org, dir.repo, cut == std::string::npos ? "" : full.substr(0, cut));
          if (holder) EphemeralNodeRef gone = holder->remove_child(cut == std::string::npos ? full : full.substr(cut + 1));
        }
        // The names move before the write slot is released: an upload that
        // takes the slot next finds the moved file under its new name.
        engine.rebind_moved(parent, name, new_parent, new_name);
        for (const PathOids& d : moved_dirs) set_path_oids(d);
      });
      session_view.reset();
      vorn_data_->retire_conflict(site.at.org, site.at.repo, from_path);
      vorn_data_->retire_conflict(site.at.org, site.at.repo, to_path);
      if (moved && resettle) co_await engine.resettle_below(*moved);
      break;
    }
  }

  co_await touch_inode(parent);
  if (new_parent != parent) co_await touch_inode(new_parent);
  co_return Result<void, LlError>{};
}

}  // namespace vorn::core
