/*
 * Divides one fixed memory budget and per-mount disk pools among cache claims kept under a single
 * lock. The budget is computed once, at construction, from the probes. `claim`, `set_resizer` and
 * `release` each lock `claims_`, change the list, then call `resize_all_locked`, which recomputes
 * the automatic share and passes it to every automatic claim's resizer. Disk paths are resolved
 * through `existing_ancestor`, which walks `parent_path` until a stat succeeds, so mount ids and
 * free space can be found for directories not yet created.
 */
#include "vorn_core/vorn_data/cache/cache_registry.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"

namespace vorn::core {
namespace {

namespace trace = platform::trace;

constexpr std::string_view kTarget = "vorn_core::vorn_data::cache::registry";

std::uint64_t budget_from(const SystemProbes& probes) {
  // Falls back to the assumed size when the probe is absent, returns none or reports 0.
  std::uint64_t total_ram = kAssumedPhysicalMemory;
  if (probes.physical_memory) {
    if (auto reported = probes.physical_memory(); reported && *reported != 0) total_ram = *reported;
  }
  // 16 GiB / 32 gives 512 MiB, above the floor, so that is the budget; 8 GiB / 32 gives 256 MiB,
  // so the 320 MiB floor is used instead.
  const std::uint64_t budget = total_ram / kPhysicalMemoryDivisor > kMinMemoryBudget
                                   ? total_ram / kPhysicalMemoryDivisor
                                   : kMinMemoryBudget;
  trace::event(trace::Level::Info, kTarget, "cache registry initialized",
               {trace::field("total_ram", total_ram), trace::field("memory_budget", budget)});
  return budget;
}

}  // namespace

int stat_path(std::string_view path, struct stat* out) {
  // `c_str()` would end the path at the NUL and stat a different, shorter path.
  if (path.find('\0') != std::string_view::npos) return EINVAL;
  const std::string p(path);
  return ::stat(p.c_str(), out) == 0 ? 0 : errno;
}

int statvfs_path(std::string_view path, struct statvfs* out) {
  if (path.find('\0') != std::string_view::npos) return EINVAL;
  const std::string p(path);
  return ::statvfs(p.c_str(), out) == 0 ? 0 : errno;
}

SystemProbes SystemProbes::real() {
  SystemProbes p;
  p.physical_memory = []() -> std::optional<std::uint64_t> {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // `sysconf` gives -1 on failure; that, or a zero, becomes none rather than a bogus product.
    if (pages <= 0 || page_size <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  };
  p.stat = [](const std::string& path, struct stat* out) { return stat_path(path, out); };
  p.statvfs = [](const std::string& path, struct statvfs* out) { return statvfs_path(path, out); };
  return p;
}

std::optional<std::string> parent_path(std::string_view path) {
  // "a//b//" trims to "a//b", the last slash is found at index 2, then trailing slashes trim back
  // to "a". For "//a", `keep` reaches 0 and the result is "/".
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;  // empty, or the root
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return std::string();
  std::size_t keep = slash;
  while (keep > 0 && path[keep - 1] == '/') --keep;
  if (keep == 0) return std::string("/");
  return std::string(path.substr(0, keep));
}

// `probes_` is declared before `memory_budget_`, so `budget_from` reads the member rather than the
// moved-from parameter.
CacheRegistry::CacheRegistry(SystemProbes probes) : probes_(std::move(probes)), memory_budget_(budget_from(probes_)) {}

CacheRegistry& CacheRegistry::global() {
  static CacheRegistry* registry = new CacheRegistry(SystemProbes::real());  // never destroyed
  return *registry;
}

std::optional<std::string> CacheRegistry::existing_ancestor(const std::string& path) const {
  std::optional<std::string> p = path;
  while (p) {
    struct stat st{};
    if (probes_.stat(*p, &st) == 0) return p;
    // Stops when `parent_path` gives none, after the root or after "" for a relative path.
    p = parent_path(*p);
  }
  return std::nullopt;
}

std::optional<std::int64_t> CacheRegistry::mount_id(const std::string& path) const {
  auto existing = existing_ancestor(path);
  if (!existing) return std::nullopt;
  struct stat st{};
  // The ancestor is stat'ed a second time, here to read `st_dev`.
  if (probes_.stat(*existing, &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_dev);
}

std::uint64_t CacheRegistry::free_space(const std::string& path) const {
  auto existing = existing_ancestor(path);
  if (!existing) return 0;
  struct statvfs vfs{};
  if (probes_.statvfs(*existing, &vfs) != 0) return 0;
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::uint64_t CacheRegistry::per_auto_budget(std::uint64_t extra) {
  return per_auto_budget_locked(*claims_.lock(), extra);
}

std::uint64_t CacheRegistry::per_auto_budget_locked(const Claims& held, std::uint64_t extra) const {
  std::uint64_t explicit_claimed = 0;
  // `extra` counts automatic claims not yet in the list; `claim` passes 1 so that the new claim is
  // counted before it is pushed.
  std::uint64_t auto_count = extra;
  for (const Claim& c : held.claims) {
    if (c.auto_sized)
      ++auto_count;
    else
      explicit_claimed += c.explicit_bytes;
  }
  if (auto_count == 0) return 0;
  // Explicit claims beyond the budget leave 0 rather than wrapping around.
  const std::uint64_t left = memory_budget_ > explicit_claimed ? memory_budget_ - explicit_claimed : 0;
  // A budget of 512 MiB, 100 MiB explicit and 3 automatic claims gives 412 / 3, about 137 MiB
  // each.
  const std::uint64_t share = left / auto_count;
  if (share < kMinAutoShare) {
    trace::event(trace::Level::Warn, kTarget, "cache memory budget exhausted — auto-sized caches will be minimal",
                 {trace::field("memory_budget", memory_budget_), trace::field("explicit_claimed", explicit_claimed),
                  trace::field("auto_count", auto_count), trace::field("per_auto", share)});
    return 0;
  }
  return share;
}

void CacheRegistry::resize_all_locked(const Claims& held) const {
  bool any_auto = false;
  for (const Claim& c : held.claims) any_auto = any_auto || c.auto_sized;
  if (!any_auto) return;  // nothing to tell, and no share to compute (or warn about)
  const std::uint64_t share = per_auto_budget_locked(held, 0);
  for (const Claim& c : held.claims)
    if (c.auto_sized && c.resizer) c.resizer(share);
}

DiskClaim CacheRegistry::settle_auto_disk_locked(const Claims& held, const std::string& path) const {
  const std::optional<std::int64_t> mount = mount_id(path);
  if (!mount) {
    trace::event(trace::Level::Warn, kTarget, "could not determine mount id for disk cache path — disk disabled",
                 {trace::field("path", path)});
    // Mount 0 and pool 0 together mean this claim never blocks later claims on any mount.
    return DiskClaim{DiskClaim::Pool{path, 0, 0}};
  }
  for (const Claim& c : held.claims) {
    bool conflict = false;
    if (const auto* e = std::get_if<DiskClaim::Explicit>(&c.disk.v)) {
      const auto other = mount_id(e->path);
      conflict = other && *other == *mount;
    } else if (const auto* p = std::get_if<DiskClaim::Pool>(&c.disk.v)) {
      // A pool of 0 does not hold the mount, so a memory-only bundle leaves it free for the next
      // claim.
      conflict = p->mount_id == *mount && p->pool != 0;
    }
    if (conflict) {
      trace::event(trace::Level::Warn, kTarget,
                   "disk cache pool already claimed by another VornFileSystem on this mount — new bundle will run "
                   "memory-only. Set DiskCacheConfig::Enabled { max_size_bytes } to opt out of the first-wins rule.",
                   {trace::field("path", path), trace::field("mount_id", *mount)});
      return DiskClaim{DiskClaim::Pool{path, *mount, 0}};
    }
  }
  const std::uint64_t free = free_space(path);
  // With 50 GiB free the pool is 5 GiB; with less than 1000 MiB free it is 0. The minimum is
  // tested on free space, not on the pool.
  std::uint64_t pool = free / kDiskPoolDivisor;
  if (free < kMinFreeForPool) {
    trace::event(trace::Level::Warn, kTarget, "disk cache pool below minimum bundle size — disk disabled",
                 {trace::field("disk_free", free), trace::field("pool", pool), trace::field("path", path)});
    pool = 0;
  }
  return DiskClaim{DiskClaim::Pool{path, *mount, pool}};
}

ClaimGrant CacheRegistry::claim(bool auto_sized, std::uint64_t explicit_bytes, const DiskCacheConfig& disk) {
  auto held = claims_.lock();
  ClaimGrant grant;
  grant.id = held->next_id++;
  // Stays None when the config is neither Enabled nor Auto.
  DiskClaim settled;
  if (const auto* e = std::get_if<DiskCacheConfig::Enabled>(&disk.variant())) {
    settled.v = DiskClaim::Explicit{e->path, e->max_size_bytes};
    grant.disk_path = e->path;
    grant.disk_bytes = e->max_size_bytes;
  } else if (const auto* a = std::get_if<DiskCacheConfig::Auto>(&disk.variant())) {
    settled = settle_auto_disk_locked(*held, a->path);
    // `settle_auto_disk_locked` returns a Pool on every path, so `std::get` does not throw here.
    const auto& pool = std::get<DiskClaim::Pool>(settled.v);
    grant.disk_bytes = pool.pool;
    if (pool.pool != 0) grant.disk_path = a->path;
  }
  // After the push, `resize_all_locked` counts the same claims with `extra` 0, so existing claims
  // get this same share.
  grant.memory_bytes = auto_sized ? per_auto_budget_locked(*held, 1) : explicit_bytes;
  // The resizer starts null and is filled in by `set_resizer` with this id.
  held->claims.push_back(Claim{auto_sized, explicit_bytes, std::move(settled), grant.id, nullptr});
  resize_all_locked(*held);
  return grant;
}

void CacheRegistry::set_resizer(std::uint64_t id, Resizer resizer) {
  auto held = claims_.lock();
  for (Claim& c : held->claims) {
    if (c.id == id) {
      c.resizer = std::move(resizer);
      break;
    }
  }
  // Resizes even when no claim matched the id.
  resize_all_locked(*held);
}

void CacheRegistry::release(std::uint64_t id) {
  auto held = claims_.lock();
  // Ids come from `next_id` and are never reused, so at most one claim is removed.
  std::erase_if(held->claims, [id](const Claim& c) { return c.id == id; });
  resize_all_locked(*held);
}

}  // namespace vorn::core
