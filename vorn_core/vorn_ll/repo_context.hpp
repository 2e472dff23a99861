// Repository context of an inode: which organisation and repository it lies
// in and its path inside the repository, plus the small lookups over the
// configuration and the mounted-repository filter that the inode operations
// share. The walks themselves are members of `VornLL` (repo_context.cpp).
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/debug/debug.hpp"
#include "vorn_core/config/config.hpp"

namespace vorn::core {

// The most inode entries one walk up the parents reads: an inode at most
// 4095 levels below its repository root resolves.
inline constexpr std::uint64_t kMaxParentWalkDepth = 4096;

// Where an inode lies. `path` is the names below the repository root joined
// with "/"; empty for the repository root itself.
struct RepoContext {
  std::string org;
  std::string repo;
  std::string path;

  void debug_fmt(platform::debug::DebugWriter& w) const;
  friend bool operator==(const RepoContext&, const RepoContext&) = default;
};

// No set lets every name in; an empty set none; otherwise membership.
bool repo_name_allowed(const std::optional<std::set<std::string>>& mounted, std::string_view name);

// Advances `it` to the first organisation entry named `name` and returns it,
// leaving `it` just after it; null (with `it` at `end`) when there is none.
template <class It>
const OrgConfig* find_name(It& it, It end, std::string_view name) {
  for (; it != end; ++it) {
    if (it->name == name) {
      const OrgConfig* found = &*it;
      ++it;
      return found;
    }
  }
  return nullptr;
}

// The first repository entry of `org` named `repo`; null when `org` is null
// or has no such entry.
const RepoConfig* find_repo_config(const OrgConfig* org, std::string_view repo);

}  // namespace vorn::core
