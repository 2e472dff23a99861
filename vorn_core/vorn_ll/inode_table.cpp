// The inode table's entries, organisations, name bindings and small reads,
// the walk and listing memos, and the attributes kept past eviction.
#include "vorn_core/vorn_ll/inode_table.hpp"

namespace vorn::core {

namespace {

using KeptRepo = std::optional<std::pair<std::string, std::string>>;

}  // namespace

std::size_t InodeTable::NameKeyHash::operator()(const NameKey& key) const {
  return keyed_hash(key.second, key.first);
}

// ------------------------------------------------------------------ entries

bool InodeTable::insert_new(InodeEntry e) {
  auto slot = itable_.entry(e.addr);
  if (slot.exists()) return false;
  slot.emplace(std::move(e));
  return true;
}

void InodeTable::add_org(const std::string& name, std::uint64_t addr) {
  auto old = orgs_.numbers.find(name);
  if (old != orgs_.numbers.end()) {
    orgs_.names.erase(old->second);
    orgs_.numbers.erase(old);
  }
  orgs_.numbers.emplace(name, addr);
  orgs_.names.emplace(addr, name);
}

// ------------------------------------------------------------------ bindings

std::uint64_t InodeTable::bind_addr(std::uint64_t parent, std::string name) {
  NameKey key(parent, std::move(name));
  // Bound pairs (nearly every call once a tree has been seen) need only the
  // shared lock; a binding is never changed in place, only removed.
  if (std::optional<std::uint64_t> bound = name_index_.get(key)) return *bound;
  auto e = name_index_.entry(std::move(key));
  // The number is drawn under the bucket lock, so a bound pair never draws one.
  if (!e.exists()) e.emplace(next_addr_.fetch_add(1));
  return e.value();
}

std::optional<std::uint64_t> InodeTable::unbind(const NameKey& key) {
  std::optional<std::uint64_t> removed = name_index_.remove(key);
  // After the removal: a listing that read the old count may still have
  // seen the binding, as it could have without any memory of it.
  if (removed) {
    unbind_gen_.advance();
    listed_addrs_.remove(*removed);  // a number bound to no name is listed no more
  }
  return removed;
}

std::optional<std::uint64_t> InodeTable::rekey_child(std::uint64_t old_parent, std::string old_name,
                                                     std::uint64_t new_parent, std::string new_name) {
  std::optional<std::uint64_t> moved = unbind(NameKey(old_parent, std::move(old_name)));
  if (!moved) return std::nullopt;
  bool rebound = false;
  {
    auto e = name_index_.entry(NameKey(new_parent, std::move(new_name)));
    if (!e.exists()) {
      e.emplace(*moved);
      rebound = true;
    }
  }
  if (!rebound) kept_attrs_.remove(*moved);
  return moved;
}

std::optional<std::uint64_t> InodeTable::bound_addr(std::uint64_t parent, std::string name) const {
  return name_index_.get(NameKey(parent, std::move(name)));
}

void InodeTable::move_entry(std::uint64_t addr, std::uint64_t parent, std::string name) {
  {
    auto e = itable_.entry(addr);
    if (e.exists()) {
      e.value().parent = parent;
      std::swap(e.value().name, name);
    }
  }
  topology_changed();
  // `name` now holds the entry's old name; it goes after the bucket lock.
}

// ------------------------------------------------------------------ reads

std::optional<InodeEntry> InodeTable::entry(std::uint64_t addr) const { return itable_.get(addr); }

std::unordered_map<std::uint64_t, std::uint64_t> InodeTable::parents_by_addr() const {
  std::unordered_map<std::uint64_t, std::uint64_t> parents;
  itable_.for_each([&](const std::uint64_t& addr, const InodeEntry& e) {
    if (e.parent) parents.emplace(addr, *e.parent);
  });
  return parents;
}

bool InodeTable::is_org(std::uint64_t addr) const { return orgs_.names.contains(addr); }

bool InodeTable::is_permanent(std::uint64_t addr) const { return addr == kRootIno || is_org(addr); }

std::optional<std::uint64_t> InodeTable::org_number(std::string_view name) const {
  auto it = orgs_.numbers.find(std::string(name));
  if (it == orgs_.numbers.end()) return std::nullopt;
  return it->second;
}

bool InodeTable::is_repo_interior(std::uint64_t addr) const {
  if (is_permanent(addr)) return false;
  auto e = entry(addr);
  if (!e || !e->parent) return true;
  return !is_org(*e->parent);
}

EphemeralNodeRef InodeTable::ephemeral_dir_node(std::uint64_t addr) const {
  auto e = entry(addr);
  if (!e || e->itype != InodeType::Directory) return nullptr;
  const auto* eph = e->backing.get_if<InodeBacking::Ephemeral>();
  return eph ? eph->node : nullptr;
}

std::optional<std::string> InodeTable::org_name_of(std::uint64_t addr) const {
  if (is_org(addr)) return org_name_at(addr);
  std::optional<std::string> org;
  const auto step = [&](ParentLink& link) {
    if (link.org) org = std::move(link.org);
    return !org;
  };
  walk_up(addr, false, step);
  return org;
}

std::optional<std::string> InodeTable::repo_name_of(std::uint64_t addr) const {
  std::optional<std::string> repo;
  const auto step = [&](ParentLink& link) {
    if (link.org) repo = std::move(link.name);
    return !repo && link.parent != kRootIno;
  };
  walk_up(addr, true, step);
  return repo;
}

std::optional<std::string> InodeTable::org_name_at(std::uint64_t addr) const {
  auto it = orgs_.names.find(addr);
  if (it == orgs_.names.end()) return std::nullopt;
  return it->second;
}

// ------------------------------------------------------------------ walk memo

std::optional<InodeTable::WalkMemo> InodeTable::recall_walk(std::uint64_t addr, std::uint64_t gen) const {
  std::optional<WalkMemo> known;
  const auto take = [&](const WalkMemo& m) {
    if (m.addr == addr) known = m;
    return known.has_value();
  };
  walk_memo_.recall(addr, gen, take);
  return known;
}

void InodeTable::remember_walk(std::uint64_t addr, std::uint64_t gen, std::uint64_t depth, const RepoContext& ctx) {
  const auto fill = [&](WalkMemo& m) {
    m.addr = addr;
    m.depth = depth;
    m.ctx = ctx;
  };
  walk_memo_.remember(addr, gen, fill);
}

// ------------------------------------------------------------------ numbers listings bound

std::shared_ptr<const InodeTable::ListedAddrs> InodeTable::listed_addrs(std::uint64_t dir,
                                                                        const std::shared_ptr<const TreeList>& listing,
                                                                        std::uint64_t gen) const {
  std::optional<std::shared_ptr<const ListedAddrs>> k = listed_addrs_.get(dir);
  if (!k || (*k)->gen != gen || (*k)->listing.lock() != listing) return nullptr;
  return std::move(*k);
}

// ------------------------------------------------------------------ attributes kept past eviction

// Changes what is kept for `ino` past eviction; an empty record is dropped.
// Without the repository (the walk up failed) nothing is kept.
void InodeTable::keep_mtime(std::uint64_t ino, const KeptRepo& repo, SystemTime when) {
  if (!repo) return;
  auto k = kept_attrs_.entry(ino);
  if (!k.exists()) k.emplace(KeptAttrs{*repo, std::nullopt, std::nullopt});
  k.value().mtime = when;
}

void InodeTable::keep_perm(std::uint64_t ino, const KeptRepo& repo, std::optional<std::uint16_t> perm) {
  auto k = kept_attrs_.entry(ino);
  if (!k.exists()) {
    if (perm && repo) k.emplace(KeptAttrs{*repo, std::nullopt, perm});
    return;
  }
  k.value().perm = perm;
  if (!k.value().mtime && !k.value().perm) k.remove();
}

void InodeTable::supersede_kept_mtime(std::uint64_t ino, SystemTime now) {
  // A kept time set earlier must not outlive this later change.
  auto kept = kept_attrs_.entry(ino);
  if (kept.exists() && kept.value().mtime) kept.value().mtime = now;
}

void InodeTable::forget_kept_attrs_of(const std::pair<std::string, std::string>& repo) {
  kept_attrs_.retain([&repo](std::uint64_t, const KeptAttrs& k) { return k.repo != repo; });
}

void InodeTable::apply_kept_attrs(InodeEntry& e) const {
  std::optional<KeptAttrs> kept = kept_attrs_.get(e.addr);
  if (!kept) return;
  if (kept->mtime) e.mtime = *kept->mtime;
  if (kept->perm) e.perm = *kept->perm;
}

}  // namespace vorn::core
