#include "vorn_core/vorn_ll/inode_ref.hpp"

#include "vorn_core/vorn_ll/inodes.hpp"
#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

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
  bool counted = false;
  if (std::shared_ptr<Inodes> strong = inodes.lock()) {
    auto e = strong->state_.table.entry_slot(addr);
    if (e.exists()) {
      e.value().refcount += 1;
      counted = true;
    }
  }
  return InodeRef(std::move(inodes), addr, counted);
}

InodeRef InodeRef::from_weak(const std::weak_ptr<VornLL>& ll, std::uint64_t addr) {
  // The layer's `Inodes`, under the layer's own count.
  std::weak_ptr<Inodes> inodes;
  if (std::shared_ptr<VornLL> strong = ll.lock()) inodes = std::shared_ptr<Inodes>(strong, &strong->inodes());
  return from_weak(std::move(inodes), addr);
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
