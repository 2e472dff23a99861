// The repository's changes, bookmarks and multiplayer session: each the
// inode or data layer's operation of the same name, in the path layer's
// terms.
#include "vorn_core/vorn_fs/ll_terms.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {

namespace asio = boost::asio;

asio::awaitable<Result<sdk::ChangeId, FsError>> VornFs::new_change(std::string org, std::string repo, sdk::Rev rev,
                                                                   std::optional<std::string> message) {
  co_return co_await in_fs_terms(ll_->new_change(std::move(org), std::move(repo), std::move(rev), std::move(message)));
}

asio::awaitable<Result<sdk::ChangeId, FsError>> VornFs::edit_change(std::string org, std::string repo, sdk::Rev rev,
                                                                    bool multiplayer) {
  co_return co_await in_fs_terms(ll_->edit_change(std::move(org), std::move(repo), std::move(rev), multiplayer));
}

asio::awaitable<Result<std::pair<sdk::ChangeId, sdk::CommitId>, FsError>> VornFs::current_change(std::string org,
                                                                                                 std::string repo) {
  co_return co_await in_fs_terms(ll_->current_change(std::move(org), std::move(repo)));
}

asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>, FsError>> VornFs::list_changes(
    std::string org, std::string repo, std::uint64_t limit) {
  co_return co_await in_fs_terms(ll_->list_changes(std::move(org), std::move(repo), limit));
}

asio::awaitable<Result<std::vector<std::string>, FsError>> VornFs::list_bookmarks(std::string org, std::string repo) {
  co_return co_await in_fs_terms(ll_->list_bookmarks(std::move(org), std::move(repo)));
}

asio::awaitable<Result<void, FsError>> VornFs::create_bookmark(std::string org, std::string repo,
                                                               std::string bookmark) {
  auto rev = co_await ll_->current_rev(org, repo);
  if (!rev) co_return Err(FsError(std::move(rev).error()));
  co_return co_await in_fs_terms(
      ll_->create_bookmark(std::move(org), std::move(repo), std::move(bookmark), std::move(*rev)));
}

asio::awaitable<Result<void, FsError>> VornFs::move_bookmark(std::string org, std::string repo, std::string bookmark,
                                                             sdk::ChangeId change) {
  sdk::Rev rev = sdk::Rev::Change{std::move(change)};
  co_return co_await in_fs_terms(
      ll_->move_bookmark(std::move(org), std::move(repo), std::move(bookmark), std::move(rev)));
}

std::optional<platform::rt::BroadcastReceiver<MpEvent>> VornFs::mp_events(const std::string& org,
                                                                          const std::string& repo) const {
  auto state = ll_->vorn_data()->repo_state(org, repo);
  if (!state) return std::nullopt;
  return state->backend->subscribe();
}

std::uint32_t VornFs::mp_peer_count(const std::string& org, const std::string& repo) const {
  // A repository that is unknown, unused or single-player has no other peers.
  auto state = ll_->vorn_data()->repo_state(org, repo);
  return state ? state->backend->peer_count() : 0;
}

}  // namespace vorn::core
