// Child lookup: organisations, repository roots (mounted on first touch),
// tree entries and local nodes; the repository path of a directory.
#include <fmt/format.h>

#include <chrono>

#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "vorn_core/prefetch/prefetch.hpp"
#include "vorn_core/vorn_data/git_names.hpp"
#include "vorn_core/vorn_ll/log_target.hpp"
#include "vorn_core/vorn_ll/lookups.hpp"

namespace vorn::core {

namespace rt = platform::rt;
namespace trace = platform::trace;

bool Lookups::usable_tree_name(std::string_view org, std::string_view repo, std::string_view dir,
                               std::string_view name) {
  // ".git" (any case) is refused by every path check, so it is not listed.
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
      name.find('\0') == std::string_view::npos && !is_git_dir_name(name))
    return true;
  trace::event(trace::Level::Warn, kLlTarget, "skipping a tree entry whose name cannot be a path component",
               {trace::field("org", org), trace::field("repo", repo), trace::field("dir", dir),
                trace::debug_field("name", name)});
  return false;
}

namespace {

// What every lookup of a repository root checks, in this order: the mount
// filter, the service's repository list, the repository's state from its
// configured revision or else its default bookmark. Done on the calling
// thread when the list is fresh in memory and the state made.
rt::Begun<Result<void, LlError>> check_repo_root_begin(const LayerState& state, const Places& places,
                                                       const std::string& org, const std::string& name) {
  using Checked = Result<void, LlError>;
  if (!places.is_repo_mounted(org, name)) return Checked(Err(LlError(LlError::NotMounted{org, name})));
  using Record = Result<std::pair<std::string, std::string>, DataError>;
  rt::Begun<Record> record = state.data->get_repo_begin(org, name);
  return rt::then<Checked>(std::move(record), [&state, org, name](Record record) -> rt::Begun<Checked> {
    if (!record) return Checked(Err(LlError(std::move(record).error())));
    if (state.data->has_repo_state(org, name)) return Checked{};  // the revision is not consulted
    const VornFsConfig& config = state.config;
    auto org_it = config.orgs.begin();
    const RepoConfig* configured = find_repo_config(find_name(org_it, config.orgs.end(), org), name);
    sdk::Rev rev = configured && configured->rev ? *configured->rev : sdk::Rev(sdk::Rev::Bookmark{record->second});
    return [](std::shared_ptr<VornData> data, std::string org, std::string name,
              sdk::Rev rev) -> boost::asio::awaitable<Checked> {
      VORN_CO_TRY_VOID(co_await data->ensure_repo_state(std::move(org), std::move(name), std::move(rev)));
      co_return Checked{};
    }(state.data, org, name, std::move(rev));
  });
}

}  // namespace

rt::Begun<Result<std::pair<InodeRef, InodeAttr>, LlError>> Lookups::lookup_begin(std::uint64_t parent,
                                                                                 std::string name) {
  using Reply = std::pair<InodeRef, InodeAttr>;
  using Found = Result<Reply, LlError>;
  if (parent == kRootIno) {
    std::optional<std::uint64_t> org = state_.table.org_number(name);
    if (!org) {
      // A configured organisation that failed to mount says why.
      if (std::optional<std::string> cause = state_.data->org_failure(name))
        return Found(Err(LlError(DataError(DataError::OrgUnavailable{name, std::move(*cause)}))));
      return Found(Err(LlError(LlError::PathNotFound{kRootIno, std::move(name)})));
    }
    std::optional<InodeEntry> e = state_.table.entry(*org);
    if (!e) return Found(Err(internal_fault("org inode missing from itable — invariant violated")));
    return Found(Reply(inodes_.acquire_inode(*org), InodeAttr::of(*e)));
  }
  if (std::optional<std::string> org = state_.table.org_name_at(parent)) {
    if (!root_registered(parent, name)) {
      // Mounting: one resolution per repository root at a time, so racing
      // first lookups ask the service for the head's tree once.
      return [](std::shared_ptr<Lookups> self, std::string org, std::uint64_t parent,
                std::string name) -> boost::asio::awaitable<Found> {
        auto load = [self, org = std::move(org), parent, name]() -> boost::asio::awaitable<Resolution> {
          return self->mount_repo_root(org, parent, name);
        };
        InodeTable::NameKey key(parent, std::move(name));
        auto flown = co_await self->mounts_.run(std::move(key), std::move(load));
        if (!flown) co_return Err(internal_fault("lookup: the shared resolution ended without a result"));
        Resolution resolution = *flown->value;
        if (!resolution) co_return Err(std::move(resolution).error());
        co_return self->register_child(std::move(*resolution));
      }(state_.life.hold(*this), std::move(*org), parent, std::move(name));
    }
    // A mounted root: the checks of every root lookup, then the registered
    // entry, pinned in place rather than copied and inserted again.
    rt::Begun<Result<void, LlError>> checked = check_repo_root_begin(state_, places_, *org, name);
    return rt::then<Found>(std::move(checked), [this, org = std::move(*org), parent,
                                                name = std::move(name)](Result<void, LlError> c) -> rt::Begun<Found> {
      if (!c) return Found(Err(std::move(c).error()));
      if (std::optional<Reply> known = lookup_registered(parent, name)) return Found(std::move(*known));
      return [](Lookups& ll, std::string org, std::uint64_t parent, std::string name) -> boost::asio::awaitable<Found> {
        Resolution resolution = co_await ll.resolve_repo_root(std::move(org), parent, std::move(name), true);
        if (!resolution) co_return Err(std::move(resolution).error());
        co_return ll.register_child(std::move(*resolution));
      }(*this, org, parent, name);
    });
  }
  // Below a repository root, what a move shows is read in one view.
  const ViewReadGuard view = state_.table.hold_view();
  if (std::optional<Reply> known = lookup_registered(parent, name)) return Found(std::move(*known));
  if (std::optional<InodeEntry> p = state_.table.entry(parent); p && p->itype != InodeType::Directory)
    return Found(Err(LlError(LlError::NotDirectory{parent})));
  const std::uint64_t seen = state_.table.view_gen();
  rt::Begun<Resolution> resolving = resolve_interior_child_begin(parent, name);
  if (Resolution* resolved = std::get_if<Resolution>(&resolving)) {
    if (!*resolved) return Found(Err(std::move(*resolved).error()));
    return Found(register_child(std::move(**resolved)));
  }
  // Resolved in the caller's task: racing lookups of one name agree through
  // the insert-if-vacant of `register_child`, and racing misses of the
  // listing share one request in the data layer. What was read before the
  // listing came is used only if no move was shown meanwhile; else it is
  // read again.
  return [](Lookups& ll, std::uint64_t parent, std::string name, std::uint64_t seen,
            boost::asio::awaitable<Resolution> rest) -> boost::asio::awaitable<Found> {
    Resolution resolved = co_await std::move(rest);
    for (;;) {
      std::optional<Found> done;
      {
        const ViewReadGuard view = ll.state_.table.hold_view();
        if (ll.state_.table.view_gen() == seen) {
          if (!resolved)
            done.emplace(Err(std::move(resolved).error()));
          else
            done.emplace(ll.register_child(std::move(*resolved)));
        }
      }
      if (done) co_return std::move(*done);
      seen = ll.state_.table.view_gen();
      resolved = co_await ll.resolve_interior_child(parent, name);
    }
  }(*this, parent, std::move(name), seen, std::move(std::get<boost::asio::awaitable<Resolution>>(resolving)));
}

std::pair<InodeRef, InodeAttr> Lookups::register_child(ResolvedChild child) {
  // The attributes are those of whichever entry the table holds.
  InodeAttr attr;
  InodeRef pin = inodes_.pin_or_insert(std::move(child.entry), &attr).first;
  if (state_.prefetcher && child.prefetch)
    state_.prefetcher->start(child.prefetch->first.org, child.prefetch->first.repo, child.prefetch->second);
  return {std::move(pin), attr};
}

boost::asio::awaitable<Result<std::pair<InodeRef, InodeAttr>, LlError>> Lookups::lookup(std::uint64_t parent,
                                                                                        std::string name) {
  rt::Begun<Result<std::pair<InodeRef, InodeAttr>, LlError>> begun = lookup_begin(parent, std::move(name));
  co_return co_await rt::finish(std::move(begun));
}

bool Lookups::root_registered(std::uint64_t org_addr, const std::string& name) const {
  std::optional<std::uint64_t> addr = state_.table.bound_addr(org_addr, name);
  return addr && state_.table.has_entry(*addr);
}

std::optional<std::pair<InodeRef, InodeAttr>> Lookups::lookup_registered(std::uint64_t parent,
                                                                         const std::string& name) {
  std::optional<std::uint64_t> addr = state_.table.bound_addr(parent, name);
  if (!addr) return std::nullopt;
  InodeAttr attr;
  InodeRef pin = inodes_.pin(*addr, Inodes::IfDetached::kRefuse, &attr);
  if (!pin.counted()) return std::nullopt;
  return std::pair<InodeRef, InodeAttr>(std::move(pin), attr);
}

boost::asio::awaitable<Lookups::Resolution> Lookups::mount_repo_root(std::string org, std::uint64_t org_addr,
                                                                     std::string name) {
  Resolution resolved = co_await resolve_repo_root(std::move(org), org_addr, std::move(name));
  if (resolved) {
    // In the table before the flight ends: a lookup that comes after it
    // finds the root registered instead of mounting it again. Unpinned until
    // the callers pin it.
    auto e = state_.table.entry_slot(resolved->entry.addr);
    if (!e.exists()) e.emplace(resolved->entry).refcount = 0;
  }
  co_return resolved;
}

boost::asio::awaitable<Lookups::Resolution> Lookups::resolve_repo_root(std::string org, std::uint64_t org_addr,
                                                                       std::string name, bool checked) {
  if (!checked) {
    rt::Begun<Result<void, LlError>> check = check_repo_root_begin(state_, places_, org, name);
    VORN_CO_TRY_VOID(co_await rt::finish(std::move(check)));
  }
  // A root already in the table is the one the caller gets (pin_or_insert
  // keeps the registered entry), so its tree is not asked of the service again.
  if (std::optional<std::uint64_t> known = state_.table.bound_addr(org_addr, name)) {
    if (std::optional<InodeEntry> registered = state_.table.entry(*known))
      co_return ResolvedChild{std::move(*registered), std::nullopt};
  }
  VORN_CO_TRY(sdk::CommitId root_tree, co_await state_.data->resolve_root_tree(org, name));
  places_.shown_root(org, name, root_tree, true);

  const SystemTime now = std::chrono::system_clock::now();
  {
    auto mounted = state_.repo_mtimes.entry(fmt::format("{}/{}", org, name));
    if (!mounted.exists()) mounted.emplace(now);
  }
  const bool multiplayer = state_.mp_repos.contains(RepoKey(org, name));

  InodeEntry e;
  e.parent = org_addr;
  e.crtime = e.mtime = now;
  e.addr = state_.table.bind_addr(org_addr, name);
  e.size = 0;
  e.uid = state_.config.uid;
  e.gid = state_.config.gid;
  e.perm = kDirPerm;
  e.itype = InodeType::Directory;
  e.name = std::move(name);
  e.backing = InodeBacking::Stored{StoredObject::Tree{root_tree}};
  e.multiplayer = multiplayer;
  co_return ResolvedChild{std::move(e), std::nullopt};
}

Result<Lookups::ChildSources, LlError> Lookups::child_sources(std::uint64_t parent) {
  ChildSources s;
  VORN_TRY(RepoContext ctx, places_.walk_to_repo_root(parent));
  s.org = std::move(ctx.org);
  s.repo = std::move(ctx.repo);
  s.parent_path = std::move(ctx.path);
  s.mounted = places_.repo_mtime(s.org, s.repo);
  std::optional<InodeEntry> parent_entry = state_.table.entry(parent);
  if (!parent_entry) return Err(missing_entry_fault());
  s.backing = std::move(parent_entry->backing);
  s.multiplayer = parent_entry->multiplayer;
  VORN_TRY(s.tree, s.backing.directory_tree());
  return s;
}

boost::asio::awaitable<Lookups::Resolution> Lookups::resolve_interior_child(std::uint64_t parent, std::string name) {
  rt::Begun<Resolution> begun = resolve_interior_child_begin(parent, std::move(name));
  co_return co_await rt::finish(std::move(begun));
}

rt::Begun<Lookups::Resolution> Lookups::resolve_interior_child_begin(std::uint64_t parent, std::string name) {
  Result<ChildSources, LlError> sources = child_sources(parent);
  if (!sources) return Resolution(Err(std::move(sources).error()));
  if (!sources->tree) return resolve_child(parent, std::move(name), std::move(*sources));
  // Only the entry found is copied out of the listing.
  using Listed = Result<std::shared_ptr<const TreeList>, LlError>;
  rt::Begun<Listed> listing = dir_tree_begin(sources->org, sources->repo, sources->parent_path, *sources->tree);
  return rt::then<Resolution>(std::move(listing), [this, parent, name = std::move(name),
                                                   sources = std::move(*sources)](Listed listing) mutable
                                                      -> rt::Begun<Resolution> {
    if (!listing) return Resolution(Err(std::move(listing).error()));
    sources.listing = std::move(*listing);
    return resolve_child(parent, std::move(name), std::move(sources));
  });
}

Lookups::Resolution Lookups::resolve_child(std::uint64_t parent, std::string name, ChildSources sources) {
  const std::string& org = sources.org;
  const std::string& repo = sources.repo;
  const std::string& parent_path = sources.parent_path;
  const SystemTime mounted = sources.mounted;
  const InodeBacking& backing = sources.backing;
  const bool multiplayer = sources.multiplayer;

  InodeEntry e;
  e.parent = parent;
  e.crtime = e.mtime = mounted;
  e.uid = state_.config.uid;
  e.gid = state_.config.gid;
  e.name = name;
  const std::string child_path = parent_path.empty() ? name : fmt::format("{}/{}", parent_path, name);

  if (const std::shared_ptr<const TreeList>& listing = sources.listing) {
    std::optional<TreeItem> found;
    for (const TreeItem& item : *listing) {
      if (item.name != name || !usable_tree_name(org, repo, parent_path, item.name)) continue;
      found = item;
      break;
    }
    std::optional<EphemeralEntry> kept;  // a local node of an ignored name
    bool ignored = false;
    if (found) {
      ignored = state_.data->is_ignored(org, repo, child_path, found->kind == TreeItemKind::Directory);
      if (ignored) {
        EphemeralNodeRef dir = state_.ephemeral->lookup_path(org, repo, parent_path);
        kept = dir ? dir->lookup(name) : std::nullopt;
        // A local node of another kind (a link or directory moved or made
        // over an ignored committed file) is what the name now is.
        if (kept && kept->kind != static_cast<InodeType>(found->kind)) found.reset();
      }
    }
    if (found) {
      const bool is_dir = found->kind == TreeItemKind::Directory;
      StoredObject object = StoredObject::from_target(found->target);
      if (object.get_if<StoredObject::Blob>() != nullptr) {
        if (auto conflicts = state_.data->change_conflicts(org, repo)) {
          if (auto it = conflicts->find(child_path); it != conflicts->end())
            object = StoredObject::Conflict{it->second.adds, it->second.removes};
        }
      }
      std::optional<std::pair<RepoContext, sdk::CommitId>> prefetch;
      if (const auto* t = object.get_if<StoredObject::Tree>(); t && is_dir)
        prefetch.emplace(RepoContext{org, repo, child_path}, t->id);
      e.addr = state_.table.bind_addr(parent, name);
      e.size = found->size;
      e.perm = perm_from_mode(found->mode);
      e.itype = static_cast<InodeType>(found->kind);
      if (ignored) {
        // A local copy written earlier is in the heap under the same name.
        EphemeralNodeRef local;
        if (object.get_if<StoredObject::Blob>() != nullptr && kept && kept->kind == InodeType::File) {
          local = std::move(kept->node);
          e.size = kept->size;
          e.perm = kept->mode;
        }
        e.backing = InodeBacking::Ignored{std::move(object), std::move(local)};
      } else {
        e.backing = InodeBacking::Stored{std::move(object)};
      }
      e.multiplayer = multiplayer;
      state_.table.apply_kept_attrs(e);
      return ResolvedChild{std::move(e), std::move(prefetch)};
    }
  }

  // Not in the tree (or no tree): a local node of the ephemeral heap.
  EphemeralNodeRef dir;
  if (const auto* eph = backing.get_if<InodeBacking::Ephemeral>())
    dir = eph->node;
  else
    dir = state_.ephemeral->lookup_path(org, repo, parent_path);
  std::optional<EphemeralEntry> local = dir ? dir->lookup(name) : std::nullopt;
  if (!local) return Err(LlError(LlError::PathNotFound{parent, std::move(name)}));
  e.addr = state_.table.bind_addr(parent, name);
  e.size = local->size;
  e.perm = local->mode;
  e.itype = local->kind;
  bool kept_local = true;  // files and symlinks; directories only when ignored
  if (local->kind == InodeType::Directory) kept_local = state_.data->is_ignored(org, repo, child_path, true);
  if (kept_local)
    e.backing = InodeBacking::Ephemeral{std::move(local->node)};
  else
    e.backing = InodeBacking::Bare{};
  e.multiplayer = false;
  state_.table.apply_kept_attrs(e);
  return ResolvedChild{std::move(e), std::nullopt};
}

}  // namespace vorn::core
