#include "vorn_core/config/config.hpp"

#include <unistd.h>

#include "vorn_core/config/wal_dirs.hpp"

namespace vorn::core {

void debug_fmt(platform::debug::DebugWriter& w, AccessMode mode) {
  w.write(mode == AccessMode::ReadOnly ? "ReadOnly" : "ReadWrite");
}

std::uint64_t CacheMemoryConfig::conflicts_memory_bytes() const {
  if (const auto* bytes = get_if<Bytes>()) return (bytes->n - bytes->n / 5) / 16;
  return kConflictsMemoryBytes;
}

std::optional<std::filesystem::path> DiskCacheConfig::path() const {
  if (const auto* e = get_if<Enabled>()) return std::filesystem::path(e->path);
  if (const auto* a = get_if<Auto>()) return std::filesystem::path(a->path);
  return std::nullopt;
}

std::optional<DiskCacheConfig::ConflictsDisk> DiskCacheConfig::conflicts_disk() const {
  if (const auto* e = get_if<Enabled>())
    return ConflictsDisk{std::filesystem::path(e->path) / "conflicts", (e->max_size_bytes - e->max_size_bytes / 5) / 16};
  if (const auto* a = get_if<Auto>())
    return ConflictsDisk{std::filesystem::path(a->path) / "conflicts", kConflictsAutoDiskBytes};
  return std::nullopt;
}

WalConfig WalConfig::defaults() {
  WalConfig c;
  c.dir = default_wal_dir();
  return c;
}

VornFsConfig VornFsConfig::defaults() {
  VornFsConfig c;
  c.wal = WalConfig::defaults();
  c.api_base_url = std::string(kDefaultApiBaseUrl);
  c.vcs_url = std::string(kDefaultVcsUrl);
  c.uid = static_cast<std::uint32_t>(::getuid());
  c.gid = static_cast<std::uint32_t>(::getgid());
  return c;
}

VornFsConfig& VornFsConfig::set_orgs(std::vector<OrgConfig> entries) & {
  orgs = std::move(entries);
  return *this;
}

VornFsConfig&& VornFsConfig::set_orgs(std::vector<OrgConfig> entries) && {
  orgs = std::move(entries);
  return std::move(*this);
}

}  // namespace vorn::core
