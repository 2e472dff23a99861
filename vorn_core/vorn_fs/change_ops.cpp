// The repository's changes, bookmarks and multiplayer session: each the
// inode or data layer's operation of the same name, in the path layer's
// terms.
#include <fmt/format.h>

#include "vorn_core/vorn_fs/ll_terms.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {

namespace asio = boost::asio;

namespace {

// A repository outside `mountedRepos` is refused here as a path in it is.
std::optional<FsError> unmounted(const VornLL& ll, const std::string& org, const std::string& repo) {
  if (ll.is_repo_mounted(org, repo)) return std::nullopt;
  return FsError(LlError(LlError::NotMounted{org, repo}));
}

// A revision the service does not know, said in the caller's terms (not
// the service's status and the revision's debug form).
FsError naming_rev(FsError error, const std::string& org, const std::string& repo, const sdk::Rev& rev) {
  const auto* ll = error.get_if<LlError>();
  const DataError* data = ll != nullptr ? ll->get_if<DataError>() : nullptr;
  const DataError::Sdk* failed = data != nullptr ? data->get_if<DataError::Sdk>() : nullptr;
  const sdk::VcsError* vcs = failed != nullptr ? failed->source.vcs() : nullptr;
  if (vcs == nullptr || vcs->status().code != sdk::Status::Code::NotFound) return error;
  if (const auto* bookmark = std::get_if<sdk::Rev::Bookmark>(&rev.variant())) {
    return FsError(FsError::InvalidArgument{
        fmt::format("bookmark '{}' not found in {}/{} (listBookmarks names them)", bookmark->name, org, repo)});
  }
  if (const auto* change = std::get_if<sdk::Rev::Change>(&rev.variant())) {
    return FsError(FsError::InvalidArgument{
        fmt::format("change {} not found in {}/{} (listChanges names them)", change->id, org, repo)});
  }
  return error;
}

}  // namespace

#define VORN_REFUSE_UNMOUNTED(org, repo) \
  if (auto refused = unmounted(*ll_, org, repo)) co_return Err(std::move(*refused))

asio::awaitable<Result<sdk::ChangeId, FsError>> VornFs::new_change(std::string org, std::string repo, sdk::Rev rev,
                                                                   std::optional<std::string> message) {
  VORN_REFUSE_UNMOUNTED(org, repo);
  auto made = co_await in_fs_terms(ll_->new_change(org, repo, rev, std::move(message)));
  if (!made) co_return Err(naming_rev(std::move(made).error(), org, repo, rev));
  co_return made;
}

asio::awaitable<Result<sdk::ChangeId, FsError>> VornFs::edit_change(std::string org, std::string repo, sdk::Rev rev,
                                                                    bool multiplayer) {
  VORN_REFUSE_UNMOUNTED(org, repo);
  auto edited = co_await in_fs_terms(ll_->edit_change(org, repo, rev, multiplayer));
  if (!edited) co_return Err(naming_rev(std::move(edited).error(), org, repo, rev));
  co_return edited;
}

asio::awaitable<Result<std::pair<sdk::ChangeId, sdk::CommitId>, FsError>> VornFs::current_change(std::string org,
                                                                                                 std::string repo) {
  VORN_REFUSE_UNMOUNTED(org, repo);
  co_return co_await in_fs_terms(ll_->current_change(std::move(org), std::move(repo)));
}

asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>, FsError>> VornFs::list_changes(
    std::string org, std::string repo, std::uint64_t limit) {
  VORN_REFUSE_UNMOUNTED(org, repo);
  co_return co_await in_fs_terms(ll_->list_changes(std::move(org), std::move(repo), limit));
}

asio::awaitable<Result<std::vector<std::string>, FsError>> VornFs::list_bookmarks(std::string org, std::string repo) {
  VORN_REFUSE_UNMOUNTED(org, repo);
  co_return co_await in_fs_terms(ll_->list_bookmarks(std::move(org), std::move(repo)));
}

asio::awaitable<Result<void, FsError>> VornFs::create_bookmark(std::string org, std::string repo,
                                                               std::string bookmark) {
  VORN_REFUSE_UNMOUNTED(org, repo);
  auto rev = co_await ll_->current_rev(org, repo);
  if (!rev) co_return Err(FsError(std::move(rev).error()));
  co_return co_await in_fs_terms(
      ll_->create_bookmark(std::move(org), std::move(repo), std::move(bookmark), std::move(*rev)));
}

asio::awaitable<Result<void, FsError>> VornFs::move_bookmark(std::string org, std::string repo, std::string bookmark,
                                                             sdk::ChangeId change) {
  VORN_REFUSE_UNMOUNTED(org, repo);
  sdk::Rev rev = sdk::Rev::Change{std::move(change)};
  auto moved = co_await in_fs_terms(ll_->move_bookmark(org, repo, std::move(bookmark), rev));
  if (!moved) co_return Err(naming_rev(std::move(moved).error(), org, repo, rev));
  co_return moved;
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

#undef VORN_REFUSE_UNMOUNTED

}  // namespace vorn::core
