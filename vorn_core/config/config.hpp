// `VornFsConfig`: the one record that configures a file-system object: the
// mounted organisations and repositories, the service endpoints, cache memory
// and disk settings, prefetcher and write-buffer settings, the owner the
// inodes report and the access mode. Built from `VornFsConfig::defaults()`,
// adjusted by the caller and moved into the file system at construction;
// no configuration file is read.
//
// Plain values owned by whoever builds them; not synchronised (build on one
// thread, then move or copy). API keys are held as `Secret`s, so no text of
// a configuration ever shows them.
//
// Example:
//   VornFsConfig cfg = VornFsConfig::defaults();
//   cfg.set_orgs({OrgConfig{"acme", Secret<std::string>(key), {{"site", std::nullopt}}, std::nullopt}});
//   cfg.access_mode = AccessMode::ReadOnly;
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/one_of.hpp"
#include "platform/debug/debug.hpp"
#include "platform/trace/secret.hpp"
#include "platform/trace/span.hpp"
#include "sdk/ids.hpp"
#include "vorn_core/config/wal_dirs.hpp"

namespace vorn::core {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// The default endpoints.
inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.vorn.invalid";
inline constexpr std::string_view kDefaultVcsUrl = "https://vcs.vorn.invalid";

// The process's real user and group IDs (getuid, getgid).
std::uint32_t real_uid();
std::uint32_t real_gid();

// Whether writes may reach the repositories' current changes.
enum class AccessMode : std::uint8_t { ReadOnly, ReadWrite };
// "ReadOnly" / "ReadWrite".
void debug_fmt(platform::debug::DebugWriter& w, AccessMode mode);

// Memory budget of the caches: the alternatives, named through CacheMemoryConfig.
struct CacheMemoryConfigKinds {
  // "trees" and "blobs" claim no memory from the process-wide budget.
  struct Disabled {};
  // "trees" and "blobs" take their share of the process-wide budget.
  struct Auto {};
  // An explicit byte count n: "trees" n/5, "blobs" the rest.
  struct Bytes {
    std::uint64_t n;
  };
  using Variant = std::variant<Disabled, Auto, Bytes>;
};

class CacheMemoryConfig : public OneOf<CacheMemoryConfig, CacheMemoryConfigKinds> {
 public:
  using OneOf::OneOf;

  // Memory capacity of the "conflicts" cache: 16 MiB, or (n - n/5)/16 for Bytes.
  std::uint64_t conflicts_memory_bytes() const;
};

inline constexpr std::uint64_t kConflictsMemoryBytes = 16 * kMiB;
inline constexpr std::uint64_t kConflictsAutoDiskBytes = 128 * kMiB;

// Disk tier of the caches: the alternatives, named through DiskCacheConfig.
struct DiskCacheConfigKinds {
  // No disk tier; working directories go to the temporary directory.
  struct Disabled {};
  // A disk tier under `path` with an explicit maximum size.
  struct Enabled {
    std::string path;
    std::uint64_t max_size_bytes;
  };
  // A disk tier under `path`, sized from the pool of the disk that holds it.
  struct Auto {
    std::string path;
  };
  using Variant = std::variant<Disabled, Enabled, Auto>;
};

class DiskCacheConfig : public OneOf<DiskCacheConfig, DiskCacheConfigKinds> {
 public:
  using OneOf::OneOf;

  // The configured directory of Enabled and Auto; none for Disabled.
  std::optional<std::filesystem::path> path() const;

  // The "conflicts" cache's disk part: "conflicts" under the path, with
  // (X - X/5)/16 bytes for Enabled with maximum X and 128 MiB for Auto.
  struct ConflictsDisk {
    std::filesystem::path dir;
    std::uint64_t bytes;
  };
  std::optional<ConflictsDisk> conflicts_disk() const;
};

// Settings of the write-buffer store and its sweeper.
//
// `WalConfig{}` is the defaults: `dir` reads TMPDIR when the record is built.
struct WalConfig {
  // The temporary directory joined with "vornfs-wal" by default; "wal" under
  // the disk cache path replaces that default when the disk cache has a path.
  std::filesystem::path dir = default_wal_dir();
  std::chrono::milliseconds flush_idle{500};
  std::chrono::milliseconds flush_max_age{500};
  std::chrono::milliseconds sweep_interval{100};
  std::uint64_t heap_chunk_size = 64 * kMiB;
  // The span the sweeper's events are raised in (its failures reach whoever
  // watches that span, e.g. an instance's log callback); absent: the span of
  // the code that starts the sweeper.
  platform::trace::Span log_span;

  // The defaults (the same as `WalConfig{}`); reads TMPDIR.
  [[nodiscard]] static WalConfig defaults();
  // A deep copy (the store gets its own).
  [[nodiscard]] WalConfig clone() const { return *this; }
};

// One repository to mount, with the revision to start from (a bookmark or a
// change; none for the repository's default).
struct RepoConfig {
  std::string name;
  std::optional<sdk::Rev> rev;
};

// One organisation of `VornFsConfig::orgs`.
struct OrgConfig {
  std::string name;
  platform::trace::Secret<std::string> api_key;
  // In configuration order, duplicates kept.
  std::vector<RepoConfig> repos;
  // The mounted repositories; none mounts every repository of the organisation.
  std::optional<std::set<std::string>> mounted_repos;
};

struct VornFsConfig {
  std::optional<std::uint64_t> prefetch_max_depth;  // none: no depth limit
  std::uint64_t prefetch_concurrency = 8;
  double prefetch_fill_threshold = 0.8;  // the prefetcher clamps it to [0, 1]
  bool prefetch_enabled = true;
  CacheMemoryConfig cache_memory = CacheMemoryConfig::Auto{};
  DiskCacheConfig disk_cache = DiskCacheConfig::Disabled{};
  std::vector<OrgConfig> orgs;
  WalConfig wal;
  // HTTPS URL without a path; the REST base is this followed by "/v1".
  std::string api_base_url{kDefaultApiBaseUrl};
  // HTTPS URL of the gRPC endpoint.
  std::string vcs_url{kDefaultVcsUrl};
  // The process's real user and group IDs when the record is built.
  std::uint32_t uid = real_uid();
  std::uint32_t gid = real_gid();
  AccessMode access_mode = AccessMode::ReadWrite;

  // The defaults, the same as `VornFsConfig{}`: reads the temporary
  // directory and the process's real user and group IDs now (later changes
  // of the IDs do not reach the record).
  [[nodiscard]] static VornFsConfig defaults();

  // Replaces `orgs` as a whole, dropping the previous entries.
  VornFsConfig& set_orgs(std::vector<OrgConfig> entries) &;
  [[nodiscard]] VornFsConfig&& set_orgs(std::vector<OrgConfig> entries) &&;
};


}  // namespace vorn::core
