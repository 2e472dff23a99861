#include "vorn_core/vorn_fs/fs_cache_notifier.hpp"

#include <optional>
#include <utility>

namespace vorn::core {

void FsCacheNotifier::invalidate(InvalidationTarget target) {
  if (const auto* inode = target.get_if<InvalidationTarget::Inode>()) release(inode->addr);
}

void FsCacheNotifier::forget_inode(std::uint64_t addr) { release(addr); }

void FsCacheNotifier::remote_repo_changed(std::string, std::string, std::vector<FileChange>) {}

void FsCacheNotifier::release(std::uint64_t addr) {
  // `remove` hands the pin out of the shard; it is released here, unlocked.
  std::optional<InodeRef> removed = pins_->remove(addr);
}

}  // namespace vorn::core
