// Removal of a whole directory tree of a session in one document edit.
#include "vorn_core/vorn_data/mp/mp_backend.hpp"
#include "vorn_core/vorn_ll/names.hpp"

namespace vorn::core {

namespace asio = boost::asio;

// Deletes the directory `name` under `parent` with its whole subtree in one document edit, then
// commits and republishes the parent's stored oids. Returns false, having changed nothing, when
// the repository is not in a session, its backend is not a session backend, or `name` is not a
// tree.
asio::awaitable<Result<bool, LlError>> Names::remove_session_tree(std::uint64_t parent, std::string name) {
  VORN_CO_TRY(RepoContext dir, places_.walk_to_repo_root(parent));
  if (!state_.mp_repos.contains(RepoKey(dir.org, dir.repo))) co_return false;
  VORN_CO_TRY(WriteSite site, co_await sites_.begin_write(parent, dir.org, dir.repo));
  const std::shared_ptr<Backend> backend = site.write.handle.backend();
  auto* session = dynamic_cast<MpBackend*>(backend.get());
  if (session == nullptr) co_return false;
  VORN_CO_TRY(std::optional<TreeItem> item, co_await lookups_.tree_item(site.at, parent, name));
  if (!item || !item->target.get_if<TreeItemTarget::Tree>()) co_return false;
  RepoContext at{site.at.org, site.at.repo, child_path(site.at, name)};
  // Journalled before the edit, so a failed delete is abandoned with the site's journal.
  sites_.journal().journal_removal(site, at, std::move(*item));
  auto deleted = co_await session->delete_tree(site.write.change_id, at.path);
  if (!deleted) co_return Err(co_await sites_.journal().abandon(site, LlError(DataError(std::move(deleted).error()))));
  VORN_CO_TRY(sdk::CommitId stored, co_await sites_.journal().commit(site));
  VORN_CO_TRY(PathOids read, co_await sites_.journal().read_stored_oids(parent, site.at, std::nullopt, stored));
  // The oids read back after the commit are set under the table's publish.
  state_.table.publish([&] { sites_.set_path_oids(read); });
  co_return true;
}

// Forgets the child inode only when the stored tree no longer lists `name`; otherwise fails with
// NotEmpty.
asio::awaitable<Result<void, LlError>> Names::drop_removed_dir(std::uint64_t parent, std::string name) {
  VORN_CO_TRY(RepoContext dir, places_.walk_to_repo_root(parent));
  VORN_CO_TRY(bool listed, co_await lookups_.child_in_tree(std::move(dir), parent, name));
  if (listed) co_return Err(LlError(LlError::NotEmpty{parent, std::move(name)}));
  inodes_.forget_child(parent, std::move(name));
  inodes_.touch_inode(parent);
  co_return Result<void, LlError>{};
}

}  // namespace vorn::core
