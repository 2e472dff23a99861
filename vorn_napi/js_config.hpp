// The constructor's configuration object after conversion (plain values read
// on the JavaScript thread), and its translation into the core configuration
// `VornFsConfig`. Plain values; the translation is a pure function.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"
#include "vorn_core/config/config.hpp"
#include "vorn_napi/binding_error.hpp"

namespace vorn::napi {

enum class RwMode { Ro, Rw };

struct JsRepoConfig {
  std::string name;
  std::optional<std::string> bookmark;
  std::optional<std::string> change_id;
};

struct JsDiskCacheConfig {
  std::string path;
  std::optional<double> max_size_bytes;
};

struct JsCacheConfig {
  std::optional<JsDiskCacheConfig> disk_cache;
};

struct JsTelemetryConfig {
  std::optional<std::string> log_level;
};

// `mountedRepos`: an array of names or one string.
using JsMountedRepos = std::variant<std::vector<std::string>, std::string>;

struct JsVornFileSystemConfig {
  std::string org;
  platform::trace::Secret<std::string> api_key;
  std::vector<JsRepoConfig> repos;
  std::optional<JsMountedRepos> mounted_repos;
  std::optional<JsCacheConfig> cache;
  std::optional<std::string> api_base_url;
  std::optional<std::string> vcs_url;
  std::optional<JsTelemetryConfig> telemetry;
  std::optional<RwMode> mode;
};

// `value` without one trailing "/v1" (when it ends with one).
std::string trim_api_base_url(std::string value);

// The core configuration: VornFsConfig::defaults() with the one organisation,
// the access mode, the disk cache and the endpoints of `config`. Consumes
// the repositories first, then the mounted set, then the disk cache size.
// Errors (InvalidArg): those of revision_arg per repository; "mountedRepos
// must be an array of repo names or the string \"all\", got {quoted}"; the
// non_negative_finite error for "disk_cache.max_size_bytes".
[[nodiscard]] Result<core::VornFsConfig, BindingError> make_vorn_fs_config(JsVornFileSystemConfig config);

}  // namespace vorn::napi
