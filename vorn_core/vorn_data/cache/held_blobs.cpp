/*
 * Keeps a lock-guarded table of weak handles to blobs, with count_ mirroring its size so that find
 * on an empty table returns without locking. find erases the one expired entry it hits, while
 * remember sweeps every expired entry before inserting.
 */
#include "vorn_core/vorn_data/cache/held_blobs.hpp"

#include <iterator>

namespace vorn::core {

std::shared_ptr<const BlobBytes> HeldBlobs::find(const ObjectKey& key) {
  if (count_.load(std::memory_order_relaxed) == 0) return nullptr;
  auto blobs = blobs_.lock();
  auto it = blobs->find(key);
  if (it == blobs->end()) return nullptr;
  std::shared_ptr<const BlobBytes> blob = it->second.lock();
  if (!blob) {
    blobs->erase(it);
    count_.store(blobs->size(), std::memory_order_relaxed);
  }
  return blob;
}

void HeldBlobs::remember(const ObjectKey& key, const std::shared_ptr<const BlobBytes>& blob) {
  auto blobs = blobs_.lock();
  for (auto it = blobs->begin(); it != blobs->end();) it = it->second.expired() ? blobs->erase(it) : std::next(it);
  blobs->insert_or_assign(key, blob);
  count_.store(blobs->size(), std::memory_order_relaxed);
}

}  // namespace vorn::core
