// The names git reserves in a tree. git will not check out a tree that
// holds ".git" in any letter case, so neither the path calls nor a session's
// file index accept one: it could be listed but never used. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn::core {

// Whether the path component `name` is ".git" in any letter case.
inline bool is_git_dir_name(std::string_view name) {
  constexpr std::string_view kGit = ".git";
  if (name.size() != kGit.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != kGit[i]) return false;
  }
  return true;
}

}  // namespace vorn::core
