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

boost::asio::awaitable<Result<DirListing, LlError>> VornLL::readdir(std::uint64_t dir) {
  DirListing listing;
  listing.dir = dir;
  listing.fh = next_fh_.fetch_add(1);
  std::vector<DirEntry>& out = listing.entries;

  if (dir == kRootIno) {
    std::vector<std::pair<std::string, std::uint64_t>> orgs;
    {
      std::shared_lock lock(orgs_mu_);
      orgs.assign(orgs_.numbers.begin(), orgs_.numbers.end());
    }
    for (auto& [name, addr] : orgs) {
      std::optional<InodeEntry> e = entry(addr);
      if (!e) co_return Err(internal_fault("org inode missing from itable — invariant violated"));
      out.push_back(DirEntry{std::move(name), InodeAttr::of(*e)});
    }
    co_return listing;
  }

  std::optional<std::string> org;
  {
    std::shared_lock lock(orgs_mu_);
    auto it = orgs_.names.find(dir);
    if (it != orgs_.names.end()) org = it->second;
  }

  if (org) {
    const SystemTime now = std::chrono::system_clock::now();
    std::vector<std::string> names;
    auto selection = vorn_data_->mounted_repos(*org);
    if (selection && *selection) {
      names.assign((*selection)->begin(), (*selection)->end());
    } else {
      VORN_CO_TRY(auto repos, co_await vorn_data_->ls_repos(*org));
      for (auto& [name, bookmark] : repos) names.push_back(std::move(name));
    }
    for (std::string& name : names) {
      const std::uint64_t addr = bind_addr(dir, name);
      out.push_back(DirEntry{std::move(name),
                             InodeAttr{dir, now, now, addr, 0, config_.uid, config_.gid, kDirPerm, InodeType::Directory}});
    }
    co_return listing;
  }

  VORN_CO_TRY(RepoContext ctx, co_await walk_to_repo_root(dir));
  const SystemTime mounted = repo_mtime(ctx.org, ctx.repo);
  std::optional<InodeEntry> e = entry(dir);
  if (!e) co_return Err(internal_fault("itable lookup failed on active inode"));
  const InodeBacking backing = std::move(e->backing);

  // Files, conflicts, local and bare directories have no tree part.
  std::optional<sdk::CommitId> tree;
  {
    auto t = backing.directory_tree();
    if (t) tree = *t;
  }
  EphemeralNodeRef node;
  if (const auto* eph = backing.get_if<InodeBacking::Ephemeral>())
    node = eph->node;
  else
    node = ephemeral_->lookup_path(ctx.org, ctx.repo, ctx.path);
  std::vector<EphemeralEntry> children;
  if (node) children = node->list();
  std::unordered_map<std::string_view, InodeType> local_kinds;
  for (const EphemeralEntry& c : children) local_kinds.emplace(c.name, c.kind);

  if (tree) {
    if (prefetcher_) prefetcher_->start(ctx.org, ctx.repo, *tree);
    // The cached listing itself: names are copied once, into the entries.
    VORN_CO_TRY(std::shared_ptr<const TreeList> items, co_await vorn_data_->list_tree_shared(ctx.org, ctx.repo, *tree));
    if (!vorn_data_->ignore_rules_loaded(ctx.org, ctx.repo, ctx.path))
      co_await vorn_data_->get_or_create_ignore_tracker(ctx.org, ctx.repo, ctx.path, items);
    out.reserve(items->size());
    // Read before any name is bound: a removal after this point makes what
    // this listing records stale.
    const std::uint64_t gen = unbind_gen_.now();
    std::shared_ptr<const ListedAddrs> known;
    if (std::optional<std::shared_ptr<const ListedAddrs>> k = listed_addrs_.get(dir);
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
        if (co_await vorn_data_->is_ignored(ctx.org, ctx.repo, std::move(child), item.kind == TreeItemKind::Directory))
          continue;
      }
      std::uint64_t addr = known ? known->addrs[i] : 0;
      if (addr == 0) {
        addr = bind_addr(dir, item.name);
        if (!learned)
          learned = std::make_shared<ListedAddrs>(
              ListedAddrs{items, gen, known ? known->addrs : std::vector<std::uint64_t>(items->size(), 0)});
        learned->addrs[i] = addr;
      }
      out.push_back(DirEntry{item.name, InodeAttr{dir, mounted, mounted, addr, item.size, config_.uid, config_.gid,
                                                  perm_from_mode(item.mode), static_cast<InodeType>(item.kind)}});
    }
    if (learned) listed_addrs_.insert(dir, std::move(learned));
  }

  if (node) {
    // Views of the tree part's names; reserved first, so `out` is not
    // reallocated while they live.
    out.reserve(out.size() + children.size());
    std::unordered_set<std::string_view> listed;
    listed.reserve(out.size());
    for (const DirEntry& e : out) listed.insert(e.name);
    for (EphemeralEntry& child : children) {
      if (listed.contains(child.name)) continue;  // the tree entry of that name wins
      const std::uint64_t addr = bind_addr(dir, child.name);
      out.push_back(DirEntry{std::move(child.name), InodeAttr{dir, mounted, mounted, addr, child.size, config_.uid,
                                                              config_.gid, child.mode, child.kind}});
    }
  }
  co_return listing;
}

}  // namespace vorn::core
