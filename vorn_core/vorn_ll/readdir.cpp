// Directory listings: the organisations, an organisation's repositories, and
// a repository directory's tree entries followed by its local nodes.
#include <chrono>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "vorn_core/prefetch/prefetch.hpp"
#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

std::vector<DirEntry> VornLL::readdir_entries(const DirListing& listing) { return listing.entries; }

DirListing VornLL::open_listing(std::uint64_t dir) {
  DirListing listing;
  listing.dir = dir;
  listing.fh = table_.next_fh_.fetch_add(1);
  return listing;
}

Result<DirListing, LlError> VornLL::list_root() {
  DirListing listing = open_listing(kRootIno);
  for (const auto& [name, addr] : table_.orgs_.numbers) {
    std::optional<InodeEntry> e = table_.entry(addr);
    if (!e) return Err(internal_fault("org inode missing from itable — invariant violated"));
    listing.entries.push_back(DirEntry{name, InodeAttr::of(*e)});
  }
  return listing;
}

DirListing VornLL::list_org(std::uint64_t dir, std::vector<std::string> names) {
  DirListing listing = open_listing(dir);
  const SystemTime now = std::chrono::system_clock::now();
  for (std::string& name : names) {
    const std::uint64_t addr = table_.bind_addr(dir, name);
    listing.entries.push_back(DirEntry{
        std::move(name), InodeAttr{dir, now, now, addr, 0, config_.uid, config_.gid, kDirPerm, InodeType::Directory}});
  }
  return listing;
}

Result<VornLL::DirSources, LlError> VornLL::dir_sources(std::uint64_t dir) {
  DirSources s;
  VORN_TRY(s.ctx, repo_context_now(dir));
  s.mounted = repo_mtime(s.ctx.org, s.ctx.repo);
  std::optional<InodeEntry> e = table_.entry(dir);
  if (!e) return Err(internal_fault("itable lookup failed on active inode"));
  // Files, conflicts, local and bare directories have no tree part.
  if (auto t = e->backing.directory_tree()) s.tree = *t;
  if (const auto* eph = e->backing.get_if<InodeBacking::Ephemeral>())
    s.node = eph->node;
  else
    s.node = ephemeral_->lookup_path(s.ctx.org, s.ctx.repo, s.ctx.path);
  if (s.node) s.children = s.node->list();
  return s;
}

DirListing VornLL::assemble_listing(std::uint64_t dir, DirSources sources) {
  DirListing listing = open_listing(dir);
  std::vector<DirEntry>& out = listing.entries;
  const RepoContext& ctx = sources.ctx;
  const SystemTime mounted = sources.mounted;
  std::unordered_map<std::string_view, InodeType> local_kinds;
  for (const EphemeralEntry& c : sources.children) local_kinds.emplace(c.name, c.kind);

  if (const std::shared_ptr<const TreeList>& items = sources.items) {
    out.reserve(items->size());
    // Read before any name is bound: a removal after this point makes what
    // this listing records stale.
    const std::uint64_t gen = table_.unbind_gen_.now();
    std::shared_ptr<const ListedAddrs> known;
    if (std::optional<std::shared_ptr<const ListedAddrs>> k = table_.listed_addrs_.get(dir);
        k && (*k)->gen == gen && (*k)->listing.lock() == items)
      known = std::move(*k);
    // What this listing records, made only when it binds a name the record
    // it found lacks.
    std::shared_ptr<ListedAddrs> learned;
    for (std::size_t i = 0; i < items->size(); ++i) {
      const TreeItem& item = (*items)[i];
      if (!usable_tree_name(ctx.org, ctx.repo, ctx.path, item.name)) continue;
      // An ignored name whose local node is of another kind lists as that
      // node, as its lookup resolves it.
      if (auto local = local_kinds.find(item.name);
          local != local_kinds.end() && local->second != static_cast<InodeType>(item.kind)) {
        std::string child = ctx.path.empty() ? item.name : ctx.path + "/" + item.name;
        if (vorn_data_->is_ignored_now(ctx.org, ctx.repo, child, item.kind == TreeItemKind::Directory)) continue;
      }
      std::uint64_t addr = known ? known->addrs[i] : 0;
      if (addr == 0) {
        addr = table_.bind_addr(dir, item.name);
        if (!learned)
          learned = std::make_shared<ListedAddrs>(
              ListedAddrs{items, gen, known ? known->addrs : std::vector<std::uint64_t>(items->size(), 0)});
        learned->addrs[i] = addr;
      }
      out.push_back(DirEntry{item.name, InodeAttr{dir, mounted, mounted, addr, item.size, config_.uid, config_.gid,
                                                  perm_from_mode(item.mode), static_cast<InodeType>(item.kind)}});
    }
    if (learned) table_.listed_addrs_.insert(dir, std::move(learned));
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
      const std::uint64_t addr = table_.bind_addr(dir, child.name);
      out.push_back(DirEntry{std::move(child.name), InodeAttr{dir, mounted, mounted, addr, child.size, config_.uid,
                                                              config_.gid, child.mode, child.kind}});
    }
  }
  return listing;
}

boost::asio::awaitable<Result<std::shared_ptr<const TreeList>, LlError>> VornLL::dir_tree(std::string org,
                                                                                         std::string repo,
                                                                                         std::string path,
                                                                                         sdk::CommitId tree) {
  // The cached listing itself: its names are copied only where they are used.
  VORN_CO_TRY(std::shared_ptr<const TreeList> items, co_await vorn_data_->list_tree_shared(org, repo, tree));
  if (!vorn_data_->ignore_rules_loaded(org, repo, path))
    co_await vorn_data_->get_or_create_ignore_tracker(org, repo, path, items);
  co_return items;
}

std::optional<Result<std::shared_ptr<const TreeList>, LlError>> VornLL::dir_tree_now(std::string_view org,
                                                                                     std::string_view repo,
                                                                                     std::string_view path,
                                                                                     const sdk::CommitId& tree) {
  // Both checked before anything is counted.
  if (!vorn_data_->ignore_rules_loaded(org, repo, path)) return std::nullopt;
  auto items = vorn_data_->list_tree_now(org, repo, tree);
  if (!items) return std::nullopt;
  if (!*items) return Err(LlError(std::move(*items).error()));
  return std::move(**items);
}

boost::asio::awaitable<Result<DirListing, LlError>> VornLL::readdir(std::uint64_t dir) {
  if (dir == kRootIno) co_return list_root();

  if (std::optional<std::string> org = table_.org_name_at(dir)) {
    std::vector<std::string> names;
    auto selection = vorn_data_->mounted_repos(*org);
    if (selection && *selection) {
      names.assign((*selection)->begin(), (*selection)->end());
    } else {
      VORN_CO_TRY(auto repos, co_await vorn_data_->ls_repos(*org));
      for (auto& [name, bookmark] : repos) names.push_back(std::move(name));
    }
    co_return list_org(dir, std::move(names));
  }

  // What was read before the tree's listing came is used only if no move
  // was shown meanwhile; else it is read again.
  for (;;) {
    std::uint64_t seen = 0;
    Result<DirSources, LlError> read = [&] {
      std::shared_lock<std::shared_mutex> view = table_.hold_view();
      seen = table_.view_gen();
      return dir_sources(dir);
    }();
    VORN_CO_TRY(DirSources sources, std::move(read));
    if (sources.tree) {
      const RepoContext& ctx = sources.ctx;
      if (prefetcher_) prefetcher_->start(ctx.org, ctx.repo, *sources.tree);
      VORN_CO_TRY(sources.items, co_await dir_tree(ctx.org, ctx.repo, ctx.path, *sources.tree));
    }
    std::optional<DirListing> listing;
    {
      std::shared_lock<std::shared_mutex> view = table_.hold_view();
      if (table_.view_gen() == seen) listing.emplace(assemble_listing(dir, std::move(sources)));
    }
    if (listing) co_return std::move(*listing);
  }
}

std::optional<Result<DirListing, LlError>> VornLL::readdir_now(std::uint64_t dir) {
  if (dir == kRootIno) return list_root();

  if (std::optional<std::string> org = table_.org_name_at(dir)) {
    auto selection = vorn_data_->mounted_repos(*org);
    if (!selection || !*selection) return std::nullopt;  // the service's list
    return list_org(dir, std::vector<std::string>((*selection)->begin(), (*selection)->end()));
  }

  // The tree, the local part and the names of one view.
  std::shared_lock<std::shared_mutex> view = table_.hold_view();
  Result<DirSources, LlError> sources = dir_sources(dir);
  if (!sources) return Err(std::move(sources).error());
  if (sources->tree) {
    const RepoContext& ctx = sources->ctx;
    auto items = dir_tree_now(ctx.org, ctx.repo, ctx.path, *sources->tree);
    if (!items) return std::nullopt;  // nothing started yet
    if (prefetcher_) prefetcher_->start(ctx.org, ctx.repo, *sources->tree);
    if (!*items) return Err(std::move(*items).error());
    sources->items = std::move(**items);
  }
  return assemble_listing(dir, std::move(*sources));
}

}  // namespace vorn::core
