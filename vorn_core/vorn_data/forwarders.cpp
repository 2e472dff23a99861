// Forwarders of VornData: metadata, change and bookmark listings passed
// straight to the repository's backend.
#include <utility>

#include "vorn_core/vorn_data/vorn_data.hpp"

namespace vorn::core {

namespace asio = boost::asio;

// The outer Result fails only when repo_state fails. The backend's VcsError stays in the inner
// Result instead of becoming a DataError.
asio::awaitable<Result<Result<std::map<std::string, std::string>, sdk::VcsError>, DataError>> VornData::get_xattrs(
    std::string org, std::string repo, std::string path) {
  VORN_CO_TRY(RepoState state, repo_state(org, repo));
  auto outcome = co_await state.backend->get_xattrs(std::move(path));
  // std::in_place builds a successful outer Result around the inner one, whether that inner one
  // holds a value or an error.
  co_return Result<decltype(outcome), DataError>(std::in_place, std::move(outcome));
}

// Same nesting as get_xattrs. The inner success is the list of strings the backend returns.
asio::awaitable<Result<Result<std::vector<std::string>, sdk::VcsError>, DataError>> VornData::set_xattrs(
    std::string org, std::string repo, std::string path, std::vector<sdk::XattrChange> entries) {
  VORN_CO_TRY(RepoState state, repo_state(org, repo));
  auto outcome = co_await state.backend->set_xattrs(std::move(path), std::move(entries));
  co_return Result<decltype(outcome), DataError>(std::in_place, std::move(outcome));
}

// Same nesting. The inner value is the backend's bool result.
asio::awaitable<Result<Result<bool, sdk::VcsError>, DataError>> VornData::clear_xattrs(std::string org,
                                                                                       std::string repo,
                                                                                       std::string path) {
  VORN_CO_TRY(RepoState state, repo_state(org, repo));
  auto outcome = co_await state.backend->clear_xattrs(std::move(path));
  co_return Result<decltype(outcome), DataError>(std::in_place, std::move(outcome));
}

// The parameters arrive as (take, from) but the backend is called with (from, take). Unlike the
// xattr calls, a backend error here becomes the DataError.
asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>, DataError>> VornData::list_changes(
    std::string org, std::string repo, std::uint64_t take, sdk::CommitId from) {
  VORN_CO_TRY(RepoState state, repo_state(org, repo));
  auto listed = co_await state.backend->list_changes(from, take);
  if (!listed) co_return Err(DataError(std::move(listed).error()));
  co_return std::move(*listed);
}

// A backend failure is converted to DataError; the names are returned as the backend listed them.
asio::awaitable<Result<std::vector<std::string>, DataError>> VornData::list_bookmarks(std::string org,
                                                                                      std::string repo) {
  VORN_CO_TRY(RepoState state, repo_state(org, repo));
  auto listed = co_await state.backend->list_bookmarks();
  if (!listed) co_return Err(DataError(std::move(listed).error()));
  co_return std::move(*listed);
}

}  // namespace vorn::core
