// Pins, eviction, name bindings and the small reads over the inode table.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"

namespace vorn::core {

namespace trace = platform::trace;

namespace {
constexpr std::string_view kUnderflow = "inode refcount underflow — invariant violated, skipping decrement";

void log_underflow(std::uint64_t addr) {
  trace::event(trace::Level::Error, kLlTarget, kUnderflow, {trace::field("addr", addr)});
}

// A pin handed to the write-buffer store.
class InodeWalPin final : public WalPin {
 public:
  explicit InodeWalPin(InodeRef pin) : pin_(std::move(pin)) {}

 private:
  InodeRef pin_;
};
}  // namespace

std::size_t InodeTable::NameKeyHash::operator()(const NameKey& key) const {
  return keyed_hash(key.second, key.first);
}

// ------------------------------------------------------------------ pins

InodeRef VornLL::acquire_inode(std::uint64_t addr) { return InodeRef::from_weak(weak_from_this(), addr); }

InodeEntry VornLL::new_entry(std::optional<std::uint64_t> parent, std::uint64_t addr, std::string name,
                             InodeType itype, std::uint16_t perm, InodeBacking backing) const {
  InodeEntry e;
  e.parent = parent;
  e.crtime = e.mtime = std::chrono::system_clock::now();
  e.addr = addr;
  e.uid = config_.uid;
  e.gid = config_.gid;
  e.perm = perm;
  e.itype = itype;
  e.name = std::move(name);
  e.backing = std::move(backing);
  return e;
}

Result<InodeAttr, LlError> VornLL::settle_new(std::uint64_t parent, std::uint64_t addr) {
  std::optional<InodeEntry> now = table_.entry(addr);
  if (!now) return Err(missing_entry_fault());
  touch_inode(parent);
  return InodeAttr::of(*now);
}

std::pair<InodeRef, bool> VornLL::pin_or_insert(InodeEntry entry, InodeAttr* attr) {
  const std::uint64_t addr = entry.addr;
  bool inserted = false;
  {
    auto e = table_.itable_.entry(addr);
    if (!e.exists()) {
      entry.refcount = 0;
      e.emplace(std::move(entry));
      inserted = true;
    }
    e.value().refcount += 1;
    if (attr != nullptr) *attr = InodeAttr::of(e.value());
  }
  // `entry`, if not inserted, is dropped outside the bucket lock.
  return {InodeRef(weak_from_this(), addr, true), inserted};
}

void VornLL::release_inode(std::uint64_t addr) {
  if (table_.is_permanent(addr)) {
    bool underflow = false;
    {
      auto e = table_.itable_.entry(addr);
      if (e.exists()) {
        if (e.value().refcount > 0)
          e.value().refcount -= 1;
        else
          underflow = true;
      }
    }
    if (underflow) log_underflow(addr);
    return;
  }

  std::optional<InodeEntry> evicted;
  bool underflow = false;
  {
    auto e = table_.itable_.entry(addr);
    if (!e.exists()) return;
    InodeEntry& entry = e.value();
    if (entry.refcount == 0) {
      underflow = true;
    } else if (--entry.refcount == 0) {
      evicted = e.remove();
    }
  }
  if (underflow) {
    log_underflow(addr);
    return;
  }
  if (!evicted) return;
  table_.topology_changed();
  trace::event(trace::Level::Debug, kLlTarget, "evicting inode (refcount → 0)", {trace::field("addr", addr)});
  drop_removed(std::move(*evicted));
}

void VornLL::drop_removed(InodeEntry entry) {
  const std::uint64_t addr = entry.addr;
  local_contents_.remove(addr);
  if (conflicts_) conflicts_->remove(addr);
  // A dirty buffer holds a pin of its own, so it should never get here; if
  // one does, its unflushed bytes are kept for the next flush.
  if (!file_wal_->remove_clean(addr))
    trace::event(trace::Level::Error, kLlTarget, "evicted inode has a dirty write buffer; keeping it until flushed",
                 {trace::field("addr", addr)});
  // `entry` (its name and backing) goes here, with no lock held.
}

std::unique_ptr<WalPin> VornLL::pin(std::uint64_t ino) {
  InodeRef ref = acquire_inode(ino);
  if (!ref.counted()) return nullptr;
  return std::make_unique<InodeWalPin>(std::move(ref));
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

void VornLL::forget_child(std::uint64_t parent, std::string name) {
  std::optional<std::uint64_t> addr = table_.unbind(NameKey(parent, std::move(name)));
  if (!addr) return;
  table_.kept_attrs_.remove(*addr);
  // No lock of the table held: the owner may drop its pin here, which may
  // evict the entry.
  if (notifier_) notifier_->forget_inode(*addr);
  std::optional<InodeEntry> removed;
  {
    auto e = table_.itable_.entry(*addr);
    if (e.exists()) {
      if (e.value().refcount == 0)
        removed = e.remove();
      else
        e.value().detached = true;
    }
  }
  if (!removed) return;
  table_.topology_changed();
  drop_removed(std::move(*removed));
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

Result<InodeRef, LlError> VornLL::org_inode(std::string_view name) {
  std::optional<std::uint64_t> addr = table_.org_number(name);
  if (!addr) return Err(LlError(vorn_data_->missing_org(std::string(name))));
  return InodeRef::from_weak(weak_from_this(), *addr);
}

}  // namespace vorn::core
