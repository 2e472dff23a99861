// `VornLL`: the inode layer of one file system. It names every object of the
// mounted tree (root, organisations, repository roots and their contents) by
// a 64-bit inode number, keeps one `InodeEntry` per live number in its inode
// table, binds numbers to (parent, name) pairs for its whole life, and owns
// what the inode operations share: the data layer, the "conflicts" cache,
// the prefetcher, the ephemeral heap and the write-buffer store (whose
// sweeper reaches back only through a weak `WalBackend` handle).
//
// Always held by `std::shared_ptr` (`create`); pins (`InodeRef`) and the
// write-buffer store hold it weakly. Its parts, members: the tables
// (`InodeTable`, inode_table.hpp, `table()`), the repositories' gates
// (`RepoGates`, repo_gates.hpp, `gates()`), the remote-update listeners
// (`RemoteUpdates`, remote_updates.hpp, its last member); and what this
// class adds: the pins and the operations. Rename
// builds on the move engine (`MoveEngine`, move_engine.hpp), and every name
// change starts from `name_site` (name_site.hpp).
//
// Thread-safe. Locks, outermost first: a repository's gate (two in the
// order of their (org, repo) keys), held across awaits for a whole path
// operation; then at most one of the short locks (a table's bucket, the
// organisation maps, the walk memo, `file_wal_mu_`, the listeners' lock of
// `RemoteUpdates`, which alone is held around one read of the data layer's
// state map), each held for a few steps and never across an await. No pin
// is dropped nor the notifier called while a short lock is held (a release
// may evict, and eviction takes the caches' and the store's locks).
// Coroutines complete on the awaiting coroutine's executor. Log target
// `vorn_core::vorn_ll`.
//
// Sections: construction (vorn_ll.cpp); changes, bookmarks, metadata,
// reset, conflicts (vorn_ll_changes.inc); the gated operations
// (vorn_ll_gates.inc); pins and the table (inode_table.cpp); repository
// context (repo_context.cpp); lookup, attributes, listing, symlinks, open and
// read (lookup.cpp, attributes.cpp, readdir.cpp, readlink.cpp,
// open_read.cpp); the write-buffer store's services (vorn_ll_wal.inc); name
// changes (vorn_ll_names.inc); writes, create, directories, attribute change
// (vorn_ll_writes.inc); the write journal (vorn_ll_journal.inc). Each .inc
// holds its part's declarations, included inside the class, and names the
// sources that define them. The move engine (move_engine.cpp) and remote
// updates (remote_updates.cpp) are parts of their own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/keyed_hash.hpp"
#include "platform/base/result.hpp"
#include "platform/concurrent/sharded_map.hpp"
#include "platform/concurrent/slot_memo.hpp"
#include "platform/rt/async_rwlock.hpp"
#include "platform/rt/begun.hpp"
#include "platform/rt/single_flight.hpp"
#include "platform/rt/task_set.hpp"
#include "vorn_core/config/config.hpp"
#include "vorn_core/errors/ll_error.hpp"
#include "vorn_core/storage/ephemeral_heap.hpp"
#include "vorn_core/storage/wal_backend.hpp"
#include "vorn_core/storage/write_wal.hpp"
#include "vorn_core/vorn_data/vorn_data.hpp"
#include "vorn_core/vorn_ll/inode.hpp"
#include "vorn_core/vorn_ll/inode_attr.hpp"
#include "vorn_core/vorn_ll/inode_ref.hpp"
#include "vorn_core/vorn_ll/inode_table.hpp"
#include "vorn_core/vorn_ll/kernel_cache_notifier.hpp"
#include "vorn_core/vorn_ll/remote_updates.hpp"
#include "vorn_core/vorn_ll/repo_context.hpp"
#include "vorn_core/vorn_ll/repo_gates.hpp"

namespace vorn::platform::rt {
class Runtime;
}  // namespace vorn::platform::rt

namespace vorn::core {

class Prefetcher;

inline constexpr std::string_view kLlTarget = "vorn_core::vorn_ll";
// Ends the message of a write whose outcome the service did not confirm: it
// is kept unsettled, and taken back before anything else goes there.
inline constexpr std::string_view kTakenBackLater = ", and it will be taken back";
// Chunk size of the ephemeral heap.
inline constexpr std::uint64_t kEphemeralChunkSize = 2ull * 1024 * 1024 * 1024;

class VornLL : public WalBackend, public std::enable_shared_from_this<VornLL> {
  // Declared first, so they are made first and dropped last: every other
  // member may reach them until it goes.
  InodeTable table_;
  RepoGates gates_;
  using WalkMemo = InodeTable::WalkMemo;
  using ListedAddrs = InodeTable::ListedAddrs;

 public:
  // When a caller's call was made: a write's silence limit counts from
  // there, not from when its turn came (see `begin_write`).
  using CallMade = std::chrono::steady_clock::time_point;

  // The tables (inode_table.hpp) and the repositories' gates
  // (repo_gates.hpp), and the names of their records.
  InodeTable& table() { return table_; }
  const InodeTable& table() const { return table_; }
  RepoGates& gates() { return gates_; }
  using NameKey = InodeTable::NameKey;
  using NameKeyHash = InodeTable::NameKeyHash;
  using Entries = InodeTable::Entries;
  using ParentLink = InodeTable::ParentLink;
  using WalkEnd = InodeTable::WalkEnd;
  using WalkEnded = InodeTable::WalkEnded;
  using KeptAttrs = InodeTable::KeptAttrs;
  using RepoGate = RepoGates::RepoGate;
  using RepoSwitch = RepoGates::RepoSwitch;

  // What `create` builds on besides the configuration.
  struct Options {
    // The data layer's registry, ignore-file location, doors to the service
    // and list-cache clock (tests pass fakes).
    VornData::Options data{nullptr, std::nullopt, sdk_data_services(), {}};
    // Where the sweeper, the prefetcher's walks and the remote-update
    // listeners run; null: the system's own runtime. Must outlive the
    // layer's tasks.
    platform::rt::Runtime* runtime = nullptr;
  };

  // ---- construction (vorn_ll.cpp)

  // Builds the layer: the data layer, the root and one inode per configured
  // organisation (an organisation whose SDK client cannot be built is logged
  // at ERROR, keeps its number unused and is skipped), the "conflicts" cache,
  // the prefetcher when enabled, the ephemeral heap, the write-buffer store
  // and its sweeper. Errors: Data (the data layer or the "conflicts" cache
  // cannot be built), Fault (system) with the I/O error of a working
  // directory or heap, internal faults of the table inserts.
  [[nodiscard]] static boost::asio::awaitable<Result<std::shared_ptr<VornLL>, LlError>> create(
      VornFsConfig config, std::shared_ptr<KernelCacheNotifier> notifier, Options options);
  // With the production doors to the service and the system's own runtime.
  [[nodiscard]] static boost::asio::awaitable<Result<std::shared_ptr<VornLL>, LlError>> create(
      VornFsConfig config, std::shared_ptr<KernelCacheNotifier> notifier);

  VornLL(const VornLL&) = delete;
  VornLL& operator=(const VornLL&) = delete;
  // Drops the store, the heaps (their chunk files and directories) and the
  // tables; removes the ephemeral directory when it was a private one.
  ~VornLL() override;

  // Sets `file_wal` once. A second setting releases the given store and
  // fails with the internal fault "file_wal already initialized" at `loc`.
  [[nodiscard]] Result<void, LlError> set_file_wal(std::shared_ptr<WriteWal> wal,
                                                   std::source_location loc = std::source_location::current());

  // ---- changes, bookmarks, metadata, reset, conflicts
#include "vorn_core/vorn_ll/vorn_ll_changes.inc"

  // ---- gated operations
#include "vorn_core/vorn_ll/vorn_ll_gates.inc"

  // ---- pins and the inode table (inode_table.cpp)

  // A new pin of `addr`; counts nothing when the number has no entry.
  InodeRef acquire_inode(std::uint64_t addr);
  // Lookup-style insert: inserts `entry` under `entry.addr` unless the number
  // has an entry already (an entry is never replaced) and pins whichever is
  // there, in one critical section of the bucket (copying its attributes to
  // `attr` when given). True when it inserted.
  std::pair<InodeRef, bool> pin_or_insert(InodeEntry entry, InodeAttr* attr = nullptr);
  // Releases one counted pin of `addr` (what dropping a counted `InodeRef`
  // does). Permanent entries (the root, organisations) only count down. An
  // ordinary entry that reaches 0 is evicted: taken out of the table, then
  // its local content, its "conflicts" entry and its clean write buffer go
  // (a dirty buffer is kept, with an ERROR). A count already at 0 logs ERROR
  // "inode refcount underflow — invariant violated, skipping decrement".
  // REQUIRES: no lock of this layer held.
  void release_inode(std::uint64_t addr);

  // The entry of a new inode under `parent` (none for a permanent one):
  // owned by the mount's user and group, born now, size 0.
  InodeEntry new_entry(std::optional<std::uint64_t> parent, std::uint64_t addr, std::string name, InodeType itype,
                       std::uint16_t perm, InodeBacking backing) const;
  // After a new inode under `parent` is pinned: its attributes as they now
  // stand, and the parent's times touched. Error (internal fault) "itable
  // lookup failed on active inode".
  [[nodiscard]] boost::asio::awaitable<Result<InodeAttr, LlError>> settle_new(std::uint64_t parent,
                                                                              std::uint64_t addr);

  // Drops a binding: tells the notifier to forget the number, then removes an
  // unpinned entry (with its local content, "conflicts" entry and clean
  // write buffer) or marks a pinned one `detached`.
  [[nodiscard]] boost::asio::awaitable<void> forget_child(std::uint64_t parent, std::string name);
  // The same, without suspending (inside a publication).
  void forget_child_now(std::uint64_t parent, std::string name);

  // A pin of the organisation's inode. Error: Data(OrgNotFound) for an
  // unknown name.
  [[nodiscard]] Result<InodeRef, LlError> org_inode(std::string_view name);


  // ---- repository context (repo_context.cpp)

  // (organisation, repository, repository-relative path) of the inode, by
  // walking parents; never waits. Errors: OutsideRepoInterior for the root
  // or an organisation; Stale when an ancestor has gone; faults (internal)
  // "itable lookup failed on active inode" (the inode's own entry is
  // missing), "walk-up reached None parent on repo-interior inode" (a broken
  // chain), "parent chain exceeded MAX_PARENT_WALK_DEPTH for inode {}" (after
  // an ERROR event).
  [[nodiscard]] Result<RepoContext, LlError> walk_to_repo_root(std::uint64_t addr);
  // Why a walk up from `addr` that ended at `end` found no repository root:
  // the one mapping of every walk's failures (after an ERROR event for a
  // chain too deep).
  LlError walk_failure(std::uint64_t addr, WalkEnded end) const;
  // The walk's (organisation, repository); errors unchanged.
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<std::string, std::string>, LlError>> inode_repo(
      std::uint64_t addr);
  // The walk's context; none outside any repository, and none (after a DEBUG
  // event) when the walk fails.
  [[nodiscard]] boost::asio::awaitable<std::optional<RepoContext>> repo_relative_path(std::uint64_t addr);
  // The repository's stored modification time, or now.
  SystemTime repo_mtime(std::string_view org, std::string_view repo) const;
  // Makes sure the data layer holds the ignore rules of the directory
  // `parent` (at `parent_path` in the repository) before a name in it is
  // tested. Only directories backed by a repository tree have rules to load;
  // a failed listing or load is dropped (the rules are then missing, never
  // wrong), so this never fails.
  [[nodiscard]] boost::asio::awaitable<void> parent_ignore_context(std::string org, std::string repo,
                                                                  std::string parent_path, std::uint64_t parent);
  // Whether the data layer's mounted-repository filter lets the repository in
  // (an organisation without an entry mounts everything).
  bool is_repo_mounted(const std::string& org, const std::string& repo) const;
  // Makes every missing directory (mode 0o755) of `path` in the repository's
  // ephemeral tree and returns the last one (the ephemeral root for ""). Empty
  // pieces are skipped. Error: the heap's error (as `LlError::from_heap_error`)
  // when an insertion fails, e.g. below an existing file.
  [[nodiscard]] Result<EphemeralNodeRef, LlError> ensure_ephemeral_parents(std::string_view org,
                                                                           std::string_view repo,
                                                                           std::string_view path);
  // `node` when present, otherwise `ensure_ephemeral_parents`.
  [[nodiscard]] Result<EphemeralNodeRef, LlError> ensure_ephemeral_parents_or(EphemeralNodeRef node,
                                                                              std::string_view org,
                                                                              std::string_view repo,
                                                                              std::string_view path);

  // ---- lookup, attributes, listing, symlinks, open and read (lookup.cpp,
  // attributes.cpp, readdir.cpp, readlink.cpp, open_read.cpp)
  //
  // Each takes inode numbers; the caller holds a pin of every number it
  // passes for the whole call. Tree entries named "", ".", ".." or holding
  // "/" or NUL are skipped with a WARN wherever a listing is read: no path
  // could name them.

  // Resolves `name` in the directory `parent` and pins the child: an
  // organisation under the root; a repository root under an organisation
  // (the first lookup mounts the repository at its configured revision, else
  // at its default bookmark); in a repository, the tree entry of that name,
  // else the local node of the ephemeral heap. The number is the (parent,
  // name) binding; an entry already in the table stays and its attributes
  // are returned. Runs in the caller's task: concurrent lookups of one name
  // get the one entry registered first, racing misses of a listing share one
  // request, and first lookups of a repository root share its mount.
  // Errors: PathNotFound (parent, name); NotMounted; Data (repository
  // listing, mount, root tree, tree listing); the parent walk's faults;
  // internal faults "org inode missing from itable — invariant violated",
  // "itable lookup failed on active inode", "resolving a child against a
  // non-directory inode", "conflicted OID used as directory backing".
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<InodeRef, InodeAttr>, LlError>> lookup(std::uint64_t parent,
                                                                                              std::string name);
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<InodeRef, InodeAttr>, LlError>> lookup(const InodeRef& parent,
                                                                                              std::string name) {
    return lookup(parent.addr(), std::move(name));
  }
  // `lookup` begun on the calling thread: done there for an organisation
  // (or why there is none); a registered repository root whose checks need
  // no request; in a repository directory, the registered entry of a name,
  // else its resolution from the directory's tree listing when the cache
  // holds that in memory. The rest otherwise.
  [[nodiscard]] platform::rt::Begun<Result<std::pair<InodeRef, InodeAttr>, LlError>> lookup_begin(
      std::uint64_t parent, std::string name);
  // The inode's repository-relative path ("" for a repository root). Errors:
  // those of `walk_to_repo_root`.
  [[nodiscard]] boost::asio::awaitable<Result<std::string, LlError>> dir_repo_context(std::uint64_t ino);

  // The inode's attributes as its entry records them, except that a stale
  // (`detached`) file of a multiplayer repository reports the backend's live
  // length when it has one (failures there are dropped), and a conflicted
  // file the length of its rendered text (recorded in its entry, and the
  // notifier told, when it differs). Errors: internal fault "itable lookup
  // failed on active inode"; those of `conflict_content`.
  [[nodiscard]] boost::asio::awaitable<Result<InodeAttr, LlError>> getattr(std::uint64_t ino);
  [[nodiscard]] boost::asio::awaitable<Result<InodeAttr, LlError>> getattr(const InodeRef& ino) {
    return getattr(ino.addr());
  }
  // `getattr` begun on the calling thread: done there except for a
  // detached multiplayer file or a conflicted one.
  [[nodiscard]] platform::rt::Begun<Result<InodeAttr, LlError>> getattr_begin(std::uint64_t ino);

  // Lists a directory: the organisations under the root, an organisation's
  // repositories (its mounted selection when it has one, else the service's
  // listing), or a repository directory's tree entries followed by the local
  // nodes whose names the tree lacks. Assigns numbers, touches no entry and
  // pins nothing; each listing takes its own `fh`. Errors: internal faults
  // "org inode missing from itable — invariant violated", "itable lookup
  // failed on active inode"; the parent walk's faults; Data.
  [[nodiscard]] boost::asio::awaitable<Result<DirListing, LlError>> readdir(std::uint64_t dir);
  [[nodiscard]] boost::asio::awaitable<Result<DirListing, LlError>> readdir(const InodeRef& dir) {
    return readdir(dir.addr());
  }
  // `readdir` begun on the calling thread: done there except when an
  // organisation's listing must be loaded, or a repository directory's tree
  // listing is not in memory or its ignore rules are not loaded.
  [[nodiscard]] platform::rt::Begun<Result<DirListing, LlError>> readdir_begin(std::uint64_t dir);
  // An owned copy of the listing's entries, in order.
  static std::vector<DirEntry> readdir_entries(const DirListing& listing);

  // The target of a symlink, byte for byte (not checked for UTF-8); the
  // empty target when its stored content is absent. Errors: InvalidArgument
  // "inode is not a symlink"; internal fault "itable lookup failed on active
  // inode" (also for a local node that holds no target); those of
  // `read_full_blob`.
  [[nodiscard]] boost::asio::awaitable<Result<Bytes, LlError>> readlink(std::uint64_t ino);
  [[nodiscard]] boost::asio::awaitable<Result<Bytes, LlError>> readlink(const InodeRef& ino) {
    return readlink(ino.addr());
  }

  // Opens a file for reading: a conflicted file's size becomes its rendered
  // text's length (the notifier is told each time); with `kOpenTruncate` in
  // `flags` the file is emptied (other bits are ignored); then takes a handle
  // number and a new pin. Errors: internal fault "itable lookup failed";
  // those of `conflict_content` and `truncate` (no handle, no pin).
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<InodeRef, std::uint64_t>, LlError>> open(std::uint64_t ino,
                                                                                                std::int32_t flags);
  // Bytes [min(offset, len), min(offset + size, len)) of the one source that
  // holds the inode's content now: its ephemeral node; an ignored file's
  // local copy, else its blob; a tracked file's write buffer (even an empty
  // one), else the multiplayer backend's live content for a stale file of a
  // multiplayer repository, else its blob; a conflicted file's buffer, else
  // its rendered text; a bare inode's in-memory content (empty when none).
  // Changes nothing. Errors: internal faults "itable lookup failed on active
  // inode", "read called on a directory inode", "conflicted file cannot be
  // gitignored"; those of `conflict_content`; Data; the walk's faults.
  [[nodiscard]] boost::asio::awaitable<Result<Bytes, LlError>> read(std::uint64_t ino, std::uint64_t offset,
                                                                   std::uint32_t size);
  [[nodiscard]] boost::asio::awaitable<Result<Bytes, LlError>> read(const InodeRef& ino, std::uint64_t offset,
                                                                   std::uint32_t size) {
    return read(ino.addr(), offset, size);
  }
  // The same read; a blob's range shares the cached blob (see
  // `VornData::read_blob_shared`) instead of being copied.
  [[nodiscard]] boost::asio::awaitable<Result<SharedBytes, LlError>> read_shared(std::uint64_t ino,
                                                                               std::uint64_t offset,
                                                                               std::uint32_t size);

 private:
  // The first steps of both bookmark edits: the repository's state, its
  // write handle and the commit `rev` names.
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<WriteHandle, sdk::CommitId>, LlError>> bookmark_target(
      std::string org, std::string repo, sdk::Rev rev);

  // What one lookup resolved: the entry to register and the tree to
  // prefetch once it is registered.
  struct ResolvedChild {
    InodeEntry entry;
    std::optional<std::pair<RepoContext, sdk::CommitId>> prefetch;
  };
  using Resolution = Result<ResolvedChild, LlError>;
  // `checked`: the caller has made `check_repo_root`'s checks already.
  [[nodiscard]] boost::asio::awaitable<Resolution> resolve_repo_root(std::string org, std::uint64_t org_addr,
                                                                     std::string name, bool checked = false);
  // The resolution of a root not in the table, entered in it unpinned.
  [[nodiscard]] boost::asio::awaitable<Resolution> mount_repo_root(std::string org, std::uint64_t org_addr,
                                                                   std::string name);
  [[nodiscard]] boost::asio::awaitable<Resolution> resolve_interior_child(std::uint64_t parent, std::string name);
  // The same begun on the calling thread: done there when the parent's tree
  // listing is in memory and its ignore rules are loaded.
  [[nodiscard]] platform::rt::Begun<Resolution> resolve_interior_child_begin(std::uint64_t parent, std::string name);
  // What resolving a name in a repository directory is made of: gathered
  // first (the tree's listing may need the service), then used without
  // waiting by `resolve_child`.
  struct ChildSources {
    std::string org, repo, parent_path;
    SystemTime mounted;
    InodeBacking backing = InodeBacking::Bare{};  // the parent's
    bool multiplayer = false;
    std::optional<sdk::CommitId> tree;
    std::shared_ptr<const TreeList> listing;  // the tree's, once read
  };
  Result<ChildSources, LlError> child_sources(std::uint64_t parent);
  Resolution resolve_child(std::uint64_t parent, std::string name, ChildSources sources);
  // Pins the resolved entry (the table's own when one is there first) and
  // starts prefetching what it asks for.
  std::pair<InodeRef, InodeAttr> register_child(ResolvedChild child);
  // Whether a tree entry's name could be a path component; WARN when not.
  static bool usable_tree_name(std::string_view org, std::string_view repo, std::string_view dir,
                               std::string_view name);

  // ---- listing (readdir.cpp)

  // What a repository directory's listing is made of. Gathered in two steps
  // (the tree's listing and its ignore rules may need the service), then
  // assembled without waiting.
  struct DirSources {
    RepoContext ctx;
    SystemTime mounted;
    std::optional<sdk::CommitId> tree;
    EphemeralNodeRef node;
    std::vector<EphemeralEntry> children;   // the local nodes
    std::shared_ptr<const TreeList> items;  // the tree's listing, once read
  };
  // A repository directory's tree listing (the cached one itself), with the
  // directory's ignore rules loaded; begun on the calling thread, done there
  // when the listing is in memory and the rules are loaded.
  [[nodiscard]] platform::rt::Begun<Result<std::shared_ptr<const TreeList>, LlError>> dir_tree_begin(
      std::string_view org, std::string_view repo, std::string_view path, const sdk::CommitId& tree);
  DirListing open_listing(std::uint64_t dir);
  Result<DirListing, LlError> list_root();
  DirListing list_org(std::uint64_t dir, std::vector<std::string> names);
  Result<DirSources, LlError> dir_sources(std::uint64_t dir);
  DirListing assemble_listing(std::uint64_t dir, DirSources sources);

  // First lookups of repository roots (the mount), one per root at a time.
  platform::rt::SingleFlight<NameKey, Resolution, NameKeyHash> lookups_;

  // ---- warm lookup (lookup.cpp)

  // The entry bound to (parent, name), pinned, with its attributes, when it
  // is in the table and not detached; none otherwise. Inside a repository
  // the resolution of a bound name returns its registered entry anyway
  // (bindings go with every unlink, rename target, reset and remote update),
  // so this only skips the listing.
  // Not for repository roots, whose lookup also checks the mount filter and
  // the service's repository list.
  std::optional<std::pair<InodeRef, InodeAttr>> lookup_registered(std::uint64_t parent, const std::string& name);
  // Whether the repository root `name` of the organisation is in the table
  // (its lookup then only checks the mount and returns that entry).
  bool root_registered(std::uint64_t org_addr, const std::string& name) const;

 public:

  // ---- the write-buffer store's services (wal_glue.cpp)
#include "vorn_core/vorn_ll/vorn_ll_wal.inc"

  // ---- rename, unlink, symlink creation
#include "vorn_core/vorn_ll/vorn_ll_names.inc"

  // ---- writes, create, directories, attribute change
#include "vorn_core/vorn_ll/vorn_ll_writes.inc"

  // ---- parts

  const VornFsConfig& config() const { return config_; }
  EphemeralHeap& ephemeral() { return *ephemeral_; }
  const std::shared_ptr<VornData>& vorn_data() const { return vorn_data_; }
  const std::shared_ptr<ConflictCache>& conflicts() const { return conflicts_; }
  platform::concurrent::ShardedMap<std::uint64_t, std::string>& local_contents() { return local_contents_; }
  platform::concurrent::ShardedMap<std::string, SystemTime, KeyedHash>& repo_mtimes() { return repo_mtimes_; }
  platform::concurrent::ShardedMap<RepoKey, std::monostate, KeyedHash>& mp_repos() { return mp_repos_; }
  // The store; null only before construction ends.
  std::shared_ptr<WriteWal> file_wal() const;
  const std::shared_ptr<Prefetcher>& prefetcher() const { return prefetcher_; }
  const std::shared_ptr<KernelCacheNotifier>& notifier() const { return notifier_; }
  const std::filesystem::path& ephemeral_dir() const { return ephemeral_dir_; }

 private:
  // The tables' insides, for tests (tests/vorn_ll_test_access.hpp).
  friend struct VornLLTestAccess;
  // The parts that work on the layer's internals.
  friend class RemoteUpdates;
  friend class MoveEngine;

  // The record with empty tables; `create` fills the rest before it hands
  // out the first handle. Listeners run on `runtime`.
  VornLL(VornFsConfig config, std::shared_ptr<VornData> data, std::shared_ptr<KernelCacheNotifier> notifier,
         platform::rt::Runtime& runtime);

  // Everything the layer keeps for an entry that has left the table, then
  // the entry itself. REQUIRES: no lock of this layer held.
  void drop_removed(InodeEntry entry);

  // Constant once `create` has returned the layer.
  const VornFsConfig config_;
  const std::shared_ptr<VornData> vorn_data_;
  const std::shared_ptr<KernelCacheNotifier> notifier_;
  std::shared_ptr<ConflictCache> conflicts_;
  std::shared_ptr<Prefetcher> prefetcher_;
  std::filesystem::path ephemeral_dir_;
  bool owns_ephemeral_dir_ = false;  // a private directory, removed with the layer
  std::unique_ptr<EphemeralHeap> ephemeral_;

  // Bytes held in memory per inode number: the content of a `Bare` file,
  // the target of a symlink made in the ephemeral heap.
  platform::concurrent::ShardedMap<std::uint64_t, std::string> local_contents_;
  platform::concurrent::ShardedMap<std::string, SystemTime, KeyedHash> repo_mtimes_;
  platform::concurrent::ShardedMap<RepoKey, std::monostate, KeyedHash> mp_repos_;
  mutable std::mutex file_wal_mu_;       // never held with another lock
  std::shared_ptr<WriteWal> file_wal_;   // GUARDED_BY(file_wal_mu_); set once

  // ---- the write journal: public operations, then what it keeps
#include "vorn_core/vorn_ll/vorn_ll_journal.inc"

  // The last member, so it is dropped first: listeners are stopped before
  // the rest of the layer goes.
  RemoteUpdates remote_updates_;
};

}  // namespace vorn::core
