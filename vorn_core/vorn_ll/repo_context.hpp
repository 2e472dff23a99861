// Repository context of an inode: which organisation and repository it lies
// in and its path inside the repository, plus the small lookups over the
// configuration and the mounted-repository filter that the inode operations
// share, and the bound of every walk up the parents. The walks over the inode
// table are members of `Places` (places.hpp).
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

// The most inode entries one walk up the parents reads before it passes a
// repository root: an inode at most 4095 levels below its repository root
// resolves.
inline constexpr std::uint64_t kMaxParentWalkDepth = 4096;

// One step of `walk_parents`: where the walk goes next (none: it ends here)
// and whether the entry just read is a repository root (its parent an
// organisation).
struct ParentStep {
  std::optional<std::uint64_t> next;
  bool repo_root = false;
};
enum class ParentWalkEnd { kEnded, kTooDeep };

// Every walk up the parents: `step(at, depth)` reads `at`, `depth` parents
// above `addr`, and says where to go. The walk reads at most
// `kMaxParentWalkDepth` entries up to and including a repository root, and
// past one only its organisation and the root; a longer chain (a loop, a
// chain too deep to resolve) ends it with kTooDeep.
template <class Step>
ParentWalkEnd walk_parents(std::uint64_t addr, Step&& step) {
  std::uint64_t limit = kMaxParentWalkDepth;
  for (std::uint64_t depth = 0, at = addr; depth < limit; ++depth) {
    const ParentStep s = step(at, depth);
    if (!s.next) return ParentWalkEnd::kEnded;
    if (s.repo_root) limit = depth + 3;
    at = *s.next;
  }
  return ParentWalkEnd::kTooDeep;
}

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

// `name`'s repository path in the directory `dir`.
std::string child_path(const RepoContext& dir, std::string_view name);
// The directory holding the entry at `at`.
RepoContext dir_of(RepoContext at);

}  // namespace vorn::core
