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
#include "vorn_core/vorn_ll/names.hpp"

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

// What the undoing of a move in the change puts back.
struct MoveBack {
  std::string org;
  std::string repo;
  Before before;
  bool tracked = false;
  std::optional<TreeItem> source_item;  // the moved entry, when tracked
  std::optional<TreeItem> landed_on;    // what a tracked move landed on
  std::string from_path;
  std::string to_path;
};

// Each path back to what it held, whether or not the service applied the
// move: a file or link is put back at its old name and what it landed on at
// the new one; a directory (which lands on nothing) moves back.
Undo move_back_undo(std::shared_ptr<WriteSites> self, MoveBack m) {
  return [self = std::move(self), m = std::move(m)](ChangeWrite& w) -> asio::awaitable<Result<void, LlError>> {
    for (auto it = m.before.rbegin(); it != m.before.rend(); ++it) {
      Undo drop = WriteJournal::take_back_new(it->first);
      VORN_CO_TRY_VOID(co_await drop(w));
      if (!it->second) continue;
      RepoContext at{m.org, m.repo, it->first};
      VORN_CO_TRY_VOID(co_await self->journal().put_back_removed(w, std::move(at), *it->second));
    }
    if (!m.tracked) co_return Result<void, LlError>{};
    const bool file = m.source_item && m.source_item->kind != TreeItemKind::Directory;
    if (file) {
      RepoContext at{m.org, m.repo, m.from_path};
      VORN_CO_TRY_VOID(co_await self->journal().put_back_removed(w, std::move(at), *m.source_item));
    } else {
      Undo back = WriteJournal::take_back_move(m.from_path, m.to_path);
      VORN_CO_TRY_VOID(co_await back(w));
    }
    if (m.landed_on) {
      RepoContext at{m.org, m.repo, m.to_path};
      co_return co_await self->journal().put_back_removed(w, std::move(at), *m.landed_on);
    }
    if (file) {
      Undo drop = WriteJournal::take_back_new(m.to_path);
      co_return co_await drop(w);
    }
    co_return Result<void, LlError>{};
  };
}
}  // namespace

// What a rename works out before it changes anything: both ends, the
// numbers bound there, where the source lives and what it carries.
struct Names::RenamePlan {
  std::uint64_t parent = 0;
  std::string name;
  std::uint64_t new_parent = 0;
  std::string new_name;
  NameSite from;
  RepoContext to_dir;
  std::shared_ptr<WriteWal> wal;
  std::optional<std::uint64_t> moved;     // bound to the source
  std::optional<std::uint64_t> replaced;  // another number bound to the destination
  // The source's local node, in the parent's local directory.
  EphemeralNodeRef heap_dir;
  std::optional<EphemeralEntry> local;
  bool tracked = false;                 // the change holds the source
  std::optional<TreeItem> source_item;  // its tree entry, when tracked
  InodeType kind = InodeType::File;
  bool to_ignored = false;              // the destination, judged as a write there
  std::vector<MovedContent> to_track;   // local content that becomes tracked
};

// Where a move in the change lands, as it stands under the write handle.
struct Names::RenameLanding {
  RepoContext to_now;
  std::optional<TreeItem> at_dest;    // what the content lands on
  std::optional<TreeItem> landed_on;  // what a tracked move lands on
  std::string from_path;
  std::string to_path;
};

// The trees a stored move shows, read before it is shown.
struct Names::MovedTrees {
  PathOids at_source;
  std::optional<PathOids> at_dest_dir;  // when the destination is another directory
  std::vector<PathOids> moved_dirs;     // a session's moved directories
};

asio::awaitable<Result<void, LlError>> Names::rename(std::uint64_t parent, std::string name, std::uint64_t new_parent,
                                                     std::string new_name) {
  VORN_CO_TRY(RenamePlan p, co_await rename_ends(parent, std::move(name), new_parent, std::move(new_name)));
  VORN_CO_TRY_VOID(co_await judge_rename(p));
  MoveEngine engine(*this);
  VORN_CO_TRY_VOID(co_await gather_to_track(p, engine));
  // Under an ignored name later writes stay here: what was written before
  // goes with the move.
  if (p.tracked && p.to_ignored && p.kind == InodeType::Directory) {
    RepoContext at{p.from.dir.org, p.from.dir.repo, p.from.path};
    VORN_CO_TRY_VOID(co_await engine.flush_below(at));
  }
  if (!p.tracked && p.to_track.empty()) {
    state_.table.publish([&] {
      move_local_part(p, p.to_dir);
      engine.rebind_moved(p.parent, p.name, p.new_parent, p.new_name);
    });
  } else {
    VORN_CO_TRY_VOID(co_await move_in_change(p, engine));
  }
  inodes_.touch_inode(parent);
  if (new_parent != parent) inodes_.touch_inode(new_parent);
  co_return Result<void, LlError>{};
}

asio::awaitable<Result<Names::RenamePlan, LlError>> Names::rename_ends(std::uint64_t parent, std::string name,
                                                                       std::uint64_t new_parent, std::string new_name) {
  if (parent == kRootIno || state_.table.is_org(parent)) co_return Err(LlError(LlError::OutsideRepoInterior{parent}));
  if (new_parent == kRootIno || state_.table.is_org(new_parent))
    co_return Err(LlError(LlError::OutsideRepoInterior{new_parent}));
  {
    std::optional<InodeEntry> p = state_.table.entry(parent);
    if (p && p->detached) co_return Err(LlError(LlError::Stale{parent}));
  }
  {
    std::optional<InodeEntry> p = state_.table.entry(new_parent);
    if (p && p->detached) co_return Err(LlError(LlError::Stale{new_parent}));
  }
  RenamePlan plan;
  VORN_CO_TRY(plan.from, co_await name_site(state_, places_, parent, name));
  VORN_CO_TRY(plan.to_dir, places_.walk_to_repo_root(new_parent));
  // Every step works in the source's repository; a destination elsewhere
  // would land there under the wrong repository.
  if (plan.to_dir.org != plan.from.dir.org || plan.to_dir.repo != plan.from.dir.repo)
    co_return Err(LlError(LlError::InvalidArgument{"cannot rename across repositories"}));
  plan.wal = state_.wal;
  plan.moved = state_.table.bound_addr(parent, name);
  plan.replaced = state_.table.bound_addr(new_parent, new_name);
  if (plan.replaced == plan.moved) plan.replaced.reset();
  plan.parent = parent;
  plan.name = std::move(name);
  plan.new_parent = new_parent;
  plan.new_name = std::move(new_name);
  co_return plan;
}

asio::awaitable<Result<void, LlError>> Names::judge_rename(RenamePlan& p) {
  const RepoContext& dir = p.from.dir;
  // Where the source lives decides: only what is in no tree moves locally
  // alone; a tracked move carries the local part at the source with it
  // (local directories, ignored files below a directory, a local copy).
  p.heap_dir = state_.ephemeral->lookup_path(dir.org, dir.repo, dir.path);
  p.local = p.heap_dir ? p.heap_dir->lookup(p.name) : std::nullopt;
  p.tracked = !p.from.ignored && !p.local;
  if (!p.tracked) {
    VORN_CO_TRY(bool in_tree, co_await lookups_.child_in_tree(dir, p.parent, p.name));
    p.tracked = in_tree;
  }
  // The destination is judged as a write there would be. A local node is
  // what the name shows, also over a committed file of another kind.
  if (p.tracked) {
    VORN_CO_TRY(p.source_item, co_await lookups_.tree_item(dir, p.parent, p.name));
    if (p.source_item) p.kind = static_cast<InodeType>(p.source_item->kind);
  }
  if (p.local) p.kind = p.local->kind;
  co_await places_.parent_ignore_context(dir.org, dir.repo, p.to_dir.path, p.new_parent);
  p.to_ignored = state_.data->is_ignored(dir.org, dir.repo, child_path(p.to_dir, p.new_name),
                                        p.kind == InodeType::Directory);
  co_return Result<void, LlError>{};
}

asio::awaitable<Result<void, LlError>> Names::gather_to_track(RenamePlan& p, MoveEngine& engine) {
  if (!p.local || p.to_ignored) co_return Result<void, LlError>{};
  const RepoContext& dir = p.from.dir;
  // A local copy of a committed file carries its latest bytes.
  p.to_track = engine.content_to_track(dir.org, dir.repo, p.local->node, p.kind, child_path(p.to_dir, p.new_name));
  if (!p.tracked || p.kind != InodeType::Directory || !p.source_item) co_return Result<void, LlError>{};
  // Local content below a tracked directory keeps the place it had, but
  // what only the old path ignored (a rule naming the directory's path) is
  // uploaded, as a write at the new path would be.
  std::vector<MovedContent> flipped;
  for (MovedContent& c : p.to_track) {
    std::string old_path = p.from.path + "/" + c.rel;
    if (!state_.data->is_ignored(dir.org, dir.repo, std::move(old_path), false)) continue;
    VORN_CO_TRY(std::optional<TreeItem> below, co_await item_below(state_.data, dir, *p.source_item, c.rel));
    c.in_tree = below.has_value();
    flipped.push_back(std::move(c));
  }
  p.to_track = std::move(flipped);
  co_return Result<void, LlError>{};
}

void Names::move_local_part(const RenamePlan& p, const RepoContext& to) {
  const RepoContext& dir = p.from.dir;
  EphemeralNodeRef child = p.heap_dir ? p.heap_dir->remove_child(p.name) : nullptr;
  EphemeralNodeRef at_dest = state_.ephemeral->lookup_path(dir.org, dir.repo, to.path);
  if (!child) {
    if (at_dest) {
      EphemeralNodeRef dropped = at_dest->remove_child(p.new_name);
    }
    return;
  }
  auto target =
      places_.ensure_ephemeral_parents_or(state_.table.ephemeral_dir_node(p.new_parent), dir.org, dir.repo, to.path);
  if (!target) {
    trace::event(trace::Level::Error, kLlTarget, kRenamedEntryLost, {trace::debug_field("e", target.error())});
  } else if (auto inserted = (*target)->insert_child(p.new_name, std::move(child)); !inserted) {
    // The rename still succeeds; the node is then in neither place.
    trace::event(trace::Level::Error, kLlTarget, kRenamedEntryLost, {trace::debug_field("e", inserted.error())});
  }
}

asio::awaitable<Result<void, LlError>> Names::move_in_change(const RenamePlan& p, MoveEngine& engine) {
  // The move carries the file's latest bytes.
  if (p.moved && p.tracked) VORN_CO_TRY_VOID(co_await content_.fsync(*p.moved));
  VORN_CO_TRY(WriteSite site, co_await rename_site(p, engine));
  VORN_CO_TRY(RenameLanding landing, co_await rename_landing(p, site));
  if (p.replaced) p.wal->remove(*p.replaced);
  VORN_CO_TRY_VOID(co_await journal_rename(site, p, landing));
  // A session's listings wait from here until the move is shown (the
  // publication below): its document holds the move before that.
  const bool in_session = state_.mp_repos.contains(RepoKey(site.at.org, site.at.repo));
  std::optional<platform::rt::AsyncRwLockGuard> session_view;
  if (in_session)
    session_view.emplace(co_await state_.gates.enter_session_view(site.at.org, site.at.repo, /*moving=*/true));
  VORN_CO_TRY_VOID(co_await send_rename(site, p, landing));
  VORN_CO_TRY(sdk::CommitId stored, co_await sites_.journal().commit(site));
  VORN_CO_TRY(MovedTrees trees, co_await read_moved_trees(p, engine, site, landing, stored, in_session));
  state_.table.publish([&] { show_move(p, engine, landing, trees); });
  session_view.reset();
  co_await sites_.catch_up(site.at.org, site.at.repo);
  state_.data->retire_conflict(site.at.org, site.at.repo, landing.from_path);
  state_.data->retire_conflict(site.at.org, site.at.repo, landing.to_path);
  const bool resettle = !p.to_track.empty() || (p.tracked && p.to_ignored);
  if (p.moved && resettle) co_await engine.resettle_below(*p.moved);
  co_return Result<void, LlError>{};
}

asio::awaitable<Result<WriteSite, LlError>> Names::rename_site(const RenamePlan& p, const MoveEngine& engine) {
  const auto busy = [&] {
    return (p.moved && engine.upload_in_flight(*p.moved)) || (p.replaced && engine.upload_in_flight(*p.replaced));
  };
  for (;;) {
    if (p.moved) (void)co_await p.wal->await_upload(*p.moved);
    if (p.replaced) (void)co_await p.wal->await_upload(*p.replaced);
    VORN_CO_TRY(WriteSite site, co_await sites_.begin_write(p.parent, p.from.dir.org, p.from.dir.repo));
    if (!busy()) co_return std::move(site);
  }
}

asio::awaitable<Result<Names::RenameLanding, LlError>> Names::rename_landing(const RenamePlan& p,
                                                                             const WriteSite& site) {
  RenameLanding l;
  VORN_CO_TRY(l.to_now, places_.walk_to_repo_root(p.new_parent));
  if (std::optional<InodeEntry> e = state_.table.entry(p.new_parent); e && e->detached)
    co_return Err(LlError(LlError::Stale{p.new_parent}));
  if (l.to_now.org != site.at.org || l.to_now.repo != site.at.repo)
    co_return Err(LlError(LlError::InvalidArgument{"cannot rename across repositories"}));
  if (p.tracked) {
    // The moved entry is what the content lands on; what is at the
    // destination is put back if the move is taken back.
    l.at_dest = p.source_item;
    VORN_CO_TRY(l.landed_on, co_await lookups_.tree_item(l.to_now, p.new_parent, p.new_name));
  } else {
    VORN_CO_TRY(l.at_dest, co_await lookups_.tree_item(l.to_now, p.new_parent, p.new_name));
  }
  l.from_path = child_path(site.at, p.name);
  l.to_path = child_path(l.to_now, p.new_name);
  co_return l;
}

asio::awaitable<Result<void, LlError>> Names::journal_rename(WriteSite& site, const RenamePlan& p,
                                                             const RenameLanding& l) {
  site.path = l.from_path;
  site.dirs = {p.parent};
  if (p.new_parent != p.parent) site.dirs.push_back(p.new_parent);
  // A moved directory is still shown at its old name: what a take-back
  // leaves below it is read anew too.
  if (p.moved && p.kind == InodeType::Directory) site.dirs.push_back(*p.moved);
  // What the move put at each path, as its take-back checks it: the local
  // content it uploaded, and for a tracked file its entry (or the bytes it
  // carried) at the target, the source left free.
  Before before;
  std::vector<Left> made;
  for (const MovedContent& c : p.to_track) {
    std::optional<TreeItem> was = c.rel.empty() ? l.at_dest : std::nullopt;
    if (!c.rel.empty() && l.at_dest) {
      VORN_CO_TRY(was, co_await item_below(state_.data, site.at, *l.at_dest, c.rel));
    }
    std::string path = c.rel.empty() ? l.to_path : l.to_path + "/" + c.rel;
    made.push_back(Left{path, false, git_blob_id(c.bytes), std::nullopt, WriteJournal::held_before(was)});
    before.emplace_back(std::move(path), std::move(was));
  }
  const bool dir_moved = p.tracked && p.kind == InodeType::Directory && p.source_item;
  // A directory goes back path by path, after the content uploaded into it.
  if (dir_moved) {
    site.journal.push_back(
        sites_.journal().take_back_dir_move(site.at.org, site.at.repo, l.from_path, l.to_path, *p.source_item));
  }
  const bool tracked_file = p.tracked && !dir_moved;
  if (tracked_file) {
    // The old path first: holding what it held, the move has nothing left
    // to take back. The new path is the move's while it holds the moved
    // entry (or the bytes the move carried), whatever was there before.
    std::vector<Left> ends;
    ends.push_back(Left{l.from_path, true, std::nullopt, std::nullopt, WriteJournal::held_before(p.source_item)});
    const auto carried =
        std::find_if(p.to_track.begin(), p.to_track.end(), [](const MovedContent& c) { return c.rel.empty(); });
    if (carried == p.to_track.end() && p.source_item) {
      ends.push_back(Left{l.to_path, false, WriteJournal::held_before(p.source_item).value_or(std::nullopt),
                          p.source_item->mode, std::nullopt});
    }
    for (Left& m : made) m.before.reset();
    ends.insert(ends.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
    made = std::move(ends);
  }
  if (!tracked_file && before.empty()) co_return Result<void, LlError>{};
  Undo move_back =
      move_back_undo(state_.life.hold(sites_), MoveBack{site.at.org, site.at.repo, std::move(before), tracked_file,
                                                        p.source_item, l.landed_on, l.from_path, l.to_path});
  // A tracked file's old path alone, when the new one holds another
  // writer's work by then.
  Undo give_back;
  if (tracked_file && p.source_item) {
    give_back = [self = state_.life.hold(sites_), at = RepoContext{site.at.org, site.at.repo, l.from_path},
                 item = *p.source_item](ChangeWrite& w) -> asio::awaitable<Result<void, LlError>> {
      co_return co_await self->journal().put_back_removed(w, at, item);
    };
  }
  site.journal.push_back(sites_.journal().only_own(site.at.org, site.at.repo, std::move(made), std::move(move_back),
                                                   std::move(give_back)));
  co_return Result<void, LlError>{};
}

asio::awaitable<Result<void, LlError>> Names::send_rename(WriteSite& site, const RenamePlan& p,
                                                          const RenameLanding& l) {
  ChangeWrite& write = site.write;
  if (p.tracked) {
    auto moved_at = co_await write.handle.backend()->move_path(write.change_id, l.from_path, l.to_path);
    if (!moved_at) co_return Err(co_await sites_.abandon_write(site, LlError(DataError(std::move(moved_at).error()))));
  }
  auto uploaded = co_await MoveEngine::track_moved(write, l.to_path, p.to_track, p.tracked, l.at_dest);
  if (!uploaded)
    co_return Err(co_await sites_.abandon_write(site, std::move(uploaded).error(), /*last_op_alone=*/false));
  co_return Result<void, LlError>{};
}

asio::awaitable<Result<Names::MovedTrees, LlError>> Names::read_moved_trees(const RenamePlan& p, MoveEngine& engine,
                                                                            const WriteSite& site,
                                                                            const RenameLanding& l,
                                                                            sdk::CommitId stored, bool in_session) {
  MovedTrees trees;
  VORN_CO_TRY(trees.at_source, co_await sites_.journal().read_stored_oids(p.parent, site.at, std::nullopt, stored));
  if (p.new_parent != p.parent) {
    VORN_CO_TRY(trees.at_dest_dir,
                co_await sites_.journal().read_stored_oids(p.new_parent, l.to_now, std::nullopt, stored));
  }
  const std::optional<std::uint64_t> moving = state_.table.bound_addr(p.parent, p.name);
  const PathOids& dest = trees.at_dest_dir ? *trees.at_dest_dir : trees.at_source;
  // A destination whose trees are read later (or that left the table)
  // has no chain to follow yet.
  if (moving && dest.whole && in_session) {
    auto root_tree = co_await sites_.journal().stored_root(site.at.org, site.at.repo, stored);
    if (root_tree) trees.moved_dirs = co_await engine.read_moved_dirs(*moving, dest, p.new_name, *root_tree);
  }
  co_return trees;
}

void Names::show_move(const RenamePlan& p, MoveEngine& engine, const RenameLanding& l, const MovedTrees& trees) {
  const RepoContext& dir = p.from.dir;
  sites_.set_path_oids(trees.at_source);
  if (trees.at_dest_dir) sites_.set_path_oids(*trees.at_dest_dir);
  move_local_part(p, l.to_now);
  // What was uploaded lives in the change only.
  for (const MovedContent& c : p.to_track) {
    const std::string full = c.rel.empty() ? l.to_path : l.to_path + "/" + c.rel;
    const std::size_t cut = full.rfind('/');
    EphemeralNodeRef holder =
        state_.ephemeral->lookup_path(dir.org, dir.repo, cut == std::string::npos ? "" : full.substr(0, cut));
    if (holder) EphemeralNodeRef gone = holder->remove_child(cut == std::string::npos ? full : full.substr(cut + 1));
  }
  // The names move before the write slot is released: an upload that
  // takes the slot next finds the moved file under its new name.
  engine.rebind_moved(p.parent, p.name, p.new_parent, p.new_name);
  for (const PathOids& d : trees.moved_dirs) sites_.set_path_oids(d);
}

}  // namespace vorn::core
