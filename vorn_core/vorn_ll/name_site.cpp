// The checks and the ignore test every name change of the inode layer
// starts with.
#include "vorn_core/vorn_ll/name_site.hpp"

#include <optional>
#include <utility>

namespace vorn::core {

namespace asio = boost::asio;

asio::awaitable<Result<NameSite, LlError>> name_site(LayerState& state, Places& places, std::uint64_t parent,
                                                     std::string name) {
  if (parent == kRootIno || state.table.is_org(parent)) co_return Err(LlError(LlError::OutsideRepoInterior{parent}));
  {
    std::optional<InodeEntry> p = state.table.entry(parent);
    if (p && p->detached) co_return Err(LlError(LlError::Stale{parent}));
  }
  VORN_CO_TRY(RepoContext dir, places.walk_to_repo_root(parent));
  std::string path = dir.path.empty() ? std::move(name) : dir.path + "/" + name;
  co_await places.parent_ignore_context(dir.org, dir.repo, dir.path, parent);
  // Always as a non-directory, whatever the name is.
  const bool ignored = state.data->is_ignored(dir.org, dir.repo, path, false);
  co_return NameSite{std::move(dir), std::move(path), ignored};
}

}  // namespace vorn::core
