/*
 * Builds the data layer's tree, blob and conflict caches on the cache platform, and encodes tree
 * listings for their disk tiers. Each public builder wraps its weigher in the cache's Weigher type
 * and passes it to build_cache, which creates the optional disk directory and builds the cache on
 * the blocking pool. A failure at either step becomes a System DataError. CacheBundle::build
 * claims a grant from the CacheRegistry and splits it one fifth to trees and the rest to blobs,
 * builds trees then blobs, and registers a resizer that reapplies the same split. The TreeList
 * codec writes a count followed by length-prefixed items; decode rejects truncated input, unknown
 * tags, out-of-range kinds and trailing bytes.
 */
#include "vorn_core/vorn_data/cache/caches.hpp"

#include <utility>

#include "platform/cache/block_log.hpp"
#include "platform/rt/blocking.hpp"
#include "vorn_core/errors/fault.hpp"
#include "vorn_core/errors/io_error.hpp"
#include "vorn_core/vorn_data/cache/held_blobs.hpp"

namespace vorn::core {
namespace pc = platform::cache;

// Folds every byte of the key in order, so keys with equal byte sequences always hash equal; on a
// 32-bit size_t the cast keeps only the low bits of the 64-bit state.
std::size_t ObjectKeyHash::operator()(const ObjectKey& k) const {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a; IDs are already well mixed
  for (std::uint8_t b : k) h = (h ^ b) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

// Copies the ID's raw bytes in order into a new key, so IDs with equal bytes give equal keys for
// ObjectKeyHash and the caches' equality.
ObjectKey object_key(const sdk::CommitId& id) { return ObjectKey(id.bytes().begin(), id.bytes().end()); }

namespace {

// Counts the object IDs a target carries, for tree_weigher: a conflict with 2 adds and 1 remove
// counts 3, and a tree or blob target counts 1.
std::uint64_t id_count(const TreeItemTarget& target) {
  if (const auto* c = target.get_if<TreeItemTarget::Conflict>()) return c->adds.size() + c->removes.size();
  return 1;
}

// encode and decode must agree on these tags; decode returns nullopt for any other tag value.
enum : std::uint32_t { kTagTree = 0, kTagBlob = 1, kTagConflict = 2 };

// Writes the ID bytes with no length prefix; read_id relies on the fixed CommitId::kSize to read
// them back.
void put_id(std::string& out, const sdk::CommitId& id) { pc::put_bytes(out, id.bytes().data(), id.bytes().size()); }

// Reads exactly kSize bytes; when fewer remain it returns false and leaves id unchanged, and
// decode turns that into nullopt.
bool read_id(pc::ByteReader& r, sdk::CommitId& id) {
  auto bytes = r.bytes(sdk::CommitId::kSize);
  if (!bytes) return false;
  sdk::CommitId::Bytes raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>((*bytes)[i]);
  id = sdk::CommitId(raw);
  return true;
}

// Runs a cache build on the blocking pool (it creates directories and files).
template <class C>
boost::asio::awaitable<Result<std::shared_ptr<C>, DataError>> build_cache(
    std::string name, typename C::Weigher weigher, std::shared_ptr<pc::MetricsRegistry> metrics,
    std::optional<std::filesystem::path> disk_dir, std::uint64_t disk_bytes, std::uint64_t memory_bytes) {
  // The lambda owns all its inputs by value, so it can be moved to the blocking pool and run there
  // on its own.
  auto work = [name = std::move(name), weigher = std::move(weigher), metrics = std::move(metrics),
               disk_dir = std::move(disk_dir), disk_bytes, memory_bytes]() -> Result<std::shared_ptr<C>, DataError> {
    typename C::Options options;
    options.name = name;
    options.memory_capacity = memory_bytes;
    options.weigher = weigher;
    options.metrics = metrics;
    // Without a directory, options.disk keeps its default and disk_bytes is ignored, which leaves
    // the cache memory-only.
    if (disk_dir) {
      // A directory creation failure is reported through its OS error number before any cache is
      // built.
      if (auto made = pc::create_private_dirs(*disk_dir); !made)
        return Err(DataError(Fault::system(IoError::from_errno(made.error().os_error))));
      options.disk = pc::DiskOptions{*disk_dir, disk_bytes};
    }
    auto built = C::build(std::move(options));
    // The platform's build error is wrapped as the System fault, just like the directory error
    // above.
    if (!built) return Err(DataError(Fault::system(std::move(built).error())));
    return std::move(*built);
  };
  co_return co_await platform::rt::spawn_blocking(std::move(work));
}

}  // namespace

// The key is ignored. Example: a blob item named "a.txt" weighs 128 + 5 + 20 = 153, and a conflict
// item named "x" with 2 adds and 1 remove weighs 128 + 1 + 60 = 189.
std::uint64_t tree_weigher(const ObjectKey&, const TreeList& items) {
  std::uint64_t w = 0;
  for (const TreeItem& item : items) w += kTreeItemWeight + item.name.size() + kObjectIdWeight * id_count(item.target);
  return w;
}

// Weight equals the byte count, so memory capacity is measured in bytes; an empty blob weighs 0.
std::uint64_t blob_weigher(const ObjectKey&, const BlobBytes& bytes) { return bytes.size(); }
// The same byte-count rule for the inode-keyed conflicts cache.
std::uint64_t blob_weigher(const std::uint64_t&, const Bytes& bytes) { return bytes.size(); }

boost::asio::awaitable<Result<std::shared_ptr<TreeCache>, DataError>> build_tree_cache(
    std::shared_ptr<pc::MetricsRegistry> metrics, std::optional<std::filesystem::path> disk_dir,
    std::uint64_t disk_bytes, std::uint64_t memory_bytes) {
  TreeCache::Weigher weigher = [](const ObjectKey& k, const TreeList& v) { return tree_weigher(k, v); };
  co_return co_await build_cache<TreeCache>("trees", std::move(weigher), std::move(metrics), std::move(disk_dir),
                                            disk_bytes, memory_bytes);
}

boost::asio::awaitable<Result<std::shared_ptr<BlobCache>, DataError>> build_blob_cache(
    std::shared_ptr<pc::MetricsRegistry> metrics, std::optional<std::filesystem::path> disk_dir,
    std::uint64_t disk_bytes, std::uint64_t memory_bytes) {
  // A lambda selects the ObjectKey/BlobBytes overload; the bare name blob_weigher is overloaded
  // and could not be converted directly.
  BlobCache::Weigher weigher = [](const ObjectKey& k, const BlobBytes& v) { return blob_weigher(k, v); };
  co_return co_await build_cache<BlobCache>("blobs", std::move(weigher), std::move(metrics), std::move(disk_dir),
                                            disk_bytes, memory_bytes);
}

boost::asio::awaitable<Result<std::shared_ptr<ConflictCache>, DataError>> build_conflict_cache(
    std::shared_ptr<pc::MetricsRegistry> metrics, std::optional<std::filesystem::path> disk_dir,
    std::uint64_t disk_bytes, std::uint64_t memory_bytes) {
  // Selects the inode-key overload of blob_weigher for the same reason.
  ConflictCache::Weigher weigher = [](const std::uint64_t& k, const Bytes& v) { return blob_weigher(k, v); };
  co_return co_await build_cache<ConflictCache>("conflicts", std::move(weigher), std::move(metrics),
                                                std::move(disk_dir), disk_bytes, memory_bytes);
}

// Each blobs share is the grant minus the trees share, so the two always sum to the grant exactly;
// e.g. 1003 memory bytes give trees 200 and blobs 803. Without a disk path both directories stay
// empty and both disk sizes stay 0.
BundleSizes bundle_sizes(const ClaimGrant& grant) {
  BundleSizes s;
  s.trees_memory = grant.memory_bytes / 5;
  s.blobs_memory = grant.memory_bytes - grant.memory_bytes / 5;
  if (grant.disk_path) {
    const std::filesystem::path p(*grant.disk_path);
    s.trees_dir = p / "trees";
    s.blobs_dir = p / "blobs";
    s.trees_disk = grant.disk_bytes / 5;
    s.blobs_disk = grant.disk_bytes - grant.disk_bytes / 5;
  }
  return s;
}

// Takes its sizes straight from configuration with no registry claim; when conflicts_disk() is
// empty the cache is memory-only.
ConflictSizes conflict_sizes(const CacheMemoryConfig& memory, const DiskCacheConfig& disk) {
  ConflictSizes s;
  s.memory = memory.conflicts_memory_bytes();
  if (auto d = disk.conflicts_disk()) {
    s.dir = d->dir;
    s.disk = d->bytes;
  }
  return s;
}

boost::asio::awaitable<Result<CacheBundle, DataError>> CacheBundle::build(CacheRegistry* registry,
                                                                          CacheMemoryConfig memory,
                                                                          DiskCacheConfig disk,
                                                                          std::shared_ptr<CacheMetricsStore> metrics) {
  // Turns the memory config into claim arguments: Auto sets auto_sized, Bytes supplies
  // explicit_bytes, and any other alternative leaves false and 0.
  bool auto_sized = false;
  std::uint64_t explicit_bytes = 0;
  if (std::holds_alternative<CacheMemoryConfig::Auto>(memory.variant())) {
    auto_sized = true;
  } else if (const auto* b = std::get_if<CacheMemoryConfig::Bytes>(&memory.variant())) {
    explicit_bytes = b->n;
  }
  // The claim comes before any build because the sizes derive from the grant; every failure path
  // below must release grant.id.
  const ClaimGrant grant = registry->claim(auto_sized, explicit_bytes, disk);
  const BundleSizes sizes = bundle_sizes(grant);
  // Called once per cache, so trees and blobs each get a separate InMemoryRegistry over the same
  // store.
  auto registry_for = [&metrics]() -> std::shared_ptr<pc::MetricsRegistry> {
    if (!metrics) return nullptr;  // no store: the caches report nothing
    return std::make_shared<InMemoryRegistry>(metrics);
  };

  auto trees = co_await build_tree_cache(registry_for(), sizes.trees_dir,
                                         sizes.trees_disk, sizes.trees_memory);
  // No cache exists yet, so returning the claim is the only cleanup.
  if (!trees) {
    registry->release(grant.id);
    co_return Err(std::move(trees).error());
  }
  auto blobs = co_await build_blob_cache(registry_for(), sizes.blobs_dir,
                                         sizes.blobs_disk, sizes.blobs_memory);
  // The built trees cache is dropped along with the coroutine's locals; only the claim needs an
  // explicit release.
  if (!blobs) {
    registry->release(grant.id);
    co_return Err(std::move(blobs).error());
  }
  // The callback holds shared_ptr copies of both caches, which keep them alive for as long as the
  // registry keeps the callback.
  auto resizer = [trees = *trees, blobs = *blobs](std::uint64_t share) { resize(*trees, *blobs, share); };
  registry->set_resizer(grant.id, std::move(resizer));
  // blobs_disk is kept on its own, and total_disk is trees plus blobs, e.g. 200 + 803 = 1003.
  co_return CacheBundle(registry, std::move(*trees), std::move(*blobs), grant.id, sizes.blobs_disk,
                        sizes.trees_disk + sizes.blobs_disk);
}

// Uses the same split as bundle_sizes: a share of 1000 gives trees 200 and blobs 800.
void CacheBundle::resize(TreeCache& trees, BlobCache& blobs, std::uint64_t share) {
  (void)trees.resize(share / 5);
  (void)blobs.resize(share - share / 5);
}

CacheBundle::CacheBundle(CacheRegistry* registry, std::shared_ptr<TreeCache> trees, std::shared_ptr<BlobCache> blobs,
                         std::uint64_t id, std::uint64_t blobs_disk, std::uint64_t total_disk)
    : registry_(registry),
      trees_(std::move(trees)),
      blobs_(std::move(blobs)),
      held_blobs_(std::make_shared<HeldBlobs>()),
      id_(id),
      blobs_disk_bytes_(blobs_disk),
      total_disk_bytes_(total_disk) {}

// Swapping the source's registry_ to null leaves its destructor with nothing to release, so the
// claim is released exactly once.
CacheBundle::CacheBundle(CacheBundle&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      trees_(std::move(other.trees_)),
      blobs_(std::move(other.blobs_)),
      held_blobs_(std::move(other.held_blobs_)),
      id_(other.id_),
      blobs_disk_bytes_(other.blobs_disk_bytes_),
      total_disk_bytes_(other.total_disk_bytes_) {}

// The self-move check stops this bundle from releasing the very claim it would keep; otherwise its
// own claim and caches go before it takes over other's.
CacheBundle& CacheBundle::operator=(CacheBundle&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    trees_ = std::move(other.trees_);
    blobs_ = std::move(other.blobs_);
    held_blobs_ = std::move(other.held_blobs_);
    id_ = other.id_;
    blobs_disk_bytes_ = other.blobs_disk_bytes_;
    total_disk_bytes_ = other.total_disk_bytes_;
  }
  return *this;
}

CacheBundle::~CacheBundle() { release(); }

// registry_ is set to null before the call, so a second release (e.g. the destructor after a
// move-assign) does nothing; the caches are dropped only after the claim is returned.
void CacheBundle::release() {
  if (registry_ != nullptr) std::exchange(registry_, nullptr)->release(id_);
  trees_.reset();
  blobs_.reset();
  held_blobs_.reset();
}

}  // namespace vorn::core

namespace vorn::platform::cache {

// Item layout: u32 name length and name bytes, u32 tag, then one ID for a tree or blob, or u32 add
// count, u32 remove count, the add IDs and the remove IDs for a conflict; then u64 size, u32 mode
// and u32 kind.
void CacheCodec<core::TreeList>::encode(const core::TreeList& v, std::string& out) {
  put_u64(out, v.size());
  for (const core::TreeItem& item : v) {
    put_u32(out, static_cast<std::uint32_t>(item.name.size()));
    out.append(item.name);
    if (const auto* t = item.target.get_if<core::TreeItemTarget::Tree>()) {
      put_u32(out, core::kTagTree);
      core::put_id(out, t->id);
    } else if (const auto* b = item.target.get_if<core::TreeItemTarget::Blob>()) {
      put_u32(out, core::kTagBlob);
      core::put_id(out, b->id);
    } else {
      // Any target that is neither Tree nor Blob is treated as a Conflict here.
      const auto& c = *item.target.get_if<core::TreeItemTarget::Conflict>();
      put_u32(out, core::kTagConflict);
      put_u32(out, static_cast<std::uint32_t>(c.adds.size()));
      put_u32(out, static_cast<std::uint32_t>(c.removes.size()));
      for (const auto& id : c.adds) core::put_id(out, id);
      for (const auto& id : c.removes) core::put_id(out, id);
    }
    put_u64(out, item.size);
    put_u32(out, item.mode);
    put_u32(out, static_cast<std::uint32_t>(item.kind));
  }
}

// Mirrors encode field by field; any short read or invalid field returns nullopt rather than a
// partial list.
std::optional<core::TreeList> CacheCodec<core::TreeList>::decode(std::span<const std::byte> in) {
  ByteReader r(in);
  std::uint64_t count = 0;
  if (!r.u64(count)) return std::nullopt;
  core::TreeList items;
  // count comes from the input and items grows one parsed item at a time, so a large count over
  // short input stops at the first failed read.
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t name_len = 0, tag = 0, mode = 0, kind = 0;
    std::uint64_t size = 0;
    if (!r.u32(name_len)) return std::nullopt;
    auto name = r.bytes(name_len);
    if (!name || !r.u32(tag)) return std::nullopt;
    std::optional<core::TreeItemTarget> target;
    sdk::CommitId id;
    if (tag == core::kTagTree || tag == core::kTagBlob) {
      if (!core::read_id(r, id)) return std::nullopt;
      if (tag == core::kTagTree)
        target.emplace(core::TreeItemTarget::Tree{id});
      else
        target.emplace(core::TreeItemTarget::Blob{id});
    } else if (tag == core::kTagConflict) {
      std::uint32_t adds = 0, removes = 0;
      if (!r.u32(adds) || !r.u32(removes)) return std::nullopt;
      core::TreeItemTarget::Conflict c;
      for (std::uint32_t k = 0; k < adds; ++k) {
        if (!core::read_id(r, id)) return std::nullopt;
        c.adds.push_back(id);
      }
      for (std::uint32_t k = 0; k < removes; ++k) {
        if (!core::read_id(r, id)) return std::nullopt;
        c.removes.push_back(id);
      }
      target.emplace(std::move(c));
    } else {
      return std::nullopt;
    }
    // Only kinds 0, 1 and 2 are accepted before the cast to TreeItemKind.
    if (!r.u64(size) || !r.u32(mode) || !r.u32(kind) || kind > 2) return std::nullopt;
    items.push_back(core::TreeItem{std::string(reinterpret_cast<const char*>(name->data()), name->size()),
                                   std::move(*target), size, mode, static_cast<core::TreeItemKind>(kind)});
  }
  // Bytes left after the last item reject the whole entry, so a listing is accepted only when it
  // parses exactly.
  if (!r.at_end()) return std::nullopt;
  return items;
}

}  // namespace vorn::platform::cache
