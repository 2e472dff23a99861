// The repository clients: `RepoClient` (one repository of one organisation:
// its record, a VCS client bound to its ID, multiplayer sessions for its
// changes) and `ReposClient` (one organisation: its repositories as a lazy,
// page-by-page `RepoStream`). Every REST call runs under `retry_rest_call`
// with the client's `RetryConfig`; each attempt validates, builds and sends
// anew.
//
// Plain values made per use, holding a copy of the organisation's
// `VornClient`; no state between calls, no lock. Coroutines complete on the
// caller's executor. A `RepoStream` is polled by one consumer at a time.
//
// Example:
//   RepoClient repo(client.clone(), "acme", "site");
//   Result<VcsClient, RestError> vcs = co_await repo.vcs_client();
//   RepoStream repos = ReposClient(client.clone(), "acme").list(std::nullopt);
//   while (auto item = co_await repos.next()) { ... *item is a record or the last error ... }
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "sdk/client/page_guard.hpp"
#include "sdk/client/retry.hpp"
#include "sdk/client/vcs_client.hpp"
#include "sdk/client/vorn_client.hpp"
#include "sdk/errors.hpp"
#include "sdk/generated/types.hpp"

namespace vorn::sdk {

inline constexpr const char* kRepoTarget = "vorn_dev::client::repo";
inline constexpr const char* kReposTarget = "vorn_dev::client::repos";

class RepoClient {
 public:
  // `env` drives the retry loop (tests replace its sleep and clock).
  RepoClient(VornClient client, std::string org, std::string repo, RetryEnv env = RetryEnv::system())
      : client_(std::move(client)), org_(std::move(org)), repo_(std::move(repo)), env_(std::move(env)) {}

  const std::string& org() const { return org_; }
  const std::string& repo() const { return repo_; }

  // The repository's record, inside the DEBUG span "get" (fields org, repo);
  // a failure also logs a DEBUG event there with the error's debug text.
  // Errors: the last RestError of the retry loop, unchanged.
  [[nodiscard]] boost::asio::awaitable<Result<rest_api::Repo200ResponseRepo, RestError>> get() const;

  // A VcsClient bound to the record's `id` (the rest of the record is
  // dropped); on a lookup failure its RestError and nothing else.
  [[nodiscard]] boost::asio::awaitable<Result<VcsClient, RestError>> vcs_client() const;

  // A multiplayer session for the change whose 32-letter ID is
  // `change_id`: `session_uri` and `token` as the service gave them. A 503
  // answer is retried; no span or event of its own.
  [[nodiscard]] boost::asio::awaitable<Result<rest_api::Mp200Response, RestError>> mp_session(
      std::string change_id) const;

 private:
  VornClient client_;
  std::string org_;
  std::string repo_;
  RetryEnv env_;

  // The operations run on a copy of the client, so the awaitable does not
  // depend on the RepoClient it came from.
  [[nodiscard]] static boost::asio::awaitable<Result<rest_api::Repo200ResponseRepo, RestError>> get_on(
      RepoClient self);
  [[nodiscard]] static boost::asio::awaitable<Result<VcsClient, RestError>> vcs_client_on(RepoClient self);
  [[nodiscard]] static boost::asio::awaitable<Result<rest_api::Mp200Response, RestError>> mp_session_on(
      RepoClient self, std::string change_id);
};

using RepoItem = Result<rest_api::Repo200ResponseRepo, RestError>;

// The lazily fetched repository listing of one organisation. Nothing is
// requested before the first `next()`; the next page is requested only when
// the item after the current page's last record is asked for. Each page has
// its own retry budget. Pages are followed while `has_more` is true and a
// `next_cursor` is given. An error is the last item.
// REQUIRES: one consumer at a time (not thread-safe); the stream may be
// moved between calls but not while a `next()` is pending.
class RepoStream {
 public:
  RepoStream(VornClient client, std::string org, std::optional<std::int32_t> limit, RetryEnv env)
      : client_(std::move(client)), org_(std::move(org)), limit_(limit), env_(std::move(env)) {}

  // The next record, the error that ends the listing, or nullopt once it has
  // ended (and on every later call).
  // REQUIRES: the stream outlives the returned awaitable.
  boost::asio::awaitable<std::optional<RepoItem>> next();

 private:
  // Requests the page at `cursor_` under a retry state of its own.
  [[nodiscard]] boost::asio::awaitable<Result<rest_api::Repo200Response, RestError>> fetch_page() const;

  enum class State : std::uint8_t { NotStarted, Paging, Ended };

  VornClient client_;
  std::string org_;
  std::optional<std::int32_t> limit_;
  RetryEnv env_;

  State state_ = State::NotStarted;
  std::optional<std::string> cursor_;
  PageGuard guard_;
  std::vector<rest_api::Repo200ResponseRepo> page_;  // records not yet yielded
  std::size_t next_index_ = 0;
  bool has_more_ = false;
  std::optional<std::string> next_cursor_;
};

class ReposClient {
 public:
  ReposClient(VornClient client, std::string org, RetryEnv env = RetryEnv::system())
      : client_(std::move(client)), org_(std::move(org)), env_(std::move(env)) {}

  const std::string& org() const { return org_; }

  // Logs the DEBUG event "listing repos" (fields org, limit) and returns the
  // stream; requests nothing. A `limit` outside 1..100 makes the stream's
  // first and only item the "parameter validation" error.
  RepoStream list(std::optional<std::int32_t> limit) const;

 private:
  VornClient client_;
  std::string org_;
  RetryEnv env_;
};

}  // namespace vorn::sdk
