// Repository context of inodes: the small lookups over the configuration and
// the mounted-repository filter, and paths in a directory (the walks up the
// parents are `Places`', places.cpp, over the table's memo).
#include "vorn_core/vorn_ll/repo_context.hpp"

namespace vorn::core {

void RepoContext::debug_fmt(platform::debug::DebugWriter& w) const {
  w.debug_struct("RepoContext").field("org", org).field("repo", repo).field("path", path).finish();
}

bool repo_name_allowed(const std::optional<std::set<std::string>>& mounted, std::string_view name) {
  if (!mounted) return true;
  return mounted->contains(std::string(name));
}

const RepoConfig* find_repo_config(const OrgConfig* org, std::string_view repo) {
  if (org == nullptr) return nullptr;
  for (const RepoConfig& r : org->repos)
    if (r.name == repo) return &r;
  return nullptr;
}

std::string child_path(const RepoContext& dir, std::string_view name) {
  if (dir.path.empty()) return std::string(name);
  std::string path = dir.path;
  path.push_back('/');
  path.append(name);
  return path;
}

RepoContext dir_of(RepoContext at) {
  const std::size_t cut = at.path.rfind('/');
  at.path.resize(cut == std::string::npos ? 0 : cut);
  return at;
}

}  // namespace vorn::core
