// `DataServices`: the data layer's doors to the service that sit outside it,
// one callable each, so that the data layer's own logic (error mapping,
// caching, single flight, head and backend changes) is the same whatever
// stands behind them. `sdk_data_services()` (data_services.cpp) gives the
// production doors; tests pass fakes.
//
//   open_repo           RepoClient::get, then an SpBackend over its VcsClient
//   list_repos          ReposClient::list, drained (first failure ends it)
//   read_change         the backend's get_change, reduced to what a change
//                       switch uses (last operation ID, conflicts)
//   request_mp_session  RestApiClient::create_mp_session under the REST retry
//   connect_mp          MpBackend::connect over a fresh SpBackend
//
// A door left empty makes the operation that needs it fail with an internal
// Fault naming the door ("... is not wired"); nothing pretends to succeed.
// Each callable is invoked from any task and must be safe to call
// concurrently; arguments are by value (coroutine frames own them).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"
#include "platform/trace/secret.hpp"
#include "sdk/client/vorn_client.hpp"
#include "sdk/errors.hpp"
#include "sdk/ids.hpp"
#include "vorn_core/vorn_data/backend.hpp"
#include "vorn_core/errors/data_error.hpp"

namespace vorn::platform::rt {
class Runtime;
}  // namespace vorn::platform::rt

namespace vorn::core {

// One repository of an organisation's listing.
struct RepoEntry {
  std::string name;
  std::string default_bookmark;

  void debug_fmt(DebugWriter& w) const;
  friend bool operator==(const RepoEntry&, const RepoEntry&) = default;
};

// The terms of one conflicted file: up to two adds and one remove inline.
struct ConflictTerms {
  boost::container::small_vector<sdk::CommitId, 2> adds;
  boost::container::small_vector<sdk::CommitId, 1> removes;

  void debug_fmt(DebugWriter& w) const;
  friend bool operator==(const ConflictTerms&, const ConflictTerms&) = default;
};

// One conflicted path of a change, as the service lists it.
struct ConflictItem {
  std::string path;
  ConflictTerms terms;
};

// What a change switch reads of a change record, and the write journal
// (the parents, to find the changes that continue one).
struct ChangeInfo {
  std::uint64_t last_op_id = 0;
  std::vector<ConflictItem> conflicts;  // in the service's order
  std::vector<sdk::CommitId> parents;   // of its current commit, the first first
  std::optional<sdk::CommitId> commit;  // its current commit, when the reply names one
};

// The backend's get_change, reduced to a `ChangeInfo` (the production
// `read_change` door below). Errors: get_change's.
[[nodiscard]] boost::asio::awaitable<Result<ChangeInfo, BackendError>> read_change_record(
    std::shared_ptr<Backend> backend, sdk::ChangeId change);

// A multiplayer session granted by the REST API.
struct MpSession {
  std::string session_uri;
  platform::trace::Secret<std::string> token;
};

struct DataServices {
  template <class T, class E>
  using Op = boost::asio::awaitable<Result<T, E>>;

  std::function<Op<std::shared_ptr<Backend>, sdk::SdkError>(sdk::VornClient client, std::string org, std::string repo)>
      open_repo;
  std::function<Op<std::vector<RepoEntry>, sdk::SdkError>(sdk::VornClient client, std::string org)> list_repos;
  std::function<Op<ChangeInfo, BackendError>(std::shared_ptr<Backend> backend, sdk::ChangeId change)> read_change;
  // `change`: the change ID's 32-letter text form.
  std::function<Op<MpSession, sdk::RestError>(sdk::VornClient client, std::string org, std::string repo,
                                              std::string change)>
      request_mp_session;
  // Failure: the connection's Fault (Internal), naming the URI, never the token.
  std::function<Op<std::shared_ptr<Backend>, DataError>(std::string session_uri,
                                                        platform::trace::Secret<std::string> token,
                                                        std::shared_ptr<Backend> single_player)>
      connect_mp;
};

// The production doors. A multiplayer session's tasks (its sync loop and
// remote-change task) run on `session_runtime`, which must outlive them;
// without one, on the system's own runtime.
DataServices sdk_data_services(platform::rt::Runtime& session_runtime);
DataServices sdk_data_services();

}  // namespace vorn::core
