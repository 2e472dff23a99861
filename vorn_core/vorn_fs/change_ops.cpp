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

// The step a NOT_FOUND from the service answered (the data layer's name
// for it), or null for any other failure.
const SdkContext* not_found_at(const FsError& error) {
  const auto* ll = error.get_if<LlError>();
  const DataError* data = ll != nullptr ? ll->get_if<DataError>() : nullptr;
  const DataError::Sdk* failed = data != nullptr ? data->get_if<DataError::Sdk>() : nullptr;
  const sdk::VcsError* vcs = failed != nullptr ? failed->source.vcs() : nullptr;
  if (vcs == nullptr || vcs->status().code != sdk::Status::Code::NotFound) return nullptr;
  return &failed->context;
}

FsError bookmark_not_found(const std::string& name, const std::string& org, const std::string& repo) {
  return FsError(FsError::InvalidArgument{
      fmt::format("bookmark '{}' not found in {}/{} (listBookmarks names them)", name, org, repo)});
}

// A revision the service does not know, said in the caller's terms (not
// the service's status and the revision's debug form). Only a NOT_FOUND of
// `lookup`, the step that looks the revision up, is about it: one of a later
// step (the commit it led to, a take-back's path) is shown as it is.
FsError naming_rev(FsError error, const std::string& org, const std::string& repo, const sdk::Rev& rev,
                   std::string_view lookup) {
  const SdkContext* at = not_found_at(error);
  if (at == nullptr || at->op != lookup) return error;
  if (const auto* bookmark = std::get_if<sdk::Rev::Bookmark>(&rev.variant()))
    return bookmark_not_found(bookmark->name, org, repo);
  if (const auto* change = std::get_if<sdk::Rev::Change>(&rev.variant())) {
    return FsError(FsError::InvalidArgument{
        fmt::format("change {} not found in {}/{} (listChanges names them)", change->id, org, repo)});
  }
  return error;
}

}  // namespace

#define VORN_REFUSE_UNMOUNTED(org, repo) \
  if (auto refused = unmounted(*ll_, org, repo)) co_return Err(std::move(*refused))

// The repository's state first, made from its configured start: a start the
// service does not know is not the call's argument.
#define VORN_ENSURE_REPO(org, repo) VORN_CO_TRY_VOID(co_await in_fs_terms(ll_->repo_handle(org, repo)))

asio::awaitable<Result<sdk::ChangeId, FsError>> VornFs::new_change(std::string org, std::string repo, sdk::Rev rev,
                                                                   std::optional<std::string> message) {
  VORN_REFUSE_UNMOUNTED(org, repo);
  VORN_ENSURE_REPO(org, repo);
  auto made = co_await in_fs_terms(ll_->new_change(org, repo, rev, std::move(message)));
  if (!made) co_return Err(naming_rev(std::move(made).error(), org, repo, rev, "create_from_rev"));
  co_return made;
}

asio::awaitable<Result<sdk::ChangeId, FsError>> VornFs::edit_change(std::string org, std::string repo, sdk::Rev rev,
                                                                    bool multiplayer) {
  VORN_REFUSE_UNMOUNTED(org, repo);
  VORN_ENSURE_REPO(org, repo);
  auto edited = co_await in_fs_terms(ll_->edit_change(org, repo, rev, multiplayer));
  if (!edited) co_return Err(naming_rev(std::move(edited).error(), org, repo, rev, "resolve_rev"));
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
  VORN_ENSURE_REPO(org, repo);
  sdk::Rev rev = sdk::Rev::Change{std::move(change)};
  // The change is resolved first; then the bookmark is read and moved, and a
  // NOT_FOUND of either of those is about the bookmark.
  auto moved = co_await in_fs_terms(ll_->move_bookmark(org, repo, bookmark, rev));
  if (moved) co_return moved;
  const SdkContext* at = not_found_at(moved.error());
  if (at != nullptr && (at->op == "resolve_ref" || at->op == "move_bookmark"))
    co_return Err(bookmark_not_found(bookmark, org, repo));
  co_return Err(naming_rev(std::move(moved).error(), org, repo, rev, "resolve_rev"));
}

std::optional<platform::rt::BroadcastReceiver<MpEvent>> VornFs::mp_events(const std::string& org,
                                                                          const std::string& repo) const {
  return ll_->mp_events(org, repo);
}

std::uint32_t VornFs::mp_peer_count(const std::string& org, const std::string& repo) const {
  return ll_->mp_peer_count(org, repo);
}

#undef VORN_ENSURE_REPO
#undef VORN_REFUSE_UNMOUNTED

}  // namespace vorn::core
