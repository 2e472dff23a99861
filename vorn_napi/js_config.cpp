/*
 * Translates the constructor's converted configuration into the core VornFsConfig, starting from
 * the defaults and adding the one organisation, the access mode, the disk cache and the endpoints.
 * Checks return at their first failure, in this order: the repositories' revisions, the
 * mountedRepos string, then the disk cache path and size. The disk cache path is checked against
 * the file system with stat before any cache is made.
 */
#include "vorn_napi/js_config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/debug/debug.hpp"
#include "vorn_napi/checks.hpp"

namespace vorn::napi {

std::string trim_api_base_url(std::string value) {
  if (value.ends_with("/v1")) value.resize(value.size() - 3);
  return value;
}

Result<core::VornFsConfig, BindingError> make_vorn_fs_config(JsVornFileSystemConfig config) {
  std::vector<core::RepoConfig> repos;
  repos.reserve(config.repos.size());
  for (JsRepoConfig& repo : config.repos) {
    // Each repository's revision is checked in turn; the first failure returns before the mounted
    // set is looked at.
    VORN_TRY(std::optional<sdk::Rev> rev, revision_arg(repo.bookmark, repo.change_id));
    repos.push_back(core::RepoConfig{std::move(repo.name), std::move(rev)});
  }

  std::optional<std::set<std::string>> mounted;
  if (config.mounted_repos) {
    if (auto* text = std::get_if<std::string>(&*config.mounted_repos)) {
      // The only string accepted is "all", which leaves `mounted` unset.
      if (*text != "all") {
        std::string quoted;
        platform::debug::append_quoted(quoted, shown_text(*text));
        return Err(BindingError::invalid_arg(
            fmt::format("mountedRepos must be an array of repo names or the string \"all\", got {}", quoted)));
      }
    } else {
      auto& names = std::get<std::vector<std::string>>(*config.mounted_repos);
      // The set drops duplicate names and orders them. An empty array also leaves `mounted` unset,
      // the same as "all" or no field.
      std::set<std::string> set(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
      if (!set.empty()) mounted = std::move(set);
    }
  }

  core::VornFsConfig out = core::VornFsConfig::defaults();
  std::vector<core::OrgConfig> orgs;
  orgs.push_back(
      core::OrgConfig{std::move(config.org), std::move(config.api_key), std::move(repos), std::move(mounted)});
  out.set_orgs(std::move(orgs));
  // An absent mode is not Ro, so it gives ReadWrite.
  out.access_mode = config.mode == RwMode::Ro ? core::AccessMode::ReadOnly : core::AccessMode::ReadWrite;

  if (config.cache && config.cache->disk_cache) {
    JsDiskCacheConfig& disk = *config.cache->disk_cache;
    // Refused before anything exists on disk: an empty path would mean the
    // current directory, and the file system would cut a path at its NUL.
    if (disk.path.empty()) return Err(BindingError::invalid_arg("disk_cache.path must not be empty"));
    if (disk.path.find('\0') != std::string::npos) {
      std::string quoted;
      platform::debug::append_quoted(quoted, shown_text(disk.path));
      return Err(
          BindingError::invalid_arg(fmt::format("disk_cache.path must not contain a NUL character, got {}", quoted)));
    }
    // A file where the directory should be (or on its way) would fail deep
    // inside the cache's set-up, naming neither the field nor the path.
    struct stat st {};
    const int found = ::stat(disk.path.c_str(), &st);
    // Refused when the path exists and is not a directory, or when stat fails with ENOTDIR because
    // a component is a file (for example "/tmp/f/cache" where /tmp/f is a file). Other failures,
    // such as ENOENT, pass, as the directory can still be made.
    if ((found == 0 && !S_ISDIR(st.st_mode)) || (found != 0 && errno == ENOTDIR)) {
      std::string quoted;
      platform::debug::append_quoted(quoted, shown_text(disk.path));
      return Err(BindingError::invalid_arg(fmt::format(
          "disk_cache.path must name a directory (or where one can be made), but {} is or runs through a file",
          quoted)));
    }
    // A given size must be non-negative and finite and fixes the limit; without one the cache is
    // Auto with only its path.
    if (disk.max_size_bytes) {
      VORN_TRY(std::uint64_t max, non_negative_finite("disk_cache.max_size_bytes", *disk.max_size_bytes));
      out.disk_cache = core::DiskCacheConfig::Enabled{std::move(disk.path), max};
    } else {
      out.disk_cache = core::DiskCacheConfig::Auto{std::move(disk.path)};
    }
  }
  if (config.api_base_url) out.api_base_url = trim_api_base_url(std::move(*config.api_base_url));
  if (config.vcs_url) out.vcs_url = std::move(*config.vcs_url);
  return out;
}

}  // namespace vorn::napi
