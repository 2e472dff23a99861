#include "vorn_core/vorn_data/cache/held_blobs.hpp"

#include <iterator>

namespace vorn::core {

std::shared_ptr<const BlobBytes> HeldBlobs::find(const ObjectKey& key) {
  if (count_.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard lock(mu_);
  auto it = blobs_.find(key);
  if (it == blobs_.end()) return nullptr;
  std::shared_ptr<const BlobBytes> blob = it->second.lock();
  if (!blob) {
    blobs_.erase(it);
    count_.store(blobs_.size(), std::memory_order_relaxed);
  }
  return blob;
}

void HeldBlobs::remember(const ObjectKey& key, const std::shared_ptr<const BlobBytes>& blob) {
  std::lock_guard lock(mu_);
  for (auto it = blobs_.begin(); it != blobs_.end();) it = it->second.expired() ? blobs_.erase(it) : std::next(it);
  blobs_.insert_or_assign(key, blob);
  count_.store(blobs_.size(), std::memory_order_relaxed);
}

}  // namespace vorn::core
