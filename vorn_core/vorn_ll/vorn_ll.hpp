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
// (`RepoGates`, repo_gates.hpp, `gates()`), the write journal
// (`WriteJournal`, write_journal.hpp, `journal()`, which reaches back only
// through `WriteJournal::Layer`), the remote-update listeners
// (`RemoteUpdates`, remote_updates.hpp, its last member); and what this
// class adds: the pins and the operations. Rename
// builds on the move engine (`MoveEngine`, move_engine.hpp), and every name
// change starts from `name_site` (name_site.hpp).
//
// Thread-safe. Locks, outermost first: a repository's gate (two in the
// order of their (org, repo) keys), held across awaits for a whole path
// operation; then at most one of the short locks (a table's bucket, the
// organisation maps, the walk memo, the journal's lock, the listeners' lock of
// `RemoteUpdates`, which alone is held around one read of the data layer's
// state map), each held for a few steps and never across an await. No pin
// is dropped nor the notifier called while a short lock is held (a release
// may evict, and eviction takes the caches' and the store's locks).
// Coroutines complete on the awaiting coroutine's executor. Log target
// `vorn_core::vorn_ll`.
//
// Sections, each naming the sources that define it: construction; changes,
// bookmarks, metadata, reset, conflicts; the gated operations; pins and the
// table; repository context; lookup, attributes, listing, symlinks, open and
// read; the write-buffer store's services; name changes; writes, create,
// directories, attribute change; the write journal. The move engine
// (move_engine.cpp) and remote updates (remote_updates.cpp) are parts of
// their own.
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
#include "platform/concurrent/guarded.hpp"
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
#include "vorn_core/vorn_ll/changes.hpp"
#include "vorn_core/vorn_ll/content.hpp"
#include "vorn_core/vorn_ll/inode.hpp"
#include "vorn_core/vorn_ll/inode_attr.hpp"
#include "vorn_core/vorn_ll/inode_ref.hpp"
#include "vorn_core/vorn_ll/inode_table.hpp"
#include "vorn_core/vorn_ll/inodes.hpp"
#include "vorn_core/vorn_ll/kernel_cache_notifier.hpp"
#include "vorn_core/vorn_ll/layer_state.hpp"
#include "vorn_core/vorn_ll/lookups.hpp"
#include "vorn_core/vorn_ll/names.hpp"
#include "vorn_core/vorn_ll/places.hpp"
#include "vorn_core/vorn_ll/remote_updates.hpp"
#include "vorn_core/vorn_ll/repo_context.hpp"
#include "vorn_core/vorn_ll/repo_gates.hpp"
#include "vorn_core/vorn_ll/write_journal.hpp"
#include "vorn_core/vorn_ll/write_sites.hpp"

namespace vorn::platform::rt {
class Runtime;
}  // namespace vorn::platform::rt

namespace vorn::core {

class MoveEngine;
class Prefetcher;

// Chunk size of the ephemeral heap.
inline constexpr std::uint64_t kEphemeralChunkSize = 2ull * 1024 * 1024 * 1024;

class VornLL : public WalBackend, public WriteJournal::Layer {
  // Declared first, so it is made first and dropped last: every other
  // member may reach it until it goes.
  LayerState state_;
  using WalkMemo = InodeTable::WalkMemo;
  using ListedAddrs = InodeTable::ListedAddrs;

 public:
  // The tables (inode_table.hpp) and the repositories' gates
  // (repo_gates.hpp), and the names of their records.
  InodeTable& table() { return state_.table; }
  const InodeTable& table() const { return state_.table; }
  RepoGates& gates() { return state_.gates; }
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

  // This layer as its handles hold it: the operations' tasks strongly, pins
  // and the write-buffer store weakly. Known from the start of its
  // construction, so that the parts it makes can hold it too.
  std::shared_ptr<VornLL> shared_from_this() { return state_.life.hold(*this); }
  std::weak_ptr<VornLL> weak_from_this() { return state_.life.watch(*this); }

  // ---- changes and bookmarks (changes.cpp), the metadata of paths (metadata.cpp),
  // the reset of a repository's inodes (reset.cpp) and the rendering of
  // conflicted files (conflicts.cpp).

  // One inode found below a repository's roots by a reset.
  struct Descendant {
    std::string name;
    std::uint64_t addr = 0;
    std::uint64_t parent = 0;
    friend bool operator==(const Descendant&, const Descendant&) = default;
  };

  // Re-points the repository's roots to the head commit's tree and drops
  // everything cached below them: unpinned inodes leave the table (with
  // their local contents and rendered conflicts), pinned ones are marked
  // detached; name bindings and write buffers go (unflushed bytes are
  // discarded, with a WARN each); then the notifier hears of the roots and
  // of every descendant's entry and inode, and the ignore rules and the
  // ephemeral tree are cleared. Errors (nothing changed): Data(OrgNotFound),
  // the data layer's resolve error.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> reset_repo_state(std::string org, std::string repo);
  // What a reset keeps: after a switch nothing local survives; after remote
  // edits of the change the instance still works on, its local-only files
  // and directories (the ephemeral tree) stay, as nothing remote touched them.
  enum class ResetScope { kSwitch, kRemoteEdits };
  // `root_tree`: the head commit's tree when the caller has read it already.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> reset_repo_state(
      std::string org, std::string repo, ResetScope scope, std::optional<sdk::CommitId> root_tree = std::nullopt);
  // Every inode below `roots` (roots excluded), breadth first.
  std::vector<Descendant> collect_descendants(const std::vector<std::uint64_t>& roots) const;
  // Drops `dropped` from the tree: each loses its name binding and its write
  // buffer (a dirty one with a WARN); an unpinned one leaves the table with
  // its local content and rendered conflict, a pinned one is marked
  // detached with `multiplayer` set as given.
  void drop_inodes(const std::string& org, const std::string& repo, const std::vector<Descendant>& dropped,
                   bool multiplayer);
  // Tells the notifier of each dropped inode's entry, then of the inode.
  void notify_dropped(const std::vector<Descendant>& dropped);

  // The conflicted file's rendered text, made once per inode through the
  // "conflicts" cache (concurrent callers share one rendering; each term is
  // read once). Errors: inode_repo's; MalformedConflict for terms that are
  // no conflict (before any read); Fault (internal) with the display text of
  // a failed term read, nothing cached.
  [[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<const Bytes>, LlError>> conflict_content(
      std::uint64_t ino, std::vector<sdk::CommitId> adds, std::vector<sdk::CommitId> removes);

  // ---- gated operations (write_gate.cpp): the quiescing of a repository before its
  // head moves, and the write handle and journal a write to a change starts
  // from.

  // `new_change`, `edit_change` and the reset after remote edits hold their
  // repository's gate (`RepoGates`) exclusive through `quiesce_repo`.

  // Exclusive access to the repository's gate (no path-layer write of it in
  // flight), then every write buffer of the repository still dirty is
  // uploaded once to the current change; one that fails is discarded (WARN
  // "discarding unflushed write buffer of a reset repo"), so nothing written
  // before the switch can reach the change after it. Until the returned
  // hold is dropped no upload of the repository starts (`begin_write`
  // refuses with Stale): the caller moves the head and resets the inodes
  // under it.
  [[nodiscard]] boost::asio::awaitable<RepoSwitch> quiesce_repo(std::string org, std::string repo);
  // The repository's write handle and the change to write to (a `WriteSite`,
  // write_journal.hpp), for an operation on `anchor` (the file uploaded, or
  // the directory whose name changes) whose caller walked it to
  // `org`/`repo` before: under the handle the anchor must still be attached
  // (a switch resets before it lets the write slot go) and is walked again
  // (a rename that finished meanwhile moved it) (`open_site`). The writes
  // left unsettled in the repository are settled first (the journal's
  // `begin_write`). Errors: Stale(anchor) (detached, a switch of the
  // repository under way, or now in another repository); the walk's
  // errors; Data from writeable and change_id; the settlement's; what was
  // found failing since the call began (`trace::limit_start()`), while it
  // waited its turn, turns the write away at once (the journal's
  // `turn_away_queued`).
  [[nodiscard]] boost::asio::awaitable<Result<WriteSite, LlError>> begin_write(
      std::uint64_t anchor, std::string org, std::string repo);

  // ---- coherence with the change's other writers (catch_up.cpp)

  // Brings what this instance caches of `org`/`repo` in line with the tree
  // its repository root shows now (`root_tree`, when given, becomes that
  // root's tree): every cached directory and file whose entry differs
  // between the root tree the cache last matched and this one, at any depth,
  // is read anew from the new trees (only subtrees whose ids differ are
  // walked, and only names this instance has bound); a name gone, or of
  // another kind now, is dropped with all below it, and bytes held of an
  // old content (a clean write buffer) go. What this instance's own write
  // shows already stays as it is. Best effort: when a listing cannot be
  // read the cache stays as it was, and the next write catches up before it
  // sends anything. REQUIRES: the repository's write handle is held.
  [[nodiscard]] boost::asio::awaitable<void> catch_up(std::string org, std::string repo,
                                                      std::optional<sdk::CommitId> root_tree = std::nullopt) override;
  // The journal's `abandon`; when the service refused the write because
  // another writer moved the change on, the change is then snapshotted at
  // the operation the client now expects and caught up with, so that a
  // retry works on the new content.
  [[nodiscard]] boost::asio::awaitable<LlError> abandon_write(WriteSite& site, LlError cause,
                                                              bool last_op_alone = true);
  // That catching up, after `refusal` ended the site's write.
  [[nodiscard]] boost::asio::awaitable<void> catch_up_refused(WriteSite& site, const LlError& refusal);
  // Records `root_tree` as the tree all that is cached below the
  // repository's root shows (a mount, a reset); `only_first`: unless one is
  // recorded already.
  void shown_root(const std::string& org, const std::string& repo, sdk::CommitId root_tree, bool only_first);

 private:
  struct CatchUpPlan;
  // What `catch_up` changes, read from the trees of `old_root` and
  // `new_root` below the repository root `root`. Errors: the listings'.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> plan_catch_up(std::string org, std::string repo,
                                                                            std::uint64_t root, sdk::CommitId old_root,
                                                                            sdk::CommitId new_root, CatchUpPlan& plan);
  // Shows it, in one publication.
  void apply_catch_up(const std::string& org, const std::string& repo, std::uint64_t root, sdk::CommitId new_root,
                      CatchUpPlan& plan);

 public:
  // ---- pins and the inode table (pins.cpp)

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
  [[nodiscard]] Result<InodeAttr, LlError> settle_new(std::uint64_t parent, std::uint64_t addr);

  // Drops a binding: tells the notifier to forget the number, then removes an
  // unpinned entry (with its local content, "conflicts" entry and clean
  // write buffer) or marks a pinned one `detached`. Never suspends, so it
  // may run inside a publication.
  void forget_child(std::uint64_t parent, std::string name);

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
  [[nodiscard]] Result<RepoContext, LlError> walk_to_repo_root(std::uint64_t addr) override;
  // Why a walk up from `addr` that ended at `end` found no repository root:
  // the one mapping of every walk's failures (after an ERROR event for a
  // chain too deep).
  LlError walk_failure(std::uint64_t addr, WalkEnded end) const;
  // The walk's (organisation, repository); errors unchanged.
  [[nodiscard]] Result<std::pair<std::string, std::string>, LlError> inode_repo(std::uint64_t addr);
  // The walk's context; none outside any repository, and none (after a DEBUG
  // event) when the walk fails.
  std::optional<RepoContext> repo_relative_path(std::uint64_t addr);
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
 public:
  [[nodiscard]] boost::asio::awaitable<Resolution> resolve_interior_child(std::uint64_t parent, std::string name);

 private:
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
  platform::rt::SingleFlight<NameKey, Resolution, NameKeyHash> mounts_;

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

  // ---- services to the write-buffer store (wal_glue.cpp): the stored content of a
  // file, its upload, and pins (inode_table.cpp).

  // The blob of a `Stored` file; none for a conflicted file. Fault (internal)
  // "stored_oid called on non-blob inode" otherwise, or for a missing entry.
  Result<std::optional<sdk::CommitId>, LlError> stored_oid(std::uint64_t ino) override;
  // The file's whole stored content, without the write buffer; none where
  // there is none; a conflicted file gives its rendered text. Faults:
  // "itable lookup failed on active inode", "read_full_blob called on a
  // directory inode", "conflicted file cannot be gitignored", those of
  // `conflict_content`; data-layer and walk errors unchanged.
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, LlError>> read_full_blob(
      std::uint64_t ino) override;
  // Stores `bytes` as the file's content in the repository's current change
  // (one file operation and a snapshot under the write handle), re-points
  // the directories above it and returns the new blob ID, which becomes the
  // file's backing. Errors: Stale (detached; nothing uploaded), the walk's
  // errors, Data (ReadOnly, backend, snapshot; the service keeps what was
  // written), `update_path_oids`'s errors, internal faults "itable lookup
  // failed on active inode", "flush: repo-interior file has parent=None";
  // Stale when the new tree lacks the file (another writer, a peer in a
  // session, removed it meanwhile): its name and buffer go here too.
  [[nodiscard]] boost::asio::awaitable<Result<sdk::CommitId, LlError>> flush_stored_content(std::uint64_t ino,
                                                                              std::vector<std::uint8_t> bytes) override;
  // `flush_stored_content` of content read from the stored blob `read_from`
  // (none inside: from no stored blob): refused, with nothing sent, as
  // `changed_since_read` when the file no longer shows that blob once the
  // write slot is held (another writer's work was shown meanwhile).
  [[nodiscard]] boost::asio::awaitable<Result<sdk::CommitId, LlError>> store_content(
      std::uint64_t ino, std::vector<std::uint8_t> bytes, std::optional<std::optional<sdk::CommitId>> read_from);
  // The refusal of an operation `op` based on what this instance read at
  // `at` when another writer changed it since: "the change was modified
  // elsewhere (/org/repo/path changed since this instance read it; ...)".
  static LlError changed_since_read(std::string_view op, const RepoContext& at);
  // A counted pin; nullptr when the number has no entry.
  std::unique_ptr<WalPin> pin(std::uint64_t ino) override;
  // The undoing of an upload of file `ino` to `at`: its stored content (its
  // backing's blob, as it is when this is called) put back there.
  [[nodiscard]] Result<Undo, LlError> restore_stored(std::uint64_t ino, RepoContext at);

  // ---- name changes: rename (rename.cpp, on the move engine), unlink (unlink.cpp)
  // and symlink creation (symlink.cpp).

  // Each changes one name of a repository directory. The source's (or new
  // name's) path, tested as a non-directory against the ignore rules, picks
  // the store: an ignored path changes only the ephemeral heap (no service
  // call, also on a read-only mount); any other goes to the current change
  // through the write handle (one file operation and a snapshot) and the
  // directories above it are re-pointed while the handle is held. Common
  // errors: OutsideRepoInterior (a parent that is the root or an
  // organisation), Stale (a detached parent), the parent walk's faults,
  // Data (ReadOnly "mount is read-only", backend and snapshot failures),
  // `update_path_oids`'s errors.

  // Moves `name` of `parent` to `new_name` of `new_parent` within one
  // repository. What the change holds moves there, whatever the new name
  // (under an ignored one it becomes a committed file whose writes stay
  // local); local content is uploaded when the new name is not ignored, and
  // otherwise moves in the heap. A tracked file's write buffer is uploaded
  // first (an upload in flight is waited for). An existing destination
  // binding is forgotten (its write buffer dropped, the notifier told, its
  // entry detached when pinned) before the moved number is bound to the new
  // pair; the moved entry then records its new parent and name, so its
  // later flushes go to the new path. Errors: InvalidArgument "cannot rename across
  // repositories" (nothing changed), the upload's errors (nothing moved);
  // after a backend move, an `update_path_oids` error leaves the bindings
  // as they were.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> rename(std::uint64_t parent, std::string name,
                                                                     std::uint64_t new_parent, std::string new_name);
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> rename(const InodeRef& parent, std::string name,
                                                                     const InodeRef& new_parent, std::string new_name) {
    return rename(parent.addr(), std::move(name), new_parent.addr(), std::move(new_name));
  }
  // Removes `name` of `parent` (whatever it is) and forgets its binding, so
  // the name gets a new number when it is made again. Its write buffer is
  // dropped without upload; an upload of it in flight is waited for and the
  // deletion repeated after it, so the name cannot come back. A failed
  // deletion keeps the buffer and the binding.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> unlink(std::uint64_t parent, std::string name);
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> unlink(const InodeRef& parent, std::string name) {
    return unlink(parent.addr(), std::move(name));
  }
  // In a session, deletes the directory `name` of `parent` with everything
  // below it as one edit of the document, so that peers never see it half
  // removed; the directory stays bound until `rmdir` (or `drop_removed_dir`)
  // after the caller's walk has removed what only this instance holds.
  // False, having done nothing, outside a session or when the name is no
  // stored directory. Errors: those of `begin_write`, the backend's (taken
  // back), those of `commit` (session_tree.cpp).
  [[nodiscard]] boost::asio::awaitable<Result<bool, LlError>> remove_session_tree(
      std::uint64_t parent, std::string name);
  // Forgets `name` of `parent` once its stored directory is gone (after
  // `remove_session_tree`); NotEmpty while the listing still has it (a
  // peer wrote below it since).
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> drop_removed_dir(std::uint64_t parent,
                                                                              std::string name);
  // Makes `name` of `parent` a symlink to `target` (bytes kept as given,
  // neither checked nor normalised) and pins it: size the target's length,
  // perm 0o777. An existing local node of that name is replaced; an entry
  // already under the number stays and its attributes are returned.
  // Errors: besides the common ones, Fault (system) when the heap cannot
  // make the node.
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<InodeRef, InodeAttr>, LlError>> symlink(
      std::uint64_t parent, std::string name, std::string target);
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<InodeRef, InodeAttr>, LlError>> symlink(
      const InodeRef& parent, std::string name, std::string target) {
    return symlink(parent.addr(), std::move(name), std::move(target));
  }

 private:
  // The steps of `rename` (rename.cpp): what it works out before it changes
  // anything, then the move in the heap alone or in the change.
  struct RenamePlan;
  struct RenameLanding;
  struct MovedTrees;
  // The checks of both parents, the source's name site and the
  // destination's directory in the same repository, and the numbers bound
  // at both ends. Errors: those `rename` lists before anything changes.
  [[nodiscard]] boost::asio::awaitable<Result<RenamePlan, LlError>> rename_ends(std::uint64_t parent,
                                                                                std::string name,
                                                                                std::uint64_t new_parent,
                                                                                std::string new_name);
  // Where the source lives (tracked or local only), its kind, and whether
  // the destination is ignored. Errors: the tree listings'.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> judge_rename(RenamePlan& p);
  // The local content the move brings under names the ignore rules do not
  // match. Errors: the tree listings'.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> gather_to_track(RenamePlan& p, MoveEngine& engine);
  // Moves the source's local node to the destination `to`, replacing what
  // was local there. Inside a publication.
  void move_local_part(const RenamePlan& p, const RepoContext& to);
  // The move in the change, with what it carries, shown once stored.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> move_in_change(const RenamePlan& p, MoveEngine& engine);
  // The write handle, taken once no upload of the moved or the replaced
  // file is in flight: one of the moved file would store at the old path,
  // one of the replaced file its old bytes over the moved ones.
  [[nodiscard]] boost::asio::awaitable<Result<WriteSite, LlError>> rename_site(const RenamePlan& p,
                                                                              const MoveEngine& engine);
  // The destination as it stands under the handle, and what the move lands
  // on there. Errors: Stale, InvalidArgument, the walk's, the listing's.
  [[nodiscard]] boost::asio::awaitable<Result<RenameLanding, LlError>> rename_landing(const RenamePlan& p,
                                                                                     const WriteSite& site);
  // Journals the move with its undoing. Errors: the listings'.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> journal_rename(WriteSite& site, const RenamePlan& p,
                                                                             const RenameLanding& l);
  // Sends the move and the content it carries; a failure takes the write
  // back (`abandon`).
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> send_rename(WriteSite& site, const RenamePlan& p,
                                                                          const RenameLanding& l);
  // The new trees of both ends and, in a session, of the moved
  // directories, read before the move is shown.
  [[nodiscard]] boost::asio::awaitable<Result<MovedTrees, LlError>> read_moved_trees(
      const RenamePlan& p, MoveEngine& engine, const WriteSite& site, const RenameLanding& l, sdk::CommitId stored,
      bool in_session);
  // What this instance shows changes at once: the trees, the local part and
  // the names. An observer sees the entry at one place or at the other.
  // Inside a publication.
  void show_move(const RenamePlan& p, MoveEngine& engine, const RenameLanding& l, const MovedTrees& trees);

 public:

  // ---- writes (write.cpp), file creation (create.cpp), directories (dirs.cpp) and
  // attribute changes (setattr.cpp), with the re-pointing of the directories
  // above what a write changed (write.cpp) and the tree lookups of a name
  // (unlink.cpp).

  // Every operation that changes the repository holds its write handle (the
  // head's write slot) until `update_path_oids` has re-pointed the
  // directories, so directories always end on the newest snapshot's trees.

  // What `create_file` gives: the new file's attributes, a pin as a looked-up
  // entry, a pin as an open file and a file handle.
  struct Created {
    InodeAttr attr;
    InodeRef entry_pin;
    InodeRef open_pin;
    std::uint64_t fh = 0;
    // The file was made with `content` (then `unused` is empty); otherwise
    // it is empty and `unused` gives `content` back.
    bool content_stored = false;
    Bytes unused;
  };
  // What `mkdir` gives: the directory's attributes and a pin.
  struct Made {
    InodeAttr attr;
    InodeRef pin;
  };

  // Writes `bytes` at `offset` (a gap reads as zero bytes) without reaching
  // the service: a repository file into its write buffer, an ignored or
  // local file into the ephemeral heap, a `Bare` inode into memory. The
  // count taken, capped at 4,294,967,295. Errors: Stale (detached before or
  // while writing; bytes written meanwhile stay), internal faults "itable
  // lookup failed on active inode", "write called on a directory inode",
  // "conflicted file cannot be gitignored", "write offset overflow" (offset
  // + length past 64 bits, after an ERROR event for a `Bare` inode, which
  // fails with InvalidArgument "write offset overflow" instead); Fault
  // (system) when the bytes cannot be held (a huge offset included); the
  // seeding read's and the data layer's errors.
  [[nodiscard]] boost::asio::awaitable<Result<std::uint32_t, LlError>> write(const InodeRef& pin, std::uint64_t offset,
                                                                             std::vector<std::uint8_t> bytes);
  // A whole-file write or an append of `pin`'s file, as one step: on success
  // the new content is stored and read here; on failure nothing changed, here
  // or in any change. A repository file's new content (`bytes`, or its
  // content with `bytes` after it when `append`) goes to the service first
  // and becomes its clean write buffer only once stored; a local or ignored
  // file's is written so that a failure keeps the old content (written over,
  // then cut). Errors: those of `write`, `truncate` and `store_content`;
  // a write turned away as by `begin_write`, before anything is read for it.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> write_whole(const InodeRef& pin,
                                                                          std::vector<std::uint8_t> bytes,
                                                                          bool append);

  // The tree entry `name` of directory `parent` (at `dir`), if any.
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<TreeItem>, LlError>> tree_item(RepoContext dir,
                                                                                         std::uint64_t parent,
                                                                                         std::string name);

  // Uploads the file's write buffer, waiting for (and then repeating) an
  // upload in flight, so every byte written before the call is stored when
  // it succeeds. Succeeds at once without a buffer or with a clean one.
  // Errors: those of `flush_stored_content` (Data(ReadOnly) on a read-only
  // mount, Stale, ...), the store's faults.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> fsync(std::uint64_t ino);
  // Re-points the backings of directory `parent` and of every directory
  // above it, up to its repository root, at the trees of the snapshot whose
  // root tree is `root_tree`; returns `name`'s object in `parent`'s new tree
  // (a blob, a conflict's first added term) when a name is given and the
  // tree holds a file of that name. Without a name, a directory no longer in
  // the tree (emptied, so pruned) and those below it become local
  // directories (`Bare`, with an ephemeral node); with one, such a directory
  // was removed by another writer and the result is none. A directory of
  // the chain that is a file in the tree (a peer made it one since) ends
  // the walk with none. Errors: the walk's faults, Data (listing).
  // REQUIRES: the repository's write handle is held by the caller (when
  // there is one).
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<sdk::CommitId>, LlError>> update_path_oids(
      std::uint64_t parent, std::optional<std::string> name, sdk::CommitId root_tree);
  // The reading half of `update_path_oids`, for `parent` at `dir` (where the
  // write found it). When an ancestor left the table meanwhile (a remote
  // update dropped it, a removal took it), the chain is what this instance
  // still binds along `dir.path` from the repository root, and the result is
  // not `whole` unless it reaches the path's end. Errors: the walk's faults,
  // Data (listing).
  [[nodiscard]] boost::asio::awaitable<Result<PathOids, LlError>> read_path_oids(std::uint64_t parent,
                                                                                const RepoContext& dir,
                                                                                std::optional<std::string> name,
                                                                                sdk::CommitId root_tree) override;
  // The live entries bound along `dir.path` from its repository's root, root
  // first, into `chain`; false when they end before the path does.
  bool bound_chain(const RepoContext& dir, std::vector<std::pair<std::uint64_t, std::string>>& chain) const;
  // Its descent from `root_tree` along `chain.chain` (org, repo and chain
  // set), which need not be where the table has the directory now.
  [[nodiscard]] boost::asio::awaitable<Result<PathOids, LlError>> read_chain_oids(PathOids chain,
                                                                                 std::optional<std::string> name,
                                                                                 sdk::CommitId root_tree);
  // The setting half: synchronous, never fails; returns `read.object`.
  std::optional<sdk::CommitId> set_path_oids(const PathOids& read) override;

  // Sets the modification time to now; nothing for a number without an entry.
  void touch_inode(std::uint64_t ino);
  // The conflict recorded at the file's path is resolved by a write.
  void retire_conflict_of(std::uint64_t ino);
  // Whether the tree of directory `parent` (at `dir`), as last re-pointed,
  // has `name`. Errors: the listing's, the backing's faults.
  [[nodiscard]] boost::asio::awaitable<Result<bool, LlError>> child_in_tree(RepoContext dir, std::uint64_t parent,
                                                                           std::string name);
  // Enters `node`, the first local copy of the committed file `ino` holds
  // under an ignored name, in the ephemeral tree at the file's path, so the
  // copy outlives the inode's entry. Errors: the walk's, the heap's.
  [[nodiscard]] Result<void, LlError> keep_local_copy(std::uint64_t ino, EphemeralNodeRef node);

  // Makes an empty file `name` in directory `parent` and opens it. An
  // ignored path is made only in the ephemeral heap (no service call, also
  // on a read-only mount); any other is created in the current change with
  // git mode 100755 when `mode` has an execute bit (perm 0o755), else 100644
  // (perm 0o644), then snapshotted. Errors: OutsideRepoInterior (the root,
  // an organisation), Stale (parent detached), the walk's errors,
  // Data(ReadOnly) and other data-layer errors, `update_path_oids`'s errors,
  // Fault (system) when the ephemeral heap fails. A tracked file of a
  // multiplayer repository is made with `content` in the same backend
  // operation, so peers never see it empty first; everywhere else
  // `content` is handed back unused.
  [[nodiscard]] boost::asio::awaitable<Result<Created, LlError>> create_file(
      std::uint64_t parent, std::string name, std::uint32_t mode, Bytes content = {});

 private:
  // The steps of `create_file` (create.cpp): the file made locally or in the
  // change, then entered and opened.
  struct NewFile;
  // An empty local file `name` of `perm` in the ephemeral tree at `ctx`
  // (a failed insertion there is an ERROR record). Error: the heap's.
  [[nodiscard]] Result<InodeBacking, LlError> make_local_file(std::uint64_t parent, const RepoContext& ctx,
                                                              const std::string& name, std::uint16_t perm);
  // The file made with `content` in the current change and snapshotted,
  // the directories re-pointed. Errors: those of `begin_write`, the
  // backend's (taken back), `commit`'s, `repoint_stored`'s.
  [[nodiscard]] boost::asio::awaitable<Result<NewFile, LlError>> store_new_file(std::uint64_t parent,
                                                                               const RepoContext& ctx,
                                                                               const std::string& name,
                                                                               bool executable, const Bytes& content);
  // Binds and enters the made file (an entry already under its number stays)
  // and opens it. Error: `settle_new`'s.
  [[nodiscard]] Result<Created, LlError> open_new_file(std::uint64_t parent, std::string name, std::uint16_t perm,
                                                       NewFile file, Bytes content);

 public:

  // Makes a local directory (never at the service): an ephemeral node under
  // the parent's, and an inode backed by it when ignored, `Bare` otherwise.
  // perm is `mode & 0o7777`. An existing node of that name is kept. Errors:
  // OutsideRepoInterior, Stale, the walk's errors, Data(ReadOnly) for a path
  // not ignored on a read-only mount.
  [[nodiscard]] boost::asio::awaitable<Result<Made, LlError>> mkdir(const InodeRef& parent, std::string name,
                                                                    std::uint32_t mode);
  // Removes directory `name` of `parent`: a local one from the ephemeral
  // heap (no service call, also on a read-only mount), a tracked one from
  // the current change. Errors: OutsideRepoInterior, Stale, the walk's
  // errors, NotEmpty (a local directory with children, or a tracked one
  // whose tree still has entries: nothing is deleted at the service),
  // PathNotFound (neither local nor in the parent's tree), Data (read-only
  // mount, listing, delete, snapshot), Fault "itable lookup failed on
  // active inode".
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> rmdir(const InodeRef& parent, std::string name);

  // Applies, in this order, a size (`truncate`), a mode (only its execute
  // bits: a file gets 0o755 or 0o644, sent to the repository as 100755 or
  // 100644 unless it is held locally; a symlink gets 0o777; a directory
  // keeps its bits) and a modification time (`mtime` when given, else kept;
  // `atime` is not stored). Returns the attributes as they then are.
  // Errors: NotRepoInterior (the root, an organisation, a repository root),
  // Stale (detached; a multiplayer inode given only times returns its
  // attributes unchanged), the truncation's errors, Data(ReadOnly) on a
  // read-only mount for a repository file whose bits change and for times
  // of anything not held locally (before anything changes), other data-layer
  // errors, internal faults "itable lookup failed on active inode",
  // "setattr: file has parent=None".
  [[nodiscard]] boost::asio::awaitable<Result<InodeAttr, LlError>> setattr(
      const InodeRef& ino, std::optional<std::uint64_t> size, std::optional<std::uint32_t> mode,
      std::optional<SystemTime> atime, std::optional<SystemTime> mtime);
  // Resizes a file (new bytes zero); the change reaches the service with the
  // file's next flush. Errors: internal faults "itable lookup failed on
  // active inode", "truncate called on a directory inode", "conflicted file
  // cannot be gitignored", "wal truncate: key missing on update"; Fault
  // (system) when the storage cannot grow; the seeding read's and the
  // heap's errors.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> truncate(std::uint64_t ino, std::uint64_t size);

  // ---- parts

  const VornFsConfig& config() const { return state_.config; }
  EphemeralHeap& ephemeral() { return *state_.ephemeral; }
  const std::shared_ptr<VornData>& vorn_data() const { return state_.data; }
  const std::shared_ptr<ConflictCache>& conflicts() const { return state_.conflicts; }
  platform::concurrent::ShardedMap<std::uint64_t, std::string>& local_contents() { return state_.local_contents; }
  platform::concurrent::ShardedMap<std::string, SystemTime, KeyedHash>& repo_mtimes() { return state_.repo_mtimes; }
  platform::concurrent::ShardedMap<RepoKey, std::monostate, KeyedHash>& mp_repos() { return state_.mp_repos; }
  // The write-buffer store, made with the layer.
  const std::shared_ptr<WriteWal>& file_wal() const { return state_.wal; }
  const std::shared_ptr<Prefetcher>& prefetcher() const { return state_.prefetcher; }
  const std::shared_ptr<KernelCacheNotifier>& notifier() const { return state_.notifier; }
  const std::filesystem::path& ephemeral_dir() const { return state_.ephemeral_dir; }

 private:
  // The parts that work on the layer's internals.
  friend class MoveEngine;

  // Lets only `create` make a layer.
  struct Creating {
    explicit Creating() = default;
  };

 public:
  // The record with empty tables and an empty write-buffer store over
  // `wal_heap`, living in `owner` (its handles share `owner`'s count);
  // `create` fills the rest before it hands out the first handle. Listeners
  // run on `runtime`.
  VornLL(Creating, VornFsConfig config, std::shared_ptr<VornData> data, std::shared_ptr<KernelCacheNotifier> notifier,
         platform::rt::Runtime& runtime, std::unique_ptr<MmapHeap> wal_heap, const std::shared_ptr<void>& owner);

 private:
  // Everything the layer keeps for an entry that has left the table, then
  // the entry itself. REQUIRES: no lock of this layer held.
  void drop_removed(InodeEntry entry);


  // ---- write journal (write_journal.hpp): commit and take back writes,
  // settle the unsettled ones, re-point what was stored; and the layer's side
  // of it (journal_glue.cpp).

 public:
  WriteJournal& journal() { return journal_; }

  // What a removal of `name` in directory `parent` takes from the service;
  // none when the service holds no such name. Errors: the walk's, the
  // listing's.
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<Removed>, LlError>> stored_entry(std::uint64_t parent,
                                                                                             std::string name);
  // What a copy onto `name` in directory `parent` finds at the service;
  // `made` is left unset. Errors: the walk's (the name is outside a
  // repository's interior), the listing's.
  [[nodiscard]] boost::asio::awaitable<Result<Copied, LlError>> copy_target(std::uint64_t parent, std::string name);
  // Sets the mode of the repository file `file` back to `perm` (a mode a
  // failed step stored first), in this instance at once (kept past the
  // stored tree's until the service holds it) and at the service as the
  // journal's `take_back_stored` does, while the file still holds `content`
  // (its blob before the failed step) and the mode that step stored.
  [[nodiscard]] boost::asio::awaitable<void> set_mode_back(const InodeRef& file, std::uint16_t perm,
                                                           std::optional<sdk::CommitId> content);

 private:
  // `WriteJournal::Layer` (the rest are the layer's own members, above):
  // the part of `begin_write` before the journal settles (write_gate.cpp),
  // and what the journal reads and sets of the table (journal_glue.cpp).
  [[nodiscard]] boost::asio::awaitable<Result<WriteSite, LlError>> open_site(
      std::uint64_t anchor, std::string org, std::string repo,
      std::chrono::steady_clock::time_point began) override;
  std::optional<bool> detached(std::uint64_t addr) override;
  std::optional<sdk::CommitId> shown_blob(std::uint64_t parent, const std::optional<std::string>& name) override;
  void show_blob(std::uint64_t parent, const std::string& name, sdk::CommitId blob) override;
  std::weak_ptr<WriteJournal> journal_handle() override;

 public:
  // ---- forwarded to the parts: one line each; the contract is the part's

  // -- Places (places.hpp)

  // -- end of Places

  // -- Inodes (inodes.hpp)

  // -- end of Inodes

  // -- Lookups (lookups.hpp)

  // -- end of Lookups

  // -- WriteSites (write_sites.hpp)

  // -- end of WriteSites

  // -- Content (content.hpp)

  // -- end of Content

  // -- Names (names.hpp)

  // -- end of Names

  // -- Changes (changes.hpp)
  using XattrMap = core::XattrMap;
  static std::int32_t xattr_errno(sdk::Status::Code code) { return core::xattr_errno(code); }
  [[nodiscard]] auto repo_handle(std::string org, std::string repo) {
    return changes_.repo_handle(std::move(org), std::move(repo));
  }
  [[nodiscard]] auto current_rev(std::string org, std::string repo) {
    return changes_.current_rev(std::move(org), std::move(repo));
  }
  [[nodiscard]] auto current_change(std::string org, std::string repo) {
    return changes_.current_change(std::move(org), std::move(repo));
  }
  [[nodiscard]] auto current_commit_oid(std::string org, std::string repo) {
    return changes_.current_commit_oid(std::move(org), std::move(repo));
  }
  [[nodiscard]] auto new_change(std::string org, std::string repo, sdk::Rev rev, std::optional<std::string> message) {
    return changes_.new_change(std::move(org), std::move(repo), std::move(rev), std::move(message));
  }
  [[nodiscard]] auto list_changes(std::string org, std::string repo, std::uint64_t limit) {
    return changes_.list_changes(std::move(org), std::move(repo), limit);
  }
  [[nodiscard]] auto list_bookmarks(std::string org, std::string repo) {
    return changes_.list_bookmarks(std::move(org), std::move(repo));
  }
  [[nodiscard]] auto create_bookmark(std::string org, std::string repo, std::string bookmark, sdk::Rev rev) {
    return changes_.create_bookmark(std::move(org), std::move(repo), std::move(bookmark), std::move(rev));
  }
  [[nodiscard]] auto move_bookmark(std::string org, std::string repo, std::string bookmark, sdk::Rev rev) {
    return changes_.move_bookmark(std::move(org), std::move(repo), std::move(bookmark), std::move(rev));
  }
  [[nodiscard]] auto edit_change(std::string org, std::string repo, sdk::Rev rev, bool multiplayer) {
    return changes_.edit_change(std::move(org), std::move(repo), std::move(rev), multiplayer);
  }
  [[nodiscard]] auto get_xattrs(std::uint64_t ino) { return changes_.get_xattrs(ino); }
  [[nodiscard]] auto set_xattrs(std::uint64_t ino, std::vector<sdk::XattrChange> entries) {
    return changes_.set_xattrs(ino, std::move(entries));
  }
  [[nodiscard]] auto clear_xattrs(std::uint64_t ino) { return changes_.clear_xattrs(ino); }
  // -- end of Changes

  // -- RemoteUpdates (remote_updates.hpp)
  void follow_remote_updates(const std::string& org, const std::string& repo, bool start) {
    remote_updates_.follow_remote_updates(org, repo, start);
  }
  // -- end of RemoteUpdates

  // ---- the parts, each made after those it uses

 public:
  Places& places() { return places_; }
  Inodes& inodes() { return inodes_; }
  Lookups& lookups() { return lookups_; }
  WriteSites& sites() { return sites_; }
  Content& content() { return content_; }
  Names& names() { return names_; }
  Changes& changes() { return changes_; }

 private:
  Places places_;
  Inodes inodes_;
  Lookups lookups_;
  WriteSites sites_;
  Content content_;
  Names names_;

  WriteJournal journal_;

  // Dropped before the parts below it: listeners are stopped before the
  // rest of the layer goes.
  RemoteUpdates remote_updates_;
  Changes changes_;
};

}  // namespace vorn::core
