// What a removal or a copy finds at the service under a name.
#include "vorn_core/vorn_ll/names.hpp"

namespace vorn::core {

namespace asio = boost::asio;

// Walks up from parent to its repository root, then looks the name up in that directory's tree. A
// missing item is an empty optional rather than an error. A found one comes back with parent, the
// child's own context and the item. Errors from the walk or the lookup are returned as they are.
asio::awaitable<Result<std::optional<Removed>, LlError>> Names::stored_entry(std::uint64_t parent, std::string name) {
  VORN_CO_TRY(RepoContext dir, places_.walk_to_repo_root(parent));
  // `at` has to be built here, before `dir` and `name` are moved into the lookup on the next line.
  RepoContext at{dir.org, dir.repo, child_path(dir, name)};
  VORN_CO_TRY(std::optional<TreeItem> item, co_await lookups_.tree_item(std::move(dir), parent, std::move(name)));
  if (!item) co_return std::optional<Removed>{};
  co_return std::optional<Removed>(Removed{parent, std::move(at), std::move(*item)});
}

// Does the same walk and lookup as stored_entry, but an absent item stays inside Copied as an
// empty optional. The commit id is default-made and the last field is left empty.
asio::awaitable<Result<Copied, LlError>> Names::copy_target(std::uint64_t parent, std::string name) {
  VORN_CO_TRY(RepoContext dir, places_.walk_to_repo_root(parent));
  RepoContext at{dir.org, dir.repo, child_path(dir, name)};
  VORN_CO_TRY(std::optional<TreeItem> item, co_await lookups_.tree_item(std::move(dir), parent, std::move(name)));
  co_return Copied{parent, std::move(at), std::move(item), sdk::CommitId(), std::nullopt};
}

}  // namespace vorn::core
