#include "vorn_core/vorn_fs/fs_cache_notifier.hpp"

#include <optional>
#include <utility>

#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

void FsCacheNotifier::attach(std::weak_ptr<const VornLL> ll) {
  *ll_.lock() = std::move(ll);
}

void FsCacheNotifier::invalidate(InvalidationTarget target) {
  const auto* inode = target.get_if<InvalidationTarget::Inode>();
  if (inode == nullptr || !pins_->contains(inode->addr)) return;
  std::shared_ptr<const VornLL> ll = ll_.lock()->lock();
  if (ll && ll->vouches_for(inode->addr)) return;  // still vouched for: only its cached state changed
  release(inode->addr);
}

void FsCacheNotifier::forget_inode(std::uint64_t addr) { release(addr); }

void FsCacheNotifier::remote_repo_changed(std::string, std::string, std::vector<FileChange>) {}

void FsCacheNotifier::release(std::uint64_t addr) {
  // `remove` hands the pin out of the shard; it is released here, unlocked.
  std::optional<InodeRef> removed = pins_->remove(addr);
}

}  // namespace vorn::core
