/*
 * Pins and releases inode table entries through a weak handle on Inodes. Only counted_ carries the
 * count, and moving or resetting a handle clears it, so each counted pin is released at most once.
 */
#include "vorn_core/vorn_ll/inode_ref.hpp"

#include "vorn_core/vorn_ll/inodes.hpp"

namespace vorn::core {

InodeRef& InodeRef::operator=(InodeRef&& other) noexcept {
  // Without this check, a self-move would reset the handle and drop its own pin.
  if (this != &other) {
    reset();
    inodes_ = std::move(other.inodes_);
    addr_ = other.addr_;
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

InodeRef InodeRef::from_weak(std::weak_ptr<Inodes> inodes, std::uint64_t addr) {
  // acquire_inode decides whether the pin counts. If the layer is gone, the handle is returned
  // uncounted.
  if (std::shared_ptr<Inodes> strong = inodes.lock()) return strong->acquire_inode(addr);
  return InodeRef(std::move(inodes), addr);
}

void InodeRef::reset() {
  // counted_ and inodes_ are cleared before release_inode runs, so the handle is already empty if
  // that release evicts the entry or reenters.
  const bool counted = std::exchange(counted_, false);
  std::weak_ptr<Inodes> inodes = std::move(inodes_);
  inodes_.reset();
  // A pin that counted nothing releases nothing.
  if (!counted) return;
  if (std::shared_ptr<Inodes> strong = inodes.lock()) strong->release_inode(addr_);
}

}  // namespace vorn::core
