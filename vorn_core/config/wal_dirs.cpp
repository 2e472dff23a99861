/*
 * Computes write-buffer and working directory paths from TMPDIR without touching the file system.
 * resolve_wal_dir moves the write-buffer directory under the disk cache only when the configured
 * one names the current default, as judged by same_directory_name. unique_temp_dir builds fresh
 * names from the process ID and one shared counter.
 */
#include "vorn_core/config/wal_dirs.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <iterator>
#include <cstdlib>

namespace vorn::core {
namespace {
// Shared by all prefixes. Relaxed ordering is enough because only distinct values are needed, not
// ordering with other memory.
std::atomic<std::uint64_t> g_temp_dir_counter{0};
}  // namespace

std::filesystem::path temp_dir() {
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  if (env != nullptr && *env != '\0') return std::filesystem::path(env);
  return std::filesystem::path("/tmp");
}

std::filesystem::path default_wal_dir() { return temp_dir() / "vornfs-wal"; }

bool same_directory_name(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Component by component, skipping the "." and the empty components that
  // "/./", "//" and a trailing "/" leave; ".." is kept (a link may sit before it).
  auto next = [](std::filesystem::path::const_iterator it, std::filesystem::path::const_iterator end) {
    while (it != end && (it->empty() || *it == ".")) ++it;
    return it;
  };
  // Both iterators start past any leading empty or "." components.
  auto ia = next(a.begin(), a.end());
  auto ib = next(b.begin(), b.end());
  while (ia != a.end() && ib != b.end()) {
    if (*ia != *ib) return false;
    ia = next(std::next(ia), a.end());
    ib = next(std::next(ib), b.end());
  }
  // The paths are equal only if both run out together, so a/b against a/b/c is false.
  return ia == a.end() && ib == b.end();
}

std::filesystem::path resolve_wal_dir(const std::filesystem::path& configured,
                                      const std::optional<std::filesystem::path>& disk_cache_path) {
  // The default is recomputed from the current TMPDIR on each call. For example, with TMPDIR
  // unset, a configured "/tmp/./vornfs-wal/" and a disk cache "/cache" give "/cache/wal".
  if (disk_cache_path && same_directory_name(configured, default_wal_dir())) return *disk_cache_path / "wal";
  return configured;
}

std::filesystem::path unique_temp_dir(std::string_view prefix) {
  const std::uint64_t n = g_temp_dir_counter.fetch_add(1, std::memory_order_relaxed);
  // For example, prefix "x" in process 42 gives "<temp>/x-42-0" first, then "x-42-1".
  return temp_dir() / fmt::format("{}-{}-{}", prefix, ::getpid(), n);
}

}  // namespace vorn::core
