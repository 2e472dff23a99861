// `VornData`: the data layer's one object per file system. It knows the
// organisations (SDK client and mounted-repository selection each), keeps one
// `RepoState` per repository in use, owns the "trees" and "blobs" caches with
// their registry claim, the ignore trackers, the repository-list cache, the
// conflict tables of switched changes, the cache counters and the access
// mode. Everything that reaches the service goes through the repository's
// backend or the `DataServices` doors it was built with.
//
// Held by `std::shared_ptr` (`VornData::create`); every operation may run on
// any task of any runtime at once and completes on the awaiting coroutine's
// executor. Maps are sharded concurrent maps, never locked across an await;
// the only lock of a repository is its head's (repo_state.hpp). Dropping the
// last handle releases the cache claim. Log target `vorn_core::vorn_data`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/concurrent/sharded_map.hpp"
#include "platform/rt/begun.hpp"
#include "platform/rt/single_flight.hpp"
#include "platform/rt/watch.hpp"
#include "platform/trace/context.hpp"
#include "sdk/client/vorn_client.hpp"
#include "sdk/errors.hpp"
#include "sdk/ids.hpp"
#include "vorn_core/config/config.hpp"
#include "vorn_core/vorn_data/ignore_tracker.hpp"
#include "vorn_core/vorn_data/kv_cache.hpp"
#include "vorn_core/vorn_data/backend.hpp"
#include "vorn_core/vorn_data/blob_check.hpp"
#include "vorn_core/vorn_data/cache/caches.hpp"
#include "vorn_core/errors/data_error.hpp"
#include "vorn_core/vorn_data/data_services.hpp"
#include "vorn_core/vorn_data/repo_state.hpp"
#include "platform/base/shared_bytes.hpp"
#include "vorn_core/vorn_data/write_handle.hpp"

namespace vorn::core {

inline constexpr std::string_view kDataTarget = "vorn_core::vorn_data";
inline constexpr std::chrono::seconds kRepoListTtl{300};

// The object ID of an empty tree (4b825dc642cb6eb9a060e54bf8d69288fbee4904).
extern const sdk::CommitId kEmptyTreeId;

// A conflicted change's files: repository-relative path to its terms.
using ConflictTable = std::unordered_map<std::string, ConflictTerms>;
using RepoList = std::vector<RepoEntry>;

// The six read counters at one moment (each read separately).
struct DataCounters {
  std::uint64_t tree_hits = 0;
  std::uint64_t tree_misses = 0;
  std::uint64_t blob_hits = 0;
  std::uint64_t blob_misses = 0;
  std::uint64_t blob_bytes_fetched = 0;
  std::uint64_t blob_bytes_served = 0;

  void debug_fmt(DebugWriter& w) const;
  friend bool operator==(const DataCounters&, const DataCounters&) = default;
};

// The SDK client of one organisation: base URL "{api_base_url}/v1", the key
// and the VCS endpoint; user agent and retry settings are the SDK's.
[[nodiscard]] Result<sdk::VornClient, sdk::ClientBuildError> new_org_client(std::string api_key,
                                                                            std::string api_base_url,
                                                                            std::string vcs_url);

// Why a file system refuses an organisation whose API key cannot be sent:
// the key is never shown.
inline constexpr const char* kUnsendableApiKey =
    "the API key holds a byte that cannot be sent in a request header (a line break, another control "
    "character or a non-ASCII byte; a key read from a file often ends in a line break)";

// Whether `new_org_client` failed because of the API key (the user agent is
// always the SDK's own, so a refused header value is the key's).
[[nodiscard]] bool is_unsendable_api_key(const sdk::ClientBuildError& error);

// The data layer's reading of a failed repository lookup: a REST 404 is
// `RepoNotFound`; anything else is `Sdk` with op "vcs_channel" and "org/repo".
DataError repo_lookup_error(sdk::SdkError error, const std::string& org, const std::string& repo);

// A deep copy of a listing.
TreeList clone_tree_entries(const TreeList& entries);

// What a prefetch of one blob did.
struct BlobPrefetch {
  bool fetched = false;     // it came from the backend, not the cache
  std::uint64_t size = 0;   // the blob's length in bytes
};

class VornData : public std::enable_shared_from_this<VornData> {
 public:
  struct Options {
    CacheRegistry* registry = nullptr;       // null: the process's registry
    std::optional<ConfigEnv> config_env;     // where the global ignore file is; none: this process's
    DataServices services;                   // the doors to the service
    KvClock clock;                           // of the repository-list cache; empty: the steady clock
  };

  // Claims the caches' share, builds "trees" and "blobs", installs the resize
  // callback, compiles the global ignore rules. Failure: a cache builder's
  // error (the claim is released).
  [[nodiscard]] static boost::asio::awaitable<Result<std::shared_ptr<VornData>, DataError>> create(
      VornFsConfig config, Options options);

  VornData(const VornData&) = delete;
  VornData& operator=(const VornData&) = delete;

  // ---- organisations and repository states

  // Registers an organisation: the first client of a name stays, the latest
  // selection replaces any earlier one. None mounts every repository.
  void add_org_sync(std::string name, sdk::VornClient client, std::optional<std::set<std::string>> mounted);
  // Records that the organisation's client could not be built (`cause`, the
  // construction failure's text, never holds the key). The organisation
  // stays unregistered; calls that name it fail with OrgUnavailable carrying
  // that cause rather than OrgNotFound.
  void add_org_failure(std::string name, std::string cause);
  // The recorded failure of an organisation that is not registered, if any.
  std::optional<std::string> org_failure(const std::string& org) const;
  // The error for an organisation without a client: OrgUnavailable when its
  // client failed to build, otherwise OrgNotFound.
  DataError missing_org(const std::string& org) const;
  // The organisation's selection: nullopt when the organisation is unknown,
  // Some(nullopt) when every repository is mounted.
  std::optional<std::optional<std::set<std::string>>> mounted_repos(const std::string& org) const;

  // Copies of the state's handles. Failure: Fault (Internal) "repo state not
  // initialized" when `ensure_repo_state` never succeeded for the repository.
  [[nodiscard]] Result<RepoState, DataError> repo_state(const std::string& org, const std::string& repo) const;
  // Whether the repository has a state (`ensure_repo_state` would return at
  // once): lets a warm caller skip that call.
  bool has_repo_state(const std::string& org, const std::string& repo) const;

  // Makes sure the repository has a state: at once when it has one (the
  // revision is not consulted); otherwise looks it up through the
  // organisation's client, builds its backend and resolves `from_revision`
  // to the inactive head. Concurrent first calls for one repository share
  // the lookup (run as its own task: a cancelled caller does not cancel it)
  // and its outcome; each resolves its own revision, and the first state
  // inserted stays. Errors: OrgNotFound (no request made), RepoNotFound,
  // Sdk ("vcs_channel on org/repo: ..."), the backend's resolve error
  // unchanged, Fault (Internal) "repository lookup ended without a result"
  // when the lookup's task ended without one (its runtime going away).
  [[nodiscard]] boost::asio::awaitable<Result<void, DataError>> ensure_repo_state(std::string org, std::string repo,
                                                                                  sdk::Rev from_revision);

  // ---- tree and blob reads (reads.cpp)

  // The tree's entries (the empty tree without any lookup), through the
  // "trees" cache unless the backend says its listings are not fixed by ID.
  [[nodiscard]] boost::asio::awaitable<Result<TreeList, DataError>> list_tree(std::string org, std::string repo,
                                                                              sdk::CommitId tree);
  // The same listing, same span, counters and events, as a shared immutable
  // value: a cache hit hands out the cached listing itself, without a copy.
  // Concurrent misses of one tree share one backend request.
  [[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<const TreeList>, DataError>> list_tree_shared(
      std::string org, std::string repo, sdk::CommitId tree);
  // `list_tree_shared` begun on the calling thread: done there for the empty
  // tree, a listing the cache holds in memory, or the repository state's
  // error; the rest (nothing counted or said yet) otherwise.
  [[nodiscard]] platform::rt::Begun<Result<std::shared_ptr<const TreeList>, DataError>> list_tree_begin(
      std::string_view org, std::string_view repo, const sdk::CommitId& tree);
  // The listing of `tree` when this instance's memory holds it (the empty
  // tree's always): nothing asked, counted or said. Null otherwise, and for
  // a backend whose listings are not fixed by ID.
  std::shared_ptr<const TreeList> held_tree(const std::string& org, const std::string& repo,
                                            const sdk::CommitId& tree) const;
  // Holds `items` as the listing of the tree they make, under its git tree
  // id (returned), unless a listing is held there already: for a tree this
  // instance's own write makes, so that reading it after the write asks
  // nothing. An id is content, so a listing held under it is that tree's
  // whoever made the tree. None (nothing held) for a backend whose ids are
  // not git's or whose listings are not fixed by ID, or items with a
  // conflict.
  std::optional<sdk::CommitId> hold_tree(const std::string& org, const std::string& repo, TreeList items);
  // Bytes [offset, end) of the blob, end = blob length when `length` is 0,
  // else min(offset + length, blob length) (an overflowing sum reads to the
  // end); empty when offset is at or past the end. Fetches and caches the
  // whole blob on a miss; a hit needs no repository state.
  [[nodiscard]] boost::asio::awaitable<Result<Bytes, DataError>> read_blob(std::string org, std::string repo,
                                                                           sdk::CommitId blob, std::uint64_t offset,
                                                                           std::uint64_t length);
  // The same range, same span, counters and events, sharing the cached
  // blob's bytes when the range is at least half of the blob (the bytes stay
  // valid after the cache evicts the blob and go with the last holder); a
  // smaller range is a copy of its own. Part of a blob the cache does not
  // hold shares the blob too, and while that range lives the blob's other
  // reads are served from it (cache/held_blobs.hpp).
  [[nodiscard]] boost::asio::awaitable<Result<SharedBytes, DataError>> read_blob_shared(std::string org,
                                                                                      std::string repo,
                                                                                      sdk::CommitId blob,
                                                                                      std::uint64_t offset,
                                                                                      std::uint64_t length);
  // Brings the blob into the cache; no counters. Says whether it had to be
  // fetched (false for a cache hit) and the blob's size.
  [[nodiscard]] boost::asio::awaitable<Result<BlobPrefetch, DataError>> prefetch_blob(std::string org,
                                                                                      std::string repo,
                                                                                      sdk::CommitId blob);
  // The tree ID of the head's commit, asked of the backend each time.
  [[nodiscard]] boost::asio::awaitable<Result<sdk::CommitId, DataError>> resolve_root_tree(std::string org,
                                                                                           std::string repo);

  // ---- ignore rules (ignore_ops.cpp)

  // The repository's ignore tracker, created (empty, with the global
  // matcher) when missing.
  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<IgnoreTracker>> ignore_tracker(std::string org,
                                                                                      std::string repo);
  // Loads the rules of the directory `dir_path` ("" for the repository root)
  // from the ".gitignore" and ".vornignore" blobs of its listing `entries`,
  // read whole with `read_blob`; once per directory and tracker (a file
  // that failed to read is read again by the next call). Never fails: read
  // failures and non-UTF-8 files are WARN events (ignore_tracker.hpp).
  [[nodiscard]] boost::asio::awaitable<void> get_or_create_ignore_tracker(std::string org, std::string repo,
                                                                          std::string dir_path,
                                                                          std::shared_ptr<const TreeList> entries);
  [[nodiscard]] boost::asio::awaitable<void> get_or_create_ignore_tracker(std::string org, std::string repo,
                                                                          std::string dir_path, TreeList entries);
  // Whether the directory's rules are loaded (`get_or_create_ignore_tracker`
  // would return at once): lets a warm listing skip that call.
  bool ignore_rules_loaded(std::string_view org, std::string_view repo, std::string_view dir_path) const;
  // Whether `path` (repository-relative) is ignored; false without asking
  // any matcher when the repository has no tracker. Never waits.
  bool is_ignored(std::string_view org, std::string_view repo, std::string_view path, bool is_dir);
  // Forgets the repository's ignore rules; the next load reads them afresh.
  [[nodiscard]] boost::asio::awaitable<void> clear_ignore_tracker(std::string org, std::string repo);

  // ---- writes (write_handle.cpp)

  // The repository's write slot: waits while another handle (or a change
  // switch) holds it. Errors: ReadOnly on a read-only mount (nothing else
  // looked at), the Fault of a missing repository state.
  [[nodiscard]] boost::asio::awaitable<Result<WriteHandle, DataError>> writeable(std::string org, std::string repo);

  // ---- repository listings (listings.cpp)

  // The organisation's repositories from the service (loader of the list
  // cache). Errors: OrgNotFound (unregistered: no request; or REST 404),
  // Sdk ("list_repos on {org}: ...").
  [[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<const RepoList>, DataError>> list_repos(
      std::string org);
  // The cached list (loaded when absent or 300 s old), copied.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>, DataError>> ls_repos(
      std::string org);
  // (name, default bookmark) of the repository named exactly `name`.
  // Errors: those of the list, RepoNotFound.
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<std::string, std::string>, DataError>> get_repo(
      std::string org, std::string name);
  // `get_repo` begun on the calling thread: done there from a fresh cached
  // list; the list's load otherwise.
  [[nodiscard]] platform::rt::Begun<Result<std::pair<std::string, std::string>, DataError>> get_repo_begin(
      std::string_view org, std::string_view name);

  // ---- forwarders to the repository's backend (forwarders.cpp)
  //
  // No lock, no access-mode test, no context of their own. The metadata
  // calls return the backend's outcome inside a success; the listings wrap
  // the backend's failure as Sdk.

  [[nodiscard]] boost::asio::awaitable<Result<Result<std::map<std::string, std::string>, sdk::VcsError>, DataError>>
  get_xattrs(std::string org, std::string repo, std::string path);
  [[nodiscard]] boost::asio::awaitable<Result<Result<std::vector<std::string>, sdk::VcsError>, DataError>>
  set_xattrs(std::string org, std::string repo, std::string path, std::vector<sdk::XattrChange> entries);
  [[nodiscard]] boost::asio::awaitable<Result<Result<bool, sdk::VcsError>, DataError>> clear_xattrs(std::string org,
                                                                                                    std::string repo,
                                                                                                    std::string path);
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>, DataError>>
  list_changes(std::string org, std::string repo, std::uint64_t take, sdk::CommitId from);
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>, DataError>> list_bookmarks(std::string org,
                                                                                                   std::string repo);

  // ---- change switching (change_session.cpp)

  // Switches the repository to the change `rev` names: under the head's
  // exclusive lock resolves it, records the change's conflict table and last
  // operation ID and rewrites the head (active unless read-only). The empty
  // root makes the head inactive on the zero change, clears the conflict
  // table and attaches nothing. After the switch the repository is served
  // by its single-player backend (which holds the last operation ID), and a
  // session it was in is closed; with `multiplayer` (outside the lock) a
  // session is then requested and connected, and installed in its place
  // under the lock unless a later switch has moved the head to another
  // change meanwhile (the session is then closed and the call still
  // succeeds).
  // Errors: repo_state's, the backend's resolve/get_change/get_commit errors
  // (head unchanged); after the head moved: OrgNotFound, Sdk ("mp_session",
  // the REST error of the session request after its retries), Sdk
  // ("vcs_channel"), the connect Fault.
  [[nodiscard]] boost::asio::awaitable<Result<sdk::ChangeId, DataError>> edit_change(std::string org, std::string repo,
                                                                                     sdk::Rev rev, bool multiplayer);
  // The change switched to and the root tree of its commit, read before the
  // head moved (so a switch whose tree cannot be read leaves the head alone).
  struct Switched {
    sdk::ChangeId change;
    sdk::CommitId root_tree;
  };
  // edit_change, with the new head's root tree.
  [[nodiscard]] boost::asio::awaitable<Result<Switched, DataError>> switch_change(std::string org, std::string repo,
                                                                                 sdk::Rev rev, bool multiplayer);
  // The conflict table recorded for the repository's current change; null
  // when no switch recorded one.
  std::shared_ptr<const ConflictTable> change_conflicts(const std::string& org, const std::string& repo) const;
  // Records the conflict table the service holds for `change` (a change
  // just made current). Errors: repo_state's, the backend's get_change.
  [[nodiscard]] boost::asio::awaitable<Result<void, DataError>> reload_change_conflicts(std::string org,
                                                                                       std::string repo,
                                                                                       sdk::ChangeId change);
  // Drops `path` from the recorded table: the file was written, removed or
  // moved, so its conflict is resolved.
  void retire_conflict(const std::string& org, const std::string& repo, const std::string& path);

  // ---- parts

  AccessMode access_mode() const { return access_mode_; }
  DataCounters counters() const;
  const CacheBundle& caches() const { return caches_; }
  const std::shared_ptr<CacheMetricsStore>& metrics() const { return metrics_; }
  const IgnoreMatcher& global_ignore() const { return ignore_trackers_.global_ignore(); }

  // Makes the repository's single-player backend the one that serves it and
  // returns it, closing the session of the backend it replaces; null when
  // the repository has no state. A new change is never the session's.
  // REQUIRES: the head's exclusive lock is held.
  std::shared_ptr<Backend> serve_single_player(const std::string& org, const std::string& repo);

 private:
  using RepoKey = std::pair<std::string, std::string>;
  using RepoLookup = Result<std::shared_ptr<Backend>, DataError>;
  // The failure of a REST step (a listing, a repository lookup) kept for the
  // call it happened in: a call that needs the step again gets it back
  // instead of asking again, so its cause is what the call ends with (not
  // the bound the repeated ask ran into), and a reply too large, which will
  // not change, is not fetched again. Other calls ask afresh.
  struct CallFailure {
    std::weak_ptr<const platform::trace::CallClock> call;
    DataError error;
  };
  std::optional<DataError> failed_in_this_call(const std::string& step) const;
  void note_failure(std::string step, const DataError& error);

  VornData(CacheBundle caches, std::shared_ptr<CacheMetricsStore> metrics, IgnoreMatcher global, AccessMode mode,
           DataServices services, KvClock clock);

  std::optional<sdk::VornClient> org_client(const std::string& org) const;
  // The repository lookup behind ensure_repo_state (the organisation's
  // client, the service's answer, the backend built over it), shared by
  // concurrent first calls.
  boost::asio::awaitable<RepoLookup> look_up_repo(std::string org, std::string repo);
  // The whole blob for read_blob and read_blob_shared: the cache get, the
  // counters and events, and on a miss the fetch and the insert.
  boost::asio::awaitable<Result<std::shared_ptr<const BlobBytes>, DataError>> whole_blob(std::string org,
                                                                                       std::string repo,
                                                                                       sdk::CommitId blob);
  // The blob held by a reader, else the "blobs" cache's lookup of it (null
  // for a miss).
  boost::asio::awaitable<Result<std::shared_ptr<const BlobBytes>, platform::cache::CacheError>> blob_in_memory(
      ObjectKey key);
  // The multiplayer steps of edit_change, run without the head's lock until
  // the session is installed (under it, and only while the head still names
  // `change`). `previous_session`: the session of the same change that the
  // switch left, whose edits the new session carries.
  [[nodiscard]] boost::asio::awaitable<Result<void, DataError>> attach_multiplayer(
      std::string org, std::string repo, sdk::ChangeId change, std::uint64_t last_op_id,
      std::shared_ptr<Backend> previous_session);

  // Constant after construction.
  const AccessMode access_mode_;
  const DataServices services_;
  CacheBundle caches_;
  const std::shared_ptr<CacheMetricsStore> metrics_;
  // Blob sizes from the listings, the bound of each blob's fetch (reads.cpp).
  const std::shared_ptr<BlobSizes> blob_sizes_ = std::make_shared<BlobSizes>();

  platform::concurrent::ShardedMap<std::string, sdk::VornClient, KeyedHash> org_clients_;
  platform::concurrent::ShardedMap<std::string, std::optional<std::set<std::string>>, KeyedHash> mounted_repos_;
  // Organisations whose client failed to build: name -> the failure's text.
  platform::concurrent::ShardedMap<std::string, std::string, KeyedHash> org_failures_;
  platform::concurrent::ShardedMap<RepoKey, RepoState, KeyedHash> repo_states_;
  platform::rt::SingleFlight<RepoKey, RepoLookup, KeyedHash> repo_lookups_;
  // By step ("list_repos {org}", "get_repo {org}/{repo}").
  platform::concurrent::ShardedMap<std::string, CallFailure, KeyedHash> rest_failures_;
  // Keyed "{org}/{repo}".
  platform::concurrent::ShardedMap<std::string, std::shared_ptr<const ConflictTable>, KeyedHash> change_conflicts_;
  IgnoreTrackerMap ignore_trackers_;
  // Counts and announces a tree cache hit; returns `listing`.
  std::shared_ptr<const TreeList> tree_hit(std::shared_ptr<const TreeList> listing);
  KvCache<std::string, RepoList, KeyedHash> repo_lists_;

  std::atomic<std::uint64_t> tree_hits_{0};
  std::atomic<std::uint64_t> tree_misses_{0};
  std::atomic<std::uint64_t> blob_hits_{0};
  std::atomic<std::uint64_t> blob_misses_{0};
  std::atomic<std::uint64_t> blob_bytes_fetched_{0};
  std::atomic<std::uint64_t> blob_bytes_served_{0};
};

}  // namespace vorn::core
