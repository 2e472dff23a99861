// `CacheRegistry`: the process-wide divider of the cache memory budget and
// the disk pool among cache bundles. Each bundle claims once (memory share,
// disk directory and size), registers a resize callback, and releases its
// claim when it goes. Whenever the set of claims changes every automatic
// claim's callback is called with the new share.
//
// `CacheRegistry::global()` is the process's registry (created on first use
// with the operating system's probes, never destroyed). Tests build their own
// registries with fake probes.
//
// All operations are synchronous, never fail, and are serialised by one
// mutex, held during the file-system probes and while resize callbacks run
// (on the calling thread): a callback must not call the registry. Lock
// order: this mutex before any lock inside a cache.
// Log target: "vorn_core::vorn_data::cache::registry".
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/concurrent/guarded.hpp"
#include "vorn_core/config/config.hpp"

namespace vorn::core {

inline constexpr std::uint64_t kAssumedPhysicalMemory = 8ull << 30;
inline constexpr std::uint64_t kPhysicalMemoryDivisor = 32;
inline constexpr std::uint64_t kMinMemoryBudget = 320ull << 20;
inline constexpr std::uint64_t kMinAutoShare = 16ull << 20;
inline constexpr std::uint64_t kDiskPoolDivisor = 10;
inline constexpr std::uint64_t kMinFreeForPool = 1000ull << 20;

// The operating system as the registry sees it; replaceable in tests.
struct SystemProbes {
  // Physical memory in bytes; none (or 0) when the system does not say.
  std::function<std::optional<std::uint64_t>()> physical_memory;
  // The status call that follows symbolic links: 0, or an errno value.
  std::function<int(const std::string& path, struct stat* out)> stat;
  // The file-system statistics call: 0, or an errno value.
  std::function<int(const std::string& path, struct statvfs* out)> statvfs;

  static SystemProbes real();
};

// The operating system's calls on a path given as bytes: 0, or the errno
// value; a path holding a NUL byte gives EINVAL without a call.
int stat_path(std::string_view path, struct stat* out);
int statvfs_path(std::string_view path, struct statvfs* out);

// What a claim holds of the disk.
struct DiskClaim {
  struct None {};
  struct Explicit {
    std::string path;
    std::uint64_t max_size_bytes = 0;
  };
  struct Pool {
    std::string path;
    std::int64_t mount_id = 0;  // 0 when unknown
    std::uint64_t pool = 0;     // 0 when nothing was granted
  };
  std::variant<None, Explicit, Pool> v;
};

struct ClaimGrant {
  std::optional<std::string> disk_path;  // Explicit, or Pool with a pool
  std::uint64_t disk_bytes = 0;
  std::uint64_t id = 0;
  std::uint64_t memory_bytes = 0;
};

class CacheRegistry {
 public:
  using Resizer = std::function<void(std::uint64_t share)>;

  // Reads physical memory once and fixes the budget: memory / 32, at least
  // 320 MiB (8 GiB assumed when the system reports nothing). Logs INFO.
  explicit CacheRegistry(SystemProbes probes);
  CacheRegistry(const CacheRegistry&) = delete;
  CacheRegistry& operator=(const CacheRegistry&) = delete;

  // The process's registry (one-time initialisation, safe against
  // concurrent first uses).
  static CacheRegistry& global();

  // Registers a claim and re-sizes every automatic claim. `auto_sized`
  // selects the automatic share; otherwise `explicit_bytes` is the memory.
  ClaimGrant claim(bool auto_sized, std::uint64_t explicit_bytes, const DiskCacheConfig& disk);
  // Stores `resizer` for claim `id` (replacing the previous one), then
  // re-sizes. An unknown id drops the callback uncalled.
  void set_resizer(std::uint64_t id, Resizer resizer);
  // Removes claim `id` (dropping its callback), then re-sizes.
  void release(std::uint64_t id);
  // One automatic claim's share with `extra` more automatic claims counted;
  // 0 (and a WARN) below 16 MiB.
  std::uint64_t per_auto_budget(std::uint64_t extra);

  std::uint64_t memory_budget() const { return memory_budget_; }
  // The device of the disk holding `path` (or its nearest existing
  // ancestor); none when no ancestor exists or the status call fails.
  std::optional<std::int64_t> mount_id(const std::string& path) const;

 private:
  struct Claim {
    bool auto_sized;
    std::uint64_t explicit_bytes;
    DiskClaim disk;
    std::uint64_t id;
    Resizer resizer;
  };

  struct Claims {
    std::vector<Claim> claims;
    std::uint64_t next_id = 0;
  };

  // Each takes the locked claims as proof that the lock is held.
  std::uint64_t per_auto_budget_locked(const Claims& held, std::uint64_t extra) const;
  void resize_all_locked(const Claims& held) const;
  DiskClaim settle_auto_disk_locked(const Claims& held, const std::string& path) const;
  // Free bytes for unprivileged users on the disk of `path`'s nearest
  // existing ancestor; 0 when none exists or the statistics call fails.
  std::uint64_t free_space(const std::string& path) const;
  // The nearest existing ancestor of `path` (itself included).
  std::optional<std::string> existing_ancestor(const std::string& path) const;

  // Constant after construction.
  const SystemProbes probes_;
  const std::uint64_t memory_budget_;

  platform::concurrent::Guarded<Claims> claims_;
};

// The path without its last component; none for the root or an empty path
// ("a" gives "", "/a" gives "/", "a/b/" gives "a").
std::optional<std::string> parent_path(std::string_view path);

}  // namespace vorn::core
