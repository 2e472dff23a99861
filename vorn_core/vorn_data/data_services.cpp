/*
 * Builds the production DataServices. Each door is a free coroutine that wraps an sdk client call
 * and converts its reply into the shape the data layer expects. read_change_record reduces a
 * backend's get_change reply to a ChangeInfo. open_sp_repo and list_all_repos go through
 * RepoClient and ReposClient, and request_session asks the REST API for a session. connect_session
 * turns a single-player backend into an MpBackend running on a runtime that sdk_data_services
 * captures, and the overload with no argument uses the system runtime.
 */
#include "vorn_core/vorn_data/data_services.hpp"

#include <utility>

#include "platform/rt/runtime.hpp"
#include "sdk/client/repo_client.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "sdk/client/vcs_wire_ids.hpp"
#include "vorn_core/vorn_data/mp/mp_backend.hpp"
#include "vorn_core/vorn_data/sp_backend.hpp"

namespace vorn::core {

void RepoEntry::debug_fmt(DebugWriter& w) const {
  w.debug_struct("RepoEntry").field("name", name).field("default_bookmark", default_bookmark).finish();
}

void ConflictTerms::debug_fmt(DebugWriter& w) const {
  w.debug_struct("ConflictTerms").field("adds", adds).field("removes", removes).finish();
}

// Conflicts keep the reply's order, and each add and remove Oid becomes a CommitId. Parents are
// the current commit's parent_oids in order. A get_change error is passed through unchanged.
boost::asio::awaitable<Result<ChangeInfo, BackendError>> read_change_record(std::shared_ptr<Backend> backend,
                                                                            sdk::ChangeId change) {
  auto details = co_await backend->get_change(change);
  if (!details) co_return Err(std::move(details).error());
  ChangeInfo info;
  info.last_op_id = details->change.last_op_id();
  info.conflicts.reserve(details->conflicts.size());
  for (const vcs::ConflictInfo& c : details->conflicts) {
    ConflictItem item;
    item.path = c.path();
    for (const vcs::Oid& add : c.adds()) item.terms.adds.push_back(sdk::read_commit_id(add));
    for (const vcs::Oid& remove : c.removes()) item.terms.removes.push_back(sdk::read_commit_id(remove));
    info.conflicts.push_back(std::move(item));
  }
  for (const vcs::Oid& parent : details->change.current_commit().parent_oids())
    info.parents.push_back(sdk::read_commit_id(parent));
  // `commit` stays empty when current_commit_id yields nothing for this change.
  if (auto commit = sdk::current_commit_id(details->change)) info.commit = *commit;
  co_return info;
}

namespace {

// Failing to get the VcsClient is surfaced as an SdkError. On success the client is shared as
// const under a fresh SpBackend.
boost::asio::awaitable<Result<std::shared_ptr<Backend>, sdk::SdkError>> open_sp_repo(sdk::VornClient client,
                                                                                     std::string org,
                                                                                     std::string repo) {
  const sdk::RepoClient repo_client(std::move(client), std::move(org), std::move(repo));
  auto vcs = co_await repo_client.vcs_client();
  if (!vcs) co_return Err(sdk::SdkError(std::move(vcs).error()));
  co_return std::make_shared<SpBackend>(std::make_shared<const sdk::VcsClient>(std::move(*vcs)));
}

// Every page, no page limit; the first failure ends the listing and drops
// what was gathered.
boost::asio::awaitable<Result<std::vector<RepoEntry>, sdk::SdkError>> list_all_repos(sdk::VornClient client,
                                                                                     std::string org) {
  const sdk::ReposClient repos(std::move(client), std::move(org));
  sdk::RepoStream stream = repos.list(std::nullopt);
  std::vector<RepoEntry> entries;
  while (true) {
    // next() yields nullopt once the stream ends; an item that holds an error ends the listing
    // instead.
    std::optional<sdk::RepoItem> item = co_await stream.next();
    if (!item) break;
    if (!*item) co_return Err(sdk::SdkError(std::move(*item).error()));
    entries.push_back(RepoEntry{(*item)->name, (*item)->default_bookmark});
  }
  co_return entries;
}

boost::asio::awaitable<Result<MpSession, sdk::RestError>> request_session(sdk::VornClient client, std::string org,
                                                                          std::string repo, std::string change) {
  const sdk::RepoClient repo_client(std::move(client), std::move(org), std::move(repo));
  // On success only the session URI and the token are kept of the reply.
  auto session = co_await repo_client.mp_session(std::move(change));
  if (!session) co_return Err(std::move(session).error());
  co_return MpSession{std::move(session->session_uri), std::move(session->token)};
}

// MpBackend::connect over the single-player backend of the repository; the
// session's tasks run on `runtime`.
boost::asio::awaitable<Result<std::shared_ptr<Backend>, DataError>> connect_session(
    platform::rt::Runtime* runtime, std::string session_uri, platform::trace::Secret<std::string> token,
    std::shared_ptr<Backend> single_player) {
  // A null backend, or any Backend that is not an SpBackend, fails the cast and is refused with an
  // internal Fault.
  auto sp = std::dynamic_pointer_cast<SpBackend>(std::move(single_player));
  if (!sp) co_return Err(DataError(Fault::internal("a multiplayer session needs a single-player backend")));
  auto connected = co_await MpBackend::connect(*runtime, std::move(session_uri), std::move(token), std::move(sp));
  if (!connected) co_return Err(std::move(connected).error());
  // The MpBackend is upcast to the Backend handle that the door returns.
  co_return std::shared_ptr<Backend>(std::move(*connected));
}

}  // namespace

DataServices sdk_data_services(platform::rt::Runtime& session_runtime) {
  DataServices services;
  services.open_repo = &open_sp_repo;
  services.list_repos = &list_all_repos;
  services.read_change = &read_change_record;
  services.request_mp_session = &request_session;
  // Only this pointer is captured, so the lambda can be copied into std::function freely.
  platform::rt::Runtime* runtime = &session_runtime;
  // Not a coroutine itself: the frame must not refer to this callable.
  services.connect_mp = [runtime](std::string session_uri, platform::trace::Secret<std::string> token,
                                  std::shared_ptr<Backend> single_player) {
    // connect_session takes its own copies of the arguments by value, so its frame holds them
    // rather than the lambda's parameters.
    return connect_session(runtime, std::move(session_uri), std::move(token), std::move(single_player));
  };
  return services;
}

DataServices sdk_data_services() { return sdk_data_services(platform::rt::Runtime::system()); }

}  // namespace vorn::core
