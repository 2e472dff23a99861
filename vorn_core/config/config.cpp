/*
 * Implements the computed parts of the configuration records: the access mode's debug name, the
 * "conflicts" cache sizes derived from the memory and disk alternatives, the real user and group
 * IDs, and the defaults and set_orgs builders. No state is kept; each function reads only its
 * receiver or the process.
 */
#include "vorn_core/config/config.hpp"

#include <unistd.h>

#include "vorn_core/config/wal_dirs.hpp"

namespace vorn::core {

void debug_fmt(platform::debug::DebugWriter& w, AccessMode mode) {
  w.write(mode == AccessMode::ReadOnly ? "ReadOnly" : "ReadWrite");
}

std::uint64_t CacheMemoryConfig::conflicts_memory_bytes() const {
  // One fifth is taken away first, so n - n/5 never exceeds n and nothing wraps, even at the
  // uint64 maximum. For example, n = 1000 gives (1000 - 200) / 16 = 50. Disabled and Auto both
  // fall through to the fixed 16 MiB.
  if (const auto* bytes = get_if<Bytes>()) return (bytes->n - bytes->n / 5) / 16;
  return kConflictsMemoryBytes;
}

std::optional<std::filesystem::path> DiskCacheConfig::path() const {
  if (const auto* e = get_if<Enabled>()) return std::filesystem::path(e->path);
  if (const auto* a = get_if<Auto>()) return std::filesystem::path(a->path);
  return std::nullopt;
}

std::optional<DiskCacheConfig::ConflictsDisk> DiskCacheConfig::conflicts_disk() const {
  // This is the same split as the memory side: Enabled with 1'000'000'000 bytes gives 50'000'000.
  // Auto has no size to split and takes the fixed 128 MiB. Disabled gives none.
  if (const auto* e = get_if<Enabled>())
    return ConflictsDisk{std::filesystem::path(e->path) / "conflicts",
                         (e->max_size_bytes - e->max_size_bytes / 5) / 16};
  if (const auto* a = get_if<Auto>())
    return ConflictsDisk{std::filesystem::path(a->path) / "conflicts", kConflictsAutoDiskBytes};
  return std::nullopt;
}

std::uint32_t real_uid() { return static_cast<std::uint32_t>(::getuid()); }
std::uint32_t real_gid() { return static_cast<std::uint32_t>(::getgid()); }

WalConfig WalConfig::defaults() { return WalConfig{}; }

VornFsConfig VornFsConfig::defaults() { return VornFsConfig{}; }

VornFsConfig& VornFsConfig::set_orgs(std::vector<OrgConfig> entries) & {
  orgs = std::move(entries);
  return *this;
}

// The rvalue overload lets a temporary from defaults() be configured and moved out in one
// expression.
VornFsConfig&& VornFsConfig::set_orgs(std::vector<OrgConfig> entries) && {
  orgs = std::move(entries);
  return std::move(*this);
}

}  // namespace vorn::core
