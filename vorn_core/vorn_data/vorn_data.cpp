/*
 * Builds each organisation's SDK client and sorts its build and lookup failures into data-layer
 * errors. It also constructs the shared `VornData` and registers organisations or the failures of
 * their clients. Repository state is created lazily: `ensure_repo_state` joins one single-flight
 * `look_up_repo` per org/repo pair, then resolves the caller's own revision and keeps whichever
 * state is inserted first. `look_up_repo` needs a registered client and a wired `open_repo`, and
 * it replays a failure already recorded for the same step in this call instead of asking the
 * service again.
 */
#include "vorn_core/vorn_data/vorn_data.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/debug/display.hpp"
#include "platform/trace/trace.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;
using platform::debug::debug_text;

const sdk::CommitId kEmptyTreeId(sdk::CommitId::Bytes{0x4b, 0x82, 0x5d, 0xc6, 0x42, 0xcb, 0x6e, 0xb9, 0xa0, 0x60,
                                                      0xe5, 0x4b, 0xf8, 0xd6, 0x92, 0x88, 0xfb, 0xee, 0x49, 0x04});

void DataCounters::debug_fmt(DebugWriter& w) const {
  w.debug_struct("DataCounters")
      .field("tree_hits", tree_hits)
      .field("tree_misses", tree_misses)
      .field("blob_hits", blob_hits)
      .field("blob_misses", blob_misses)
      .field("blob_bytes_fetched", blob_bytes_fetched)
      .field("blob_bytes_served", blob_bytes_served)
      .finish();
}

// The base URL is the given one with "/v1" appended verbatim, so "api" becomes "api/v1"; no slash
// is trimmed or added.
Result<sdk::VornClient, sdk::ClientBuildError> new_org_client(std::string api_key, std::string api_base_url,
                                                              std::string vcs_url) {
  sdk::VornClientConfig config;
  config.base_url = fmt::format("{}/v1", api_base_url);
  config.api_key = sdk::ApiKey(std::move(api_key));
  config.vcs_url = std::move(vcs_url);
  return sdk::VornClient::create(std::move(config));
}

// Only these two build-error kinds count as the key's fault; every other kind is reported as an
// ordinary client failure.
bool is_unsendable_api_key(const sdk::ClientBuildError& error) {
  return error.kind == sdk::ClientBuildError::Kind::InvalidHeaderValue ||
         error.kind == sdk::ClientBuildError::Kind::InvalidApiKey;
}

// Only a REST client error with status 404 becomes `RepoNotFound`; a 403, a server error or a
// non-REST SDK error all become `Sdk` with the "vcs_channel" op and "org/repo" context, keeping
// the original error.
DataError repo_lookup_error(sdk::SdkError error, const std::string& org, const std::string& repo) {
  if (const sdk::RestError* rest = error.rest()) {
    const auto* client = std::get_if<sdk::RestError::ClientError>(&rest->variant());
    if (client != nullptr && client->status == 404) return DataError::RepoNotFound{org, repo};
  }
  return DataError::Sdk{SdkContext{"vcs_channel", fmt::format("{}/{}", org, repo)}, std::move(error)};
}

// ------------------------------------------------------------ construction

VornData::VornData(CacheBundle caches, std::shared_ptr<CacheMetricsStore> metrics, IgnoreMatcher global,
                   AccessMode mode, DataServices services, KvClock clock)
    : access_mode_(mode),
      services_(std::move(services)),
      caches_(std::move(caches)),
      metrics_(std::move(metrics)),
      ignore_trackers_(std::move(global)),
      repo_lists_(kRepoListTtl, std::move(clock)) {}

// The caches are built before anything else, and `VORN_CO_TRY` returns the builder's error at
// once. The object is made with `new` because the constructor is private, which `std::make_shared`
// cannot reach.
asio::awaitable<Result<std::shared_ptr<VornData>, DataError>> VornData::create(VornFsConfig config, Options options) {
  auto metrics = std::make_shared<CacheMetricsStore>();
  CacheRegistry* registry = options.registry != nullptr ? options.registry : &CacheRegistry::global();
  VORN_CO_TRY(CacheBundle caches,
              co_await CacheBundle::build(registry, config.cache_memory, config.disk_cache, metrics));
  // Without an explicit `ConfigEnv`, the global ignore file is located from this process's
  // environment.
  const ConfigEnv env = options.config_env ? *options.config_env : ConfigEnv::from_process();
  GlobalIgnore global = load_global_ignore(env);
  co_return std::shared_ptr<VornData>(new VornData(std::move(caches), std::move(metrics), std::move(global.matcher),
                                                   config.access_mode, std::move(options.services),
                                                   std::move(options.clock)));
}

DataCounters VornData::counters() const {
  // Each counter is loaded on its own with relaxed order, so the six values need not agree with
  // one another at a single instant.
  constexpr auto relaxed = std::memory_order_relaxed;
  return DataCounters{tree_hits_.load(relaxed),          tree_misses_.load(relaxed),
                      blob_hits_.load(relaxed),          blob_misses_.load(relaxed),
                      blob_bytes_fetched_.load(relaxed), blob_bytes_served_.load(relaxed)};
}

// ------------------------------------------------------------ organisations

void VornData::add_org_sync(std::string name, sdk::VornClient client, std::optional<std::set<std::string>> mounted) {
  trace::Span span = trace::Span::open("VornData::add_org_sync", kDataTarget, trace::Level::Debug,
                                       {trace::field("name", name)});
  trace::SpanGuard entered(span);
  {
    // The entry handle is scoped to this block so it ends before the second map is touched. An
    // existing client is kept, while the mounted selection below is always overwritten.
    auto entry = org_clients_.entry(name);
    if (!entry.exists()) entry.emplace(std::move(client));
  }
  mounted_repos_.insert(std::move(name), std::move(mounted));
}

std::optional<std::optional<std::set<std::string>>> VornData::mounted_repos(const std::string& org) const {
  return mounted_repos_.get(org);
}

std::optional<sdk::VornClient> VornData::org_client(const std::string& org) const { return org_clients_.get(org); }

void VornData::add_org_failure(std::string name, std::string cause) {
  org_failures_.insert(std::move(name), std::move(cause));
}

std::optional<std::string> VornData::org_failure(const std::string& org) const {
  if (org_clients_.contains(org)) return std::nullopt;  // another entry of the name mounted it
  return org_failures_.get(org);
}

// A recorded build failure turns into `OrgUnavailable` with its cause only while no client of that
// name exists, because `org_failure` hides it once a client is registered.
DataError VornData::missing_org(const std::string& org) const {
  if (std::optional<std::string> cause = org_failure(org))
    return DataError(DataError::OrgUnavailable{org, std::move(*cause)});
  return DataError(DataError::OrgNotFound{org});
}

// ------------------------------------------------------------ repository states

Result<RepoState, DataError> VornData::repo_state(const std::string& org, const std::string& repo) const {
  auto state = repo_states_.get(RepoKey(org, repo));
  if (!state) return Err(DataError(Fault::internal("repo state not initialized")));
  return std::move(*state);
}

bool VornData::has_repo_state(const std::string& org, const std::string& repo) const {
  return repo_states_.contains(RepoKey(org, repo));
}

asio::awaitable<Result<void, DataError>> VornData::ensure_repo_state(std::string org, std::string repo,
                                                                     sdk::Rev from_revision) {
  // Called on every lookup of a repository root: the revision's text is made
  // only for a span somebody takes.
  trace::Span span = trace::Span::open_with("VornData::ensure_repo_state", kDataTarget, trace::Level::Debug, [&] {
    return std::vector<trace::Field>{trace::field("org", org), trace::field("repo", repo),
                                     trace::debug_field("from_revision", from_revision)};
  });
  trace::SpanGuard entered(span);
  RepoKey key(org, repo);
  // Fast path: an existing state returns success without looking at `from_revision`.
  if (repo_states_.contains(key)) co_return Result<void, DataError>{};

  // Concurrent first calls share the lookup only: each resolves its own
  // starting revision, so one caller's bad revision fails that caller alone.
  auto self = shared_from_this();
  // The lambda holds a `shared_ptr` to this object and copies the names, so the shared lookup can
  // outlive the caller that started it.
  auto lookup = [self, org, repo] { return self->look_up_repo(org, repo); };
  auto joined = co_await repo_lookups_.run(key, std::move(lookup));
  // An empty join means the lookup's task produced no value at all, which is distinct from the
  // lookup failing.
  if (!joined) co_return Err(DataError(Fault::internal("repository lookup ended without a result")));
  const RepoLookup& found = *joined->value;
  // Every joiner receives its own copy of the shared lookup error.
  if (!found) co_return Err(DataError(std::as_const(found).error()));
  std::shared_ptr<Backend> backend = *found;

  // A revision that fails to resolve returns the backend's error unchanged and stores no state, so
  // a later call can retry with another revision.
  auto resolved = co_await backend->resolve_rev(std::move(from_revision));
  if (!resolved) co_return Err(DataError(std::move(resolved).error()));
  // The head starts inactive (`false`) at the resolved pair.
  auto head = HeadLock::create(RepoHead{false, resolved->first, resolved->second});
  {
    auto entry = repo_states_.entry(std::move(key));
    // A caller that loses the insert race still succeeds, and its freshly resolved head is
    // dropped.
    if (!entry.exists()) entry.emplace(RepoState{backend, std::move(head), backend});  // the first state stays
  }
  co_return Result<void, DataError>{};
}

asio::awaitable<VornData::RepoLookup> VornData::look_up_repo(std::string org, std::string repo) {
  std::optional<sdk::VornClient> client = org_client(org);
  if (!client) co_return Err(missing_org(org));
  if (!services_.open_repo) co_return Err(DataError(Fault::internal("repository opener is not wired")));
  std::string step = fmt::format("get_repo {}/{}", org, repo);
  // If this step already failed earlier in the same call, that error is returned and no request is
  // made.
  if (std::optional<DataError> failed = failed_in_this_call(step)) co_return Err(std::move(*failed));
  auto opened = co_await services_.open_repo(client->clone(), org, repo);
  if (!opened) {
    DataError failure = repo_lookup_error(std::move(opened).error(), org, repo);
    // The failure is recorded under the step so that a repeat of it within this call gets the same
    // error back.
    note_failure(std::move(step), failure);
    co_return Err(std::move(failure));
  }
  co_return std::move(*opened);
}

std::shared_ptr<const ConflictTable> VornData::change_conflicts(const std::string& org, const std::string& repo) const {
  // The table is keyed "org/repo"; a repository for which no switch recorded a table yields null.
  auto table = change_conflicts_.get(fmt::format("{}/{}", org, repo));
  return table ? std::move(*table) : nullptr;
}

}  // namespace vorn::core
