// `HeldBlobs`: blobs fetched through a "blobs" cache that did not keep them
// (heavier than its whole memory capacity, or gone again at once), known by
// weak handle for as long as a reader still holds their bytes. A whole-file
// read asks for a file one piece at a time; its first piece holds the blob,
// so the later pieces are served from these bytes instead of fetching the
// blob again, and so is any other reader meanwhile. Nothing is kept alive
// here and no cache entry is evicted for them.
//
// Thread-safe; a lookup of an empty table takes no lock.
//
// Example:
//   held.remember(key, whole);              // the cache did not keep `whole`
//   if (auto blob = held.find(key)) ...     // while a reader still holds it
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <unordered_map>

#include "platform/concurrent/guarded.hpp"
#include "vorn_core/vorn_data/cache/blob_bytes.hpp"
#include "vorn_core/vorn_data/cache/caches.hpp"

namespace vorn::core {

class HeldBlobs {
 public:
  // The blob under `key` while someone holds it, else null.
  [[nodiscard]] std::shared_ptr<const BlobBytes> find(const ObjectKey& key);
  // Records `blob` under `key` (replacing what was there), and forgets
  // every blob no one holds any more.
  // REQUIRES: blob is not null.
  void remember(const ObjectKey& key, const std::shared_ptr<const BlobBytes>& blob);
  // Entries recorded and not yet forgotten (some may no longer be held).
  std::size_t size() const { return count_.load(std::memory_order_relaxed); }

 private:
  using Table = std::unordered_map<ObjectKey, std::weak_ptr<const BlobBytes>, ObjectKeyHash>;
  platform::concurrent::Guarded<Table> blobs_;
  // The table's size, written under its lock and read without it.
  std::atomic<std::size_t> count_{0};
};

}  // namespace vorn::core
