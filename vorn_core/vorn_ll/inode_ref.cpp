#include "vorn_core/vorn_ll/inode_ref.hpp"

#include "vorn_core/vorn_ll/inodes.hpp"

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

void InodeRef::reset() {
  const bool counted = std::exchange(counted_, false);
  std::weak_ptr<Inodes> inodes = std::move(inodes_);
  inodes_.reset();
  // A pin that counted nothing releases nothing.
  if (!counted) return;
  if (std::shared_ptr<Inodes> strong = inodes.lock()) strong->release_inode(addr_);
}

}  // namespace vorn::core
