/*
 * Works out where configuration files may sit. from_process reads HOME and the account record of
 * the real user ID, and config_file_candidates turns that into an ordered list, the home path
 * first and the system path last. The account lookup lets an unset or empty HOME still yield a
 * home path.
 */
#include "vorn_core/config/config_env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vorn::core {
namespace {

// Looks up the real user's home directory through the reentrant getpwuid_r, which writes into a
// caller-owned buffer.
std::optional<std::string> account_home_dir() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, and 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (true) {
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small. It doubles (16384 to 32768, and so on) and retries,
    // stopping once it reaches 1 MiB, where a further ERANGE falls to the nullopt below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // rc 0 with found null means the user ID has no account entry.
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr) return std::nullopt;
    return std::string(pw.pw_dir);
  }
}

}  // namespace

ConfigEnv ConfigEnv::from_process() {
  ConfigEnv env;
  if (const char* home = std::getenv("HOME")) env.home = home;
  env.account_home = account_home_dir();
  return env;
}

std::vector<std::filesystem::path> config_file_candidates(const ConfigEnv& env) {
  std::vector<std::filesystem::path> out;
  std::optional<std::string> home;
  // An empty HOME counts as unset, so the account record's directory is used then.
  if (env.home && !env.home->empty()) {
    home = env.home;
  } else if (env.account_home && !env.account_home->empty()) {
    home = env.account_home;
  }
  if (home) out.push_back(std::filesystem::path(*home) / ".config" / "vorn" / "config.toml");
  // The system candidate is added unconditionally, so the list is never empty.
  out.push_back(env.etc_dir / "vorn" / "config.toml");
  return out;
}

}  // namespace vorn::core
