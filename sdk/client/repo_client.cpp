/*
 * Implements the repository clients' REST calls and the `RepoStream` listing. Each public method
 * forwards to a static coroutine that takes the client by value. That coroutine builds its
 * parameters once and wraps one `RestApiClient` operation per attempt in `retry_rest_call`, with
 * no retry beginning after `rest_until`. `RepoStream::next` moves from NotStarted through Paging
 * to Ended. It yields buffered records, passes each cursor through the `PageGuard` before fetching
 * the following page, and stops at the first error.
 */
#include "sdk/client/repo_client.hpp"

#include "platform/trace/trace.hpp"
#include "sdk/client/rest_api_client.hpp"

namespace vorn::sdk {

namespace asio = boost::asio;
namespace trace = platform::trace;
using namespace rest_api;

namespace {

// The last instant a REST retry may begin in the current call.
std::optional<std::chrono::steady_clock::time_point> rest_until(const VornClient& client) {
  // The REST settings give both the call's bound and the margin `last_retry` keeps before it, so
  // retries stop short of the bound.
  const RestApiSettings& rest = client.rest();
  return last_retry(call_deadline(rest.budget, rest.limits), rest.limits);
}

}  // namespace

// g++ 12 destroys temporaries of a co_await expression twice: every awaitable
// here is made in a statement of its own, then awaited.

asio::awaitable<Result<Repo200ResponseRepo, RestError>> RepoClient::get() const { return get_on(*this); }

asio::awaitable<Result<VcsClient, RestError>> RepoClient::vcs_client() const { return vcs_client_on(*this); }

asio::awaitable<Result<Mp200Response, RestError>> RepoClient::mp_session(std::string change_id) const {
  return mp_session_on(*this, std::move(change_id));
}

// `self` is a copy held in this frame, so `rest` and `params` live until the loop below finishes.
// The attempt captures them by reference and rebuilds and re-sends the request from them on every
// attempt.
asio::awaitable<Result<Repo200ResponseRepo, RestError>> RepoClient::get_on(RepoClient self) {
  trace::Span span = trace::Span::open("get", kRepoTarget, trace::Level::Debug,
                                       {trace::field("org", self.org_), trace::field("repo", self.repo_)});
  trace::SpanGuard guard(span);
  const RestApiClient rest(self.client_);
  GetRepoParams params{{self.org_, self.repo_}};
  auto attempt = [&rest, &params]() -> asio::awaitable<Result<Repo200ResponseRepo, RestError>> {
    auto call = rest.get_repo(params);
    co_return into_result(co_await std::move(call));
  };
  auto loop = retry_rest_call(self.client_.retry_config(), std::move(attempt), self.env_, rest_until(self.client_));
  auto result = co_await std::move(loop);
  // The failure event is built only when DEBUG is enabled, which skips formatting the error's
  // debug text otherwise.
  if (!result && trace::enabled(trace::Level::Debug)) {
    trace::event(trace::Level::Debug, kRepoTarget, "", {trace::debug_field("error", result.error())});
  }
  co_return result;
}

asio::awaitable<Result<VcsClient, RestError>> RepoClient::vcs_client_on(RepoClient self) {
  auto lookup = get_on(self);
  // A failed lookup returns its RestError here unchanged, so no VcsClient is made.
  VORN_CO_TRY(Repo200ResponseRepo record, co_await std::move(lookup));
  // Only the record's `id` is kept; the VcsClient shares this RepoClient's VornClient settings.
  co_return self.client_.vcs_client(std::move(record.id));
}

asio::awaitable<Result<Mp200Response, RestError>> RepoClient::mp_session_on(RepoClient self, std::string change_id) {
  const RestApiClient rest(self.client_);
  MpParams params{{self.org_, self.repo_, std::move(change_id)}};
  auto attempt = [&rest, &params]() -> asio::awaitable<Result<Mp200Response, RestError>> {
    auto call = rest.create_mp_session(params);
    co_return into_result(co_await std::move(call));
  };
  auto loop = retry_rest_call(self.client_.retry_config(), std::move(attempt), self.env_, rest_until(self.client_));
  co_return co_await std::move(loop);
}

RepoStream ReposClient::list(std::optional<std::int32_t> limit) const {
  if (trace::enabled(trace::Level::Debug)) {
    trace::event(trace::Level::Debug, kReposTarget, "listing repos",
                 {trace::field("org", org_), trace::debug_field("limit", limit)});
  }
  return RepoStream(client_, org_, limit, env_);
}

asio::awaitable<Result<Repo200Response, RestError>> RepoStream::fetch_page() const {
  const RestApiClient rest(client_);
  ListReposParams params{{org_}, {cursor_, std::nullopt, std::nullopt}};
  // The limit is passed through unchecked here; request building rejects a value outside the
  // allowed range as "parameter validation".
  if (limit_) params.query.limit = static_cast<std::int64_t>(*limit_);
  auto attempt = [&rest, &params]() -> asio::awaitable<Result<Repo200Response, RestError>> {
    auto call = rest.list_repos(params);
    co_return into_result(co_await std::move(call));
  };
  auto loop = retry_rest_call(client_.retry_config(), std::move(attempt), env_, rest_until(client_));
  co_return co_await std::move(loop);
}

// A NotStarted stream skips both Paging branches and fetches its first page with `cursor_` unset,
// so that request carries no cursor.
asio::awaitable<std::optional<RepoItem>> RepoStream::next() {
  while (state_ != State::Ended) {
    // Records are moved out of `page_` as they are yielded, so each one is returned once.
    if (state_ == State::Paging && next_index_ < page_.size()) {
      co_return RepoItem(std::move(page_[next_index_++]));
    }
    if (state_ == State::Paging) {
      // The page is spent: follow the cursor only while more is promised.
      if (!has_more_ || !next_cursor_) {
        state_ = State::Ended;
        break;
      }
      // A refused cursor becomes the stream's last item. Setting Ended makes every later call
      // return nullopt.
      if (auto refused = guard_.admit("list_repos", *next_cursor_)) {
        state_ = State::Ended;
        page_.clear();
        co_return RepoItem(Err(RestError(RestClientError(std::move(*refused)))));
      }
      cursor_ = std::move(next_cursor_);
      // The moved-from optional still holds a value, so it is reset to keep a stale cursor from
      // being followed.
      next_cursor_.reset();
    }
    auto page = co_await fetch_page();
    if (!page) {
      state_ = State::Ended;
      page_.clear();
      // The fetch's error is the final item, and nothing buffered remains after it.
      co_return RepoItem(Err(std::move(page).error()));
    }
    page_ = std::move(page->repos);
    next_index_ = 0;
    has_more_ = page->has_more;
    next_cursor_ = std::move(page->next_cursor);
    state_ = State::Paging;
  }
  co_return std::nullopt;
}

}  // namespace vorn::sdk
