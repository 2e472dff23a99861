// Repository listings of VornData: an organisation's repositories from the
// REST listing, cached per organisation for 300 s.
#include <fmt/format.h>

#include <utility>

#include "platform/trace/context.hpp"
#include "platform/trace/trace.hpp"
#include "vorn_core/vorn_data/vorn_data.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace rt = platform::rt;
namespace trace = platform::trace;

// Fetches the organisation's listing through the wired lister and does no caching itself; callers
// cache the result through repo_lists_. Before any request it checks two things: an organisation
// without a client gives missing_org, and an unwired lister gives an internal fault.
asio::awaitable<Result<std::shared_ptr<const RepoList>, DataError>> VornData::list_repos(std::string org) {
  std::optional<sdk::VornClient> client = org_client(org);
  if (!client) co_return Err(missing_org(org));
  if (!services_.list_repos) co_return Err(DataError(Fault::internal("repository lister is not wired")));
  std::string step = fmt::format("list_repos {}", org);
  // The step key is the name plus organisation, e.g. "list_repos a". A failure already noted for
  // that key within the same traced call is returned again without another request.
  if (std::optional<DataError> failed = failed_in_this_call(step)) co_return Err(std::move(*failed));
  auto listed = co_await services_.list_repos(client->clone(), org);
  if (!listed) {
    sdk::SdkError error = std::move(listed).error();
    DataError failure = DataError(DataError::Sdk{SdkContext{"list_repos", org}, std::move(error)});
    // Only a REST client error with status 404 becomes OrgNotFound. Every other failure keeps its
    // SDK error, tagged with the "list_repos" operation and the organisation.
    if (const sdk::RestError* rest = failure.get_if<DataError::Sdk>()->source.rest()) {
      const auto* status = std::get_if<sdk::RestError::ClientError>(&rest->variant());
      if (status != nullptr && status->status == 404) failure = DataError(DataError::OrgNotFound{org});
    }
    // The failure is recorded only when a traced call is current; without one, the next attempt
    // sends the request again.
    note_failure(std::move(step), failure);
    co_return Err(std::move(failure));
  }
  co_return std::make_shared<const RepoList>(std::move(*listed));
}

// A noted failure counts only while its stored call handle still resolves to the current call.
// Entries from earlier calls remain in rest_failures_ but are ignored until the next failure of
// that step replaces them.
std::optional<DataError> VornData::failed_in_this_call(const std::string& step) const {
  const std::shared_ptr<trace::CallClock> call = trace::current_call();
  if (!call) return std::nullopt;
  std::optional<CallFailure> noted = rest_failures_.get(step);
  if (!noted || noted->call.lock() != call) return std::nullopt;
  return std::move(noted->error);
}

void VornData::note_failure(std::string step, const DataError& error) {
  std::shared_ptr<trace::CallClock> call = trace::current_call();
  if (!call) return;
  rest_failures_.insert(std::move(step), CallFailure{std::move(call), error});
}

asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>, DataError>> VornData::ls_repos(
    std::string org) {
  // Capturing self keeps this object alive across the loader's await; concurrent callers that miss
  // the cache each run their own listing.
  auto self = shared_from_this();
  auto load = [self, org]() { return self->list_repos(org); };
  VORN_CO_TRY(std::shared_ptr<const RepoList> list, co_await repo_lists_.get_or_load(org, std::move(load)));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(list->size());
  // Keeps the listing's order, one (name, default bookmark) pair per repository.
  for (const RepoEntry& e : *list) out.emplace_back(e.name, e.default_bookmark);
  co_return out;
}

namespace {

trace::Span get_repo_span(std::string_view org, std::string_view name) {
  return trace::Span::open("VornData::get_repo", kDataTarget, trace::Level::Debug,
                           {trace::field("org", org), trace::field("name", name)});
}

// Matches names exactly and returns the first matching entry; otherwise RepoNotFound names both
// organisation and repository.
Result<std::pair<std::string, std::string>, DataError> find_repo(const RepoList& list, std::string_view org,
                                                                 std::string_view name) {
  for (const RepoEntry& e : list) {
    if (e.name == name) return std::pair<std::string, std::string>(e.name, e.default_bookmark);
  }
  return Err(DataError(DataError::RepoNotFound{std::string(org), std::string(name)}));
}

}  // namespace

asio::awaitable<Result<std::pair<std::string, std::string>, DataError>> VornData::get_repo(std::string org,
                                                                                         std::string name) {
  rt::Begun<Result<std::pair<std::string, std::string>, DataError>> begun = get_repo_begin(org, name);
  co_return co_await rt::finish(std::move(begun));
}

rt::Begun<Result<std::pair<std::string, std::string>, DataError>> VornData::get_repo_begin(std::string_view org,
                                                                                         std::string_view name) {
  trace::Span span = get_repo_span(org, name);
  trace::SpanGuard entered(span);
  // A fresh cached list answers at once, inside the span, with no coroutine started.
  if (std::shared_ptr<const RepoList> list = repo_lists_.get(std::string(org))) return find_repo(*list, org, name);
  // Every argument is taken by value, so the coroutine owns the span, a handle to this object and
  // copies of org and name after the caller's string_views are gone.
  return [](std::shared_ptr<VornData> self, trace::Span span, std::string org,
            std::string name) -> asio::awaitable<Result<std::pair<std::string, std::string>, DataError>> {
    trace::SpanGuard entered(span);
    auto load = [self, org]() { return self->list_repos(org); };
    VORN_CO_TRY(std::shared_ptr<const RepoList> list, co_await self->repo_lists_.get_or_load(org, std::move(load)));
    co_return find_repo(*list, org, name);
  }(shared_from_this(), std::move(span), std::string(org), std::string(name));
}

}  // namespace vorn::core
