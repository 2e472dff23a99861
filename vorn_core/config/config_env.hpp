// Where the configuration files of this user may be: the home directory
// (HOME, else the account record) and the system directory. Nothing here reads
// a configuration file; the global ignore rules live beside the first one that
// exists. Plain values, thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::core {

// Where configuration files may be. Tests build one by hand; the program
// uses `from_process()`.
struct ConfigEnv {
  std::optional<std::string> home;          // HOME; nullopt when unset
  std::optional<std::string> account_home;  // the current user's account record
  std::filesystem::path etc_dir = "/etc";   // holds the last candidate, "vorn/config.toml"

  // HOME from the environment, the account record of the real user ID.
  static ConfigEnv from_process();
};

// The possible configuration files in order: "<home>/.config/vorn/config.toml"
// when a home directory is known (HOME when set and not empty, else the
// account's when not empty), then "<etc_dir>/vorn/config.toml".
std::vector<std::filesystem::path> config_file_candidates(const ConfigEnv& env);

}  // namespace vorn::core
