#include "vorn_core/vorn_ll/inode_ref.hpp"

#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

InodeRef& InodeRef::operator=(InodeRef&& other) noexcept {
  if (this != &other) {
    reset();
    ll_ = std::move(other.ll_);
    addr_ = other.addr_;
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

InodeRef InodeRef::from_weak(std::weak_ptr<VornLL> ll, std::uint64_t addr) {
  bool counted = false;
  if (std::shared_ptr<VornLL> strong = ll.lock()) {
    auto e = strong->table().entry_slot(addr);
    if (e.exists()) {
      e.value().refcount += 1;
      counted = true;
    }
  }
  return InodeRef(std::move(ll), addr, counted);
}

void InodeRef::reset() {
  const bool counted = std::exchange(counted_, false);
  std::weak_ptr<VornLL> ll = std::move(ll_);
  ll_.reset();
  // A pin that counted nothing releases nothing.
  if (!counted) return;
  if (std::shared_ptr<VornLL> strong = ll.lock()) strong->release_inode(addr_);
}

}  // namespace vorn::core
