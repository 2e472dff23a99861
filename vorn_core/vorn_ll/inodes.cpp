// Pins and eviction of the inode layer's entries, and the forgetting of a
// name: what reaches the caches and the store beyond the table itself. The
// pin handle's own members (`InodeRef`) are here, beside the count.
#include "vorn_core/vorn_ll/inodes.hpp"

#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "vorn_core/vorn_ll/log_target.hpp"

namespace vorn::core {

namespace trace = platform::trace;

namespace {
constexpr std::string_view kUnderflow = "inode refcount underflow — invariant violated, skipping decrement";

void log_underflow(std::uint64_t addr) {
  trace::event(trace::Level::Error, kLlTarget, kUnderflow, {trace::field("addr", addr)});
}
}  // namespace

bool Inodes::count_pin(InodeTable::Entries::EntryGuard& slot, IfDetached if_detached, InodeAttr* attr) {
  if (!slot.exists()) return false;
  InodeEntry& entry = slot.value();
  if (entry.detached && if_detached == IfDetached::kRefuse) return false;
  entry.refcount += 1;
  if (attr != nullptr) *attr = InodeAttr::of(entry);
  return true;
}

InodeRef Inodes::handle(std::uint64_t addr, bool counted) {
  std::weak_ptr<Inodes> self = state_.life.watch(*this);
  if (!counted) return InodeRef(std::move(self), addr);
  return InodeRef(std::move(self), addr, std::adopt_lock);
}

InodeRef Inodes::pin(std::uint64_t addr, IfDetached if_detached, InodeAttr* attr) {
  bool counted = false;
  {
    auto e = state_.table.entry_slot(addr);
    counted = count_pin(e, if_detached, attr);
  }
  return handle(addr, counted);
}

InodeEntry Inodes::new_entry(std::optional<std::uint64_t> parent, std::uint64_t addr, std::string name, InodeType itype,
                             std::uint16_t perm, InodeBacking backing) const {
  InodeEntry e;
  e.parent = parent;
  e.crtime = e.mtime = std::chrono::system_clock::now();
  e.addr = addr;
  e.uid = state_.config.uid;
  e.gid = state_.config.gid;
  e.perm = perm;
  e.itype = itype;
  e.name = std::move(name);
  e.backing = std::move(backing);
  return e;
}

Result<InodeAttr, LlError> Inodes::settle_new(std::uint64_t parent, std::uint64_t addr) {
  std::optional<InodeEntry> now = state_.table.entry(addr);
  if (!now) return Err(missing_entry_fault());
  touch_inode(parent);
  return InodeAttr::of(*now);
}

std::pair<InodeRef, bool> Inodes::pin_or_insert(InodeEntry entry, InodeAttr* attr) {
  const std::uint64_t addr = entry.addr;
  bool inserted = false;
  bool counted = false;
  {
    auto e = state_.table.entry_slot(addr);
    if (!e.exists()) {
      entry.refcount = 0;
      e.emplace(std::move(entry));
      inserted = true;
    }
    counted = count_pin(e, IfDetached::kPin, attr);
  }
  // `entry`, if not inserted, is dropped outside the bucket lock.
  return {handle(addr, counted), inserted};
}

void Inodes::release_inode(std::uint64_t addr) {
  if (state_.table.is_permanent(addr)) {
    bool underflow = false;
    {
      auto e = state_.table.entry_slot(addr);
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
    auto e = state_.table.entry_slot(addr);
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
  state_.table.topology_changed();
  trace::event(trace::Level::Debug, kLlTarget, "evicting inode (refcount → 0)", {trace::field("addr", addr)});
  drop_removed(std::move(*evicted));
}

void Inodes::drop_removed(InodeEntry entry) {
  const std::uint64_t addr = entry.addr;
  state_.local_contents.remove(addr);
  if (state_.conflicts) state_.conflicts->remove(addr);
  // A dirty buffer holds a pin of its own, so it should never get here; if
  // one does, its unflushed bytes are kept for the next flush.
  if (!state_.wal->remove_clean(addr))
    trace::event(trace::Level::Error, kLlTarget, "evicted inode has a dirty write buffer; keeping it until flushed",
                 {trace::field("addr", addr)});
  // `entry` (its name and backing) goes here, with no lock held.
}

void Inodes::forget_child(std::uint64_t parent, std::string name) {
  std::optional<std::uint64_t> addr = state_.table.unbind(InodeTable::NameKey(parent, std::move(name)));
  if (!addr) return;
  state_.table.forget_kept_attrs(*addr);
  // No lock of the table held: the owner may drop its pin here, which may
  // evict the entry.
  if (state_.notifier) state_.notifier->forget_inode(*addr);
  std::optional<InodeEntry> removed;
  {
    auto e = state_.table.entry_slot(*addr);
    if (e.exists()) {
      if (e.value().refcount == 0)
        removed = e.remove();
      else
        e.value().detached = true;
    }
  }
  if (!removed) return;
  state_.table.topology_changed();
  drop_removed(std::move(*removed));
}

Result<InodeRef, LlError> Inodes::org_inode(std::string_view name) {
  std::optional<std::uint64_t> addr = state_.table.org_number(name);
  if (!addr) return Err(LlError(state_.data->missing_org(std::string(name))));
  return acquire_inode(*addr);
}

void Inodes::touch_inode(std::uint64_t ino) {
  const SystemTime now = std::chrono::system_clock::now();
  {
    auto e = state_.table.entry_slot(ino);
    if (e.exists()) e.value().mtime = now;
  }
  state_.table.supersede_kept_mtime(ino, now);
}

// ------------------------------------------------------------------ the pin handle

InodeRef& InodeRef::operator=(InodeRef&& other) noexcept {
  if (this != &other) {
    reset();
    inodes_ = std::move(other.inodes_);
    addr_ = other.addr_;
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

InodeRef InodeRef::from_weak(std::weak_ptr<Inodes> inodes, std::uint64_t addr) {
  if (std::shared_ptr<Inodes> strong = inodes.lock()) return strong->acquire_inode(addr);
  return InodeRef(std::move(inodes), addr);
}

void InodeRef::reset() {
  const bool counted = std::exchange(counted_, false);
  std::weak_ptr<Inodes> inodes = std::move(inodes_);
  inodes_.reset();
  // A pin that counted nothing releases nothing.
  if (!counted) return;
  if (std::shared_ptr<Inodes> strong = inodes.lock()) strong->release_inode(addr_);
}

}  // namespace vorn::core
