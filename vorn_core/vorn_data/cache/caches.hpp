// The data layer's three caches on the cache platform, and the bundle that
// ties "trees" and "blobs" to the process-wide `CacheRegistry`.
//
//   "trees"     20-byte tree ID -> shared list of TreeItem   weight tree_weigher
//   "blobs"     20-byte blob ID -> shared BlobBytes          weight blob_weigher
//   "conflicts" inode number    -> shared rendered bytes     weight blob_weigher
//
// Every cache: 8 memory shards, LRU with a 0.9 protected share; with a disk
// directory, a disk tier of the given size that receives memory evictions.
// Disk tiers are private to one cache instance and checksummed, and go with
// the cache (inode-number keys mean nothing outside one instance).
//
// The builders are coroutines that complete on the caller's executor (the
// directory work runs on the blocking pool). `CacheBundle` is not
// thread-safe itself; the caches it holds are.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/cache/cache.hpp"
#include "platform/cache/codec.hpp"
#include "vorn_core/config/config.hpp"
#include "vorn_core/vorn_data/backend.hpp"
#include "vorn_core/vorn_data/cache/blob_bytes.hpp"
#include "vorn_core/vorn_data/cache/cache_registry.hpp"
#include "vorn_core/vorn_data/cache/in_memory_registry.hpp"
#include "vorn_core/errors/data_error.hpp"

namespace vorn::core {

class HeldBlobs;  // held_blobs.hpp

using ObjectKey = std::vector<std::uint8_t>;  // the 20 bytes of an object ID
using TreeList = std::vector<TreeItem>;

struct ObjectKeyHash {
  std::size_t operator()(const ObjectKey& k) const;
};

// The cache key of an object ID.
ObjectKey object_key(const sdk::CommitId& id);

}  // namespace vorn::core

namespace vorn::platform::cache {
// Disk form of a listing: count, then per item the name, the target (kind
// and IDs), size, mode and kind.
template <>
struct CacheCodec<core::TreeList> {
  static void encode(const core::TreeList& v, std::string& out);
  static std::optional<core::TreeList> decode(std::span<const std::byte> in);
};
template <>
struct CacheCodec<core::BlobBytes> {
  static void encode(const core::BlobBytes& v, std::string& out) { put_bytes(out, v.data(), v.size()); }
  static std::optional<core::BlobBytes> decode(std::span<const std::byte> in) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(in.data());
    return core::BlobBytes(bytes, bytes + in.size());
  }
};
}  // namespace vorn::platform::cache

namespace vorn::core {

using TreeCache = platform::cache::Cache<ObjectKey, TreeList, ObjectKeyHash>;
using BlobCache = platform::cache::Cache<ObjectKey, BlobBytes, ObjectKeyHash>;
using ConflictCache = platform::cache::Cache<std::uint64_t, Bytes>;

inline constexpr std::uint64_t kTreeItemWeight = 128;
inline constexpr std::uint64_t kObjectIdWeight = 20;

// Sum over the items of 128 + name length + 20 per object ID of the target.
std::uint64_t tree_weigher(const ObjectKey& key, const TreeList& items);
// The byte length.
std::uint64_t blob_weigher(const ObjectKey& key, const BlobBytes& bytes);
std::uint64_t blob_weigher(const std::uint64_t& key, const Bytes& bytes);

// Builders: the optional metrics registry, the optional disk directory
// (created with its missing parents), the disk capacity and the memory
// capacity in bytes. Failure: `DataError` holding a `System` fault with the
// directory's I/O error or the disk tier's error.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<TreeCache>, DataError>> build_tree_cache(
    std::shared_ptr<platform::cache::MetricsRegistry> metrics, std::optional<std::filesystem::path> disk_dir,
    std::uint64_t disk_bytes, std::uint64_t memory_bytes);
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<BlobCache>, DataError>> build_blob_cache(
    std::shared_ptr<platform::cache::MetricsRegistry> metrics, std::optional<std::filesystem::path> disk_dir,
    std::uint64_t disk_bytes, std::uint64_t memory_bytes);
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<ConflictCache>, DataError>> build_conflict_cache(
    std::shared_ptr<platform::cache::MetricsRegistry> metrics, std::optional<std::filesystem::path> disk_dir,
    std::uint64_t disk_bytes, std::uint64_t memory_bytes);

// Sizes of one bundle, from its grant: trees M/5 and D/5, blobs the rest;
// disk directories "trees" and "blobs" under the granted path.
struct BundleSizes {
  std::uint64_t trees_memory = 0;
  std::uint64_t blobs_memory = 0;
  std::optional<std::filesystem::path> trees_dir;
  std::optional<std::filesystem::path> blobs_dir;
  std::uint64_t trees_disk = 0;
  std::uint64_t blobs_disk = 0;
};
BundleSizes bundle_sizes(const ClaimGrant& grant);

// Sizes of the "conflicts" cache from the configuration alone.
struct ConflictSizes {
  std::uint64_t memory = 0;
  std::optional<std::filesystem::path> dir;
  std::uint64_t disk = 0;
};
ConflictSizes conflict_sizes(const CacheMemoryConfig& memory, const DiskCacheConfig& disk);

// The "trees" and "blobs" caches of one VornData with their registry claim,
// and the blobs "blobs" was handed but did not keep (held_blobs.hpp).
// Moving transfers the claim; destruction releases it, then drops the caches.
class CacheBundle {
 public:
  // Claims from `registry`, builds "trees" then "blobs" (each with its own
  // InMemoryRegistry over `metrics`, none when it is null), then registers
  // the resize callback.
  // On a build failure the claim is released and the error returned.
  [[nodiscard]] static boost::asio::awaitable<Result<CacheBundle, DataError>> build(CacheRegistry* registry,
                                                                      CacheMemoryConfig memory,
                                                                      DiskCacheConfig disk,
                                                                      std::shared_ptr<CacheMetricsStore> metrics);

  CacheBundle(CacheBundle&& other) noexcept;
  CacheBundle& operator=(CacheBundle&& other) noexcept;
  ~CacheBundle();

  // Sets "trees" to share/5 and "blobs" to the rest; errors are dropped.
  static void resize(TreeCache& trees, BlobCache& blobs, std::uint64_t share);

  const std::shared_ptr<TreeCache>& trees() const { return trees_; }
  const std::shared_ptr<BlobCache>& blobs() const { return blobs_; }
  HeldBlobs& held_blobs() const { return *held_blobs_; }
  std::uint64_t id() const { return id_; }
  std::uint64_t blobs_disk_bytes() const { return blobs_disk_bytes_; }
  std::uint64_t total_disk_bytes() const { return total_disk_bytes_; }

 private:
  CacheBundle(CacheRegistry* registry, std::shared_ptr<TreeCache> trees, std::shared_ptr<BlobCache> blobs,
              std::uint64_t id, std::uint64_t blobs_disk, std::uint64_t total_disk);
  void release();

  CacheRegistry* registry_ = nullptr;  // null once moved from
  std::shared_ptr<TreeCache> trees_;
  std::shared_ptr<BlobCache> blobs_;
  std::shared_ptr<HeldBlobs> held_blobs_;
  std::uint64_t id_ = 0;
  std::uint64_t blobs_disk_bytes_ = 0;
  std::uint64_t total_disk_bytes_ = 0;
};

}  // namespace vorn::core
