// Directory listings: the organisations, an organisation's repositories, and
// a repository directory's tree entries followed by its local nodes.
#include <chrono>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "vorn_core/prefetch/prefetch.hpp"
#include "vorn_core/vorn_ll/log_target.hpp"
#include "vorn_core/vorn_ll/lookups.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace rt = platform::rt;

// Every listing draws a new file handle from the table, even one that a caller then fails, such as
// list_root on a missing organisation entry. The entries start empty, and the callers below fill
// them.
DirListing Lookups::open_listing(std::uint64_t dir) {
  DirListing listing;
  listing.dir = dir;
  listing.fh = state_.table.draw_fh();
  return listing;
}

// Lists each organisation the table has a number for, with the attributes of that organisation's
// own entry. An organisation that is numbered but has no entry fails the whole listing rather than
// being skipped.
Result<DirListing, LlError> Lookups::list_root() {
  DirListing listing = open_listing(kRootIno);
  for (const auto& [name, addr] : state_.table.org_numbers()) {
    std::optional<InodeEntry> e = state_.table.entry(addr);
    if (!e) return Err(internal_fault("org inode missing from itable — invariant violated"));
    listing.entries.push_back(DirEntry{name, InodeAttr::of(*e)});
  }
  return listing;
}

// Each name is bound to a number under `dir`. The attributes are made here rather than read from
// an entry: both times are now, the size is 0, and the mode is that of a directory owned by the
// configured user and group.
DirListing Lookups::list_org(std::uint64_t dir, std::vector<std::string> names) {
  DirListing listing = open_listing(dir);
  const SystemTime now = std::chrono::system_clock::now();
  for (std::string& name : names) {
    const std::uint64_t addr = state_.table.bind_addr(dir, name);
    listing.entries.push_back(DirEntry{std::move(name), InodeAttr{dir, now, now, addr, 0, state_.config.uid,
                                                                  state_.config.gid, kDirPerm, InodeType::Directory}});
  }
  return listing;
}

// Gathers what assemble_listing needs, in this order: the repository context (so the walk's
// errors, such as OutsideRepoInterior, come first), the repository's modification time, the
// directory's tree if its backing has one, and its ephemeral node with that node's children.
Result<Lookups::DirSources, LlError> Lookups::dir_sources(std::uint64_t dir) {
  DirSources s;
  VORN_TRY(s.ctx, places_.walk_to_repo_root(dir));
  s.mounted = places_.repo_mtime(s.ctx.org, s.ctx.repo);
  std::optional<InodeEntry> e = state_.table.entry(dir);
  if (!e) return Err(missing_entry_fault());
  // Files, conflicts, local and bare directories have no tree part.
  if (auto t = e->backing.directory_tree()) s.tree = *t;
  // An ephemeral directory carries its own node. Any other directory is looked up in the
  // repository's ephemeral heap by its repository-relative path, and may have no node there.
  if (const auto* eph = e->backing.get_if<InodeBacking::Ephemeral>())
    s.node = eph->node;
  else
    s.node = state_.ephemeral->lookup_path(s.ctx.org, s.ctx.repo, s.ctx.path);
  if (s.node) s.children = s.node->list();
  return s;
}

// Tree entries come first, in the service's order; then come the local children that no tree entry
// already names. Both parts take the repository's modification time as their times.
DirListing Lookups::assemble_listing(std::uint64_t dir, DirSources sources) {
  DirListing listing = open_listing(dir);
  std::vector<DirEntry>& out = listing.entries;
  const RepoContext& ctx = sources.ctx;
  const SystemTime mounted = sources.mounted;
  // The local children's kinds by name, viewing names owned by `sources`; they are consulted only
  // while the tree part is built.
  std::unordered_map<std::string_view, InodeType> local_kinds;
  for (const EphemeralEntry& c : sources.children) local_kinds.emplace(c.name, c.kind);

  if (const std::shared_ptr<const TreeList>& items = sources.items) {
    out.reserve(items->size());
    // Read before any name is bound: a removal after this point makes what
    // this listing records stale.
    const std::uint64_t gen = state_.table.unbind_gen();
    // The numbers an earlier listing of this same item list bound, indexed by position; a 0 there
    // means that position has no number yet.
    const std::shared_ptr<const InodeTable::ListedAddrs> known = state_.table.listed_addrs(dir, items, gen);
    // What this listing records, made only when it binds a name the record
    // it found lacks.
    std::shared_ptr<InodeTable::ListedAddrs> learned;
    // A name the service lists twice is listed once, as its first entry:
    // the one a lookup of the name finds.
    std::unordered_set<std::string_view> names;
    names.reserve(items->size());
    // Example: `known` holds [5, 0, 7] for three items. Item 1 gets a new number, say 9, so
    // `learned` starts as a copy [5, 0, 7] and becomes [5, 9, 7]. Skipped items are neither bound
    // nor changed.
    for (std::size_t i = 0; i < items->size(); ++i) {
      const TreeItem& item = (*items)[i];
      // Items that usable_tree_name rejects are dropped before the duplicate check, so a rejected
      // item never hides a later item of the same name.
      if (!usable_tree_name(ctx.org, ctx.repo, ctx.path, item.name)) continue;
      if (!names.insert(item.name).second) {
        platform::trace::event(
            platform::trace::Level::Warn, kLlTarget, "skipping a tree entry whose name an earlier entry has",
            {platform::trace::field("org", ctx.org), platform::trace::field("repo", ctx.repo),
             platform::trace::field("dir", ctx.path), platform::trace::debug_field("name", item.name)});
        continue;
      }
      // An ignored name whose local node is of another kind lists as that
      // node, as its lookup resolves it.
      if (auto local = local_kinds.find(item.name);
          local != local_kinds.end() && local->second != static_cast<InodeType>(item.kind)) {
        // Example: in directory "src" the item "a.rs" is tested as "src/a.rs", and at the
        // repository root as "a.rs". When it is ignored, the item is left out here, and the local
        // node of that name lists in the second part instead.
        std::string child = ctx.path.empty() ? item.name : ctx.path + "/" + item.name;
        if (state_.data->is_ignored(ctx.org, ctx.repo, child, item.kind == TreeItemKind::Directory)) continue;
      }
      std::uint64_t addr = known ? known->addrs[i] : 0;
      if (addr == 0) {
        addr = state_.table.bind_addr(dir, item.name);
        if (!learned)
          learned = std::make_shared<InodeTable::ListedAddrs>(
              InodeTable::ListedAddrs{items, gen, known ? known->addrs : std::vector<std::uint64_t>(items->size(), 0)});
        learned->addrs[i] = addr;
      }
      out.push_back(
          DirEntry{item.name, InodeAttr{dir, mounted, mounted, addr, item.size, state_.config.uid, state_.config.gid,
                                        perm_from_mode(item.mode), static_cast<InodeType>(item.kind)}});
    }
    // Only a listing that bound a new number stores its record; one that found every number
    // already leaves the table's record untouched.
    if (learned) state_.table.record_listed(dir, std::move(learned));
  }

  if (sources.node) {
    // Views of the tree part's names; reserved first, so `out` is not
    // reallocated while they live.
    out.reserve(out.size() + sources.children.size());
    std::unordered_set<std::string_view> listed;
    listed.reserve(out.size());
    for (const DirEntry& e : out) listed.insert(e.name);
    for (EphemeralEntry& child : sources.children) {
      if (listed.contains(child.name)) continue;  // the tree entry of that name wins
      // Local children are bound under `dir` the same way, and keep their own size, mode and kind.
      const std::uint64_t addr = state_.table.bind_addr(dir, child.name);
      out.push_back(
          DirEntry{std::move(child.name), InodeAttr{dir, mounted, mounted, addr, child.size, state_.config.uid,
                                                    state_.config.gid, child.mode, child.kind}});
    }
  }
  return listing;
}

// Starts the tree's listing and makes sure the directory's ignore rules are loaded before the
// listing is handed back, so assemble_listing's is_ignored test sees them. When the listing and
// the rules are both ready, it returns at once; otherwise it returns a coroutine that waits for
// both.
rt::Begun<Result<std::shared_ptr<const TreeList>, LlError>> Lookups::dir_tree_begin(std::string_view org,
                                                                                    std::string_view repo,
                                                                                    std::string_view path,
                                                                                    const sdk::CommitId& tree) {
  using Listed = Result<std::shared_ptr<const TreeList>, LlError>;
  using Items = Result<std::shared_ptr<const TreeList>, DataError>;
  // The cached listing itself: its names are copied only where they are used.
  rt::Begun<Items> items = state_.data->list_tree_begin(org, repo, tree);
  auto* reading = std::get_if<boost::asio::awaitable<Items>>(&items);
  if (reading != nullptr && state_.mp_repos.contains(RepoKey(org, repo))) {
    // A session's document is read once the reading is awaited: not while a
    // move of this instance has changed it but is not shown here yet, or
    // the listing would show the move early.
    items = [](Lookups& ll, std::string org, std::string repo,
               boost::asio::awaitable<Items> read) -> boost::asio::awaitable<Items> {
      rt::AsyncRwLockGuard held = co_await ll.state_.gates.enter_session_view(org, repo);
      co_return co_await std::move(read);
    }(*this, std::string(org), std::string(repo), std::move(*reading));
  }
  // A ready error is returned at once, mapped from the data layer's error. A ready listing whose
  // rules are not loaded still goes through the coroutine below.
  if (Items* ready = std::get_if<Items>(&items)) {
    if (!*ready) return Listed(Err(LlError(std::move(*ready).error())));
    if (state_.data->ignore_rules_loaded(org, repo, path)) return Listed(std::move(**ready));
  }
  return [](std::shared_ptr<VornData> data, std::string org, std::string repo, std::string path,
            rt::Begun<Items> items) -> boost::asio::awaitable<Listed> {
    VORN_CO_TRY(std::shared_ptr<const TreeList> listed, co_await rt::finish(std::move(items)));
    if (!data->ignore_rules_loaded(org, repo, path))
      co_await data->get_or_create_ignore_tracker(std::move(org), std::move(repo), std::move(path), listed);
    co_return listed;
  }(state_.data, std::string(org), std::string(repo), std::string(path), std::move(items));
}

// The plain awaiting form of readdir_begin.
boost::asio::awaitable<Result<DirListing, LlError>> Lookups::readdir(std::uint64_t dir) {
  rt::Begun<Result<DirListing, LlError>> begun = readdir_begin(dir);
  co_return co_await rt::finish(std::move(begun));
}

// The root and organisations are listed from the table and the data layer alone; any other
// directory goes through dir_sources and the tree's listing. The result is returned ready whenever
// no wait is needed.
rt::Begun<Result<DirListing, LlError>> Lookups::readdir_begin(std::uint64_t dir) {
  using Listing = Result<DirListing, LlError>;
  if (dir == kRootIno) return list_root();

  if (std::optional<std::string> org = state_.table.org_name_at(dir)) {
    auto selection = state_.data->mounted_repos(*org);
    // A filter that names the repositories lists exactly those, without asking the service.
    // Otherwise the service's repository list is read, and only its names are kept.
    if (selection && *selection)
      return Listing(list_org(dir, std::vector<std::string>((*selection)->begin(), (*selection)->end())));
    return [](Lookups& ll, std::uint64_t dir, std::string org) -> boost::asio::awaitable<Listing> {
      VORN_CO_TRY(auto repos, co_await ll.state_.data->ls_repos(std::move(org)));
      std::vector<std::string> names;
      for (auto& [name, bookmark] : repos) names.push_back(std::move(name));
      co_return ll.list_org(dir, std::move(names));
    }(*this, dir, std::move(*org));
  }

  // The tree, the local part and the names of one view.
  const ViewReadGuard view = state_.table.hold_view();
  // Read under the guard: a later difference means a move was shown after these sources were read.
  const std::uint64_t seen = state_.table.view_gen();
  Result<DirSources, LlError> sources = dir_sources(dir);
  if (!sources) return Listing(Err(std::move(sources).error()));
  // A directory without a tree part lists only its local children and has nothing to wait for.
  if (!sources->tree) return Listing(assemble_listing(dir, std::move(*sources)));
  const RepoContext& ctx = sources->ctx;
  if (state_.prefetcher) state_.prefetcher->start(ctx.org, ctx.repo, *sources->tree);
  using Listed = Result<std::shared_ptr<const TreeList>, LlError>;
  rt::Begun<Listed> items = dir_tree_begin(ctx.org, ctx.repo, ctx.path, *sources->tree);
  // A ready listing is assembled while the guard taken above is still held, so all three parts
  // belong to one view.
  if (Listed* ready = std::get_if<Listed>(&items)) {
    if (!*ready) return Listing(Err(std::move(*ready).error()));
    sources->items = std::move(**ready);
    return Listing(assemble_listing(dir, std::move(*sources)));
  }
  // What was read before the tree's listing came is used only if no move
  // was shown meanwhile; else it is read again.
  return [](Lookups& ll, std::uint64_t dir, std::uint64_t seen, DirSources sources,
            boost::asio::awaitable<Listed> rest) -> boost::asio::awaitable<Listing> {
    // The guard from readdir_begin is gone by the time this runs. A new one is taken only to
    // compare the generation and assemble.
    VORN_CO_TRY(sources.items, co_await std::move(rest));
    std::optional<DirListing> listing;
    {
      const ViewReadGuard view = ll.state_.table.hold_view();
      if (ll.state_.table.view_gen() == seen) listing.emplace(ll.assemble_listing(dir, std::move(sources)));
    }
    if (listing) co_return std::move(*listing);
    // A changed generation restarts from readdir_begin, so the context, the local part and the
    // tree's listing are all read again.
    rt::Begun<Listing> again = ll.readdir_begin(dir);
    co_return co_await rt::finish(std::move(again));
  }(*this, dir, seen, std::move(*sources), std::move(std::get<boost::asio::awaitable<Listed>>(items)));
}

// Whether the tree of `parent` lists `name`, found by a linear scan of the whole listing. A parent
// without a tree part answers false rather than an error; a missing entry is a fault.
asio::awaitable<Result<bool, LlError>> Lookups::child_in_tree(RepoContext dir, std::uint64_t parent, std::string name) {
  std::optional<InodeEntry> e = state_.table.entry(parent);
  if (!e) co_return Err(missing_entry_fault());
  VORN_CO_TRY(std::optional<sdk::CommitId> tree, e->backing.directory_tree());
  if (!tree) co_return false;
  VORN_CO_TRY(TreeList items, co_await state_.data->list_tree(std::move(dir.org), std::move(dir.repo), *tree));
  for (const TreeItem& item : items)
    if (item.name == name) co_return true;
  co_return false;
}

// Works as child_in_tree does, but returns the first item of that name, moved out of this call's
// copy of the listing. It returns none when the parent has no tree or no item matches.
asio::awaitable<Result<std::optional<TreeItem>, LlError>> Lookups::tree_item(RepoContext dir, std::uint64_t parent,
                                                                             std::string name) {
  std::optional<InodeEntry> e = state_.table.entry(parent);
  if (!e) co_return Err(missing_entry_fault());
  VORN_CO_TRY(std::optional<sdk::CommitId> tree, e->backing.directory_tree());
  if (!tree) co_return std::optional<TreeItem>{};
  VORN_CO_TRY(TreeList items, co_await state_.data->list_tree(std::move(dir.org), std::move(dir.repo), *tree));
  for (TreeItem& item : items)
    if (item.name == name) co_return std::optional<TreeItem>(std::move(item));
  co_return std::optional<TreeItem>{};
}

}  // namespace vorn::core
