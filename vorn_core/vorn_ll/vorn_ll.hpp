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

class Prefetcher;

// Chunk size of the ephemeral heap.
inline constexpr std::uint64_t kEphemeralChunkSize = 2ull * 1024 * 1024 * 1024;

class VornLL {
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
  ~VornLL();

  // This layer as its handles hold it: the operations' tasks strongly, pins
  // and the write-buffer store weakly. Known from the start of its
  // construction, so that the parts it makes can hold it too.
  std::shared_ptr<VornLL> shared_from_this() { return state_.life.hold(*this); }
  std::weak_ptr<VornLL> weak_from_this() { return state_.life.watch(*this); }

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

 public:
  // ---- forwarded to the parts: one line each; the contract is the part's

  // -- Places (places.hpp)
  [[nodiscard]] Result<RepoContext, LlError> walk_to_repo_root(std::uint64_t addr) {
    return places_.walk_to_repo_root(addr);
  }
  auto walk_failure(std::uint64_t addr, InodeTable::WalkEnded end) const { return places_.walk_failure(addr, end); }
  [[nodiscard]] auto inode_repo(std::uint64_t addr) { return places_.inode_repo(addr); }
  auto repo_relative_path(std::uint64_t addr) { return places_.repo_relative_path(addr); }
  auto repo_mtime(std::string_view org, std::string_view repo) const { return places_.repo_mtime(org, repo); }
  [[nodiscard]] auto parent_ignore_context(std::string org, std::string repo, std::string parent_path,
                                           std::uint64_t parent) {
    return places_.parent_ignore_context(std::move(org), std::move(repo), std::move(parent_path), parent);
  }
  bool is_repo_mounted(const std::string& org, const std::string& repo) const {
    return places_.is_repo_mounted(org, repo);
  }
  [[nodiscard]] auto ensure_ephemeral_parents(std::string_view org, std::string_view repo, std::string_view path) {
    return places_.ensure_ephemeral_parents(org, repo, path);
  }
  [[nodiscard]] auto ensure_ephemeral_parents_or(EphemeralNodeRef node, std::string_view org, std::string_view repo,
                                                 std::string_view path) {
    return places_.ensure_ephemeral_parents_or(std::move(node), org, repo, path);
  }
  void shown_root(const std::string& org, const std::string& repo, sdk::CommitId root_tree, bool only_first) {
    places_.shown_root(org, repo, std::move(root_tree), only_first);
  }
  // -- end of Places

  // -- Inodes (inodes.hpp)
  using Descendant = core::Descendant;
  using ResetScope = Inodes::ResetScope;
  InodeRef acquire_inode(std::uint64_t addr) { return inodes_.acquire_inode(addr); }
  auto pin_or_insert(InodeEntry entry, InodeAttr* attr = nullptr) {
    return inodes_.pin_or_insert(std::move(entry), attr);
  }
  void release_inode(std::uint64_t addr) { inodes_.release_inode(addr); }
  auto new_entry(std::optional<std::uint64_t> parent, std::uint64_t addr, std::string name, InodeType itype,
                 std::uint16_t perm, InodeBacking backing) const {
    return inodes_.new_entry(parent, addr, std::move(name), itype, perm, std::move(backing));
  }
  [[nodiscard]] auto settle_new(std::uint64_t parent, std::uint64_t addr) { return inodes_.settle_new(parent, addr); }
  void forget_child(std::uint64_t parent, std::string name) { inodes_.forget_child(parent, std::move(name)); }
  [[nodiscard]] auto org_inode(std::string_view name) { return inodes_.org_inode(name); }
  void touch_inode(std::uint64_t ino) { inodes_.touch_inode(ino); }
  [[nodiscard]] auto reset_repo_state(std::string org, std::string repo) {
    return inodes_.reset_repo_state(std::move(org), std::move(repo));
  }
  [[nodiscard]] auto reset_repo_state(std::string org, std::string repo, ResetScope scope,
                                      std::optional<sdk::CommitId> root_tree = std::nullopt) {
    return inodes_.reset_repo_state(std::move(org), std::move(repo), scope, std::move(root_tree));
  }
  auto collect_descendants(const std::vector<std::uint64_t>& roots) const {
    return inodes_.collect_descendants(roots);
  }
  void drop_inodes(const std::string& org, const std::string& repo, const std::vector<Descendant>& dropped,
                   bool multiplayer) {
    inodes_.drop_inodes(org, repo, dropped, multiplayer);
  }
  void notify_dropped(const std::vector<Descendant>& dropped) { inodes_.notify_dropped(dropped); }
  // -- end of Inodes

  // -- Lookups (lookups.hpp)
  using ResolvedChild = Lookups::ResolvedChild;
  using Resolution = Lookups::Resolution;
  using ChildSources = Lookups::ChildSources;
  [[nodiscard]] auto lookup(std::uint64_t parent, std::string name) {
    return lookups_.lookup(parent, std::move(name));
  }
  [[nodiscard]] auto lookup(const InodeRef& parent, std::string name) {
    return lookups_.lookup(parent.addr(), std::move(name));
  }
  [[nodiscard]] auto lookup_begin(std::uint64_t parent, std::string name) {
    return lookups_.lookup_begin(parent, std::move(name));
  }
  [[nodiscard]] auto resolve_interior_child(std::uint64_t parent, std::string name) {
    return lookups_.resolve_interior_child(parent, std::move(name));
  }
  auto resolve_child(std::uint64_t parent, std::string name, ChildSources sources) {
    return lookups_.resolve_child(parent, std::move(name), std::move(sources));
  }
  [[nodiscard]] auto readdir(std::uint64_t dir) { return lookups_.readdir(dir); }
  [[nodiscard]] auto readdir(const InodeRef& dir) { return lookups_.readdir(dir.addr()); }
  [[nodiscard]] auto readdir_begin(std::uint64_t dir) { return lookups_.readdir_begin(dir); }
  [[nodiscard]] auto dir_tree_begin(std::string_view org, std::string_view repo, std::string_view path,
                                    const sdk::CommitId& tree) {
    return lookups_.dir_tree_begin(org, repo, path, tree);
  }
  [[nodiscard]] auto tree_item(RepoContext dir, std::uint64_t parent, std::string name) {
    return lookups_.tree_item(std::move(dir), parent, std::move(name));
  }
  [[nodiscard]] auto child_in_tree(RepoContext dir, std::uint64_t parent, std::string name) {
    return lookups_.child_in_tree(std::move(dir), parent, std::move(name));
  }
  // -- end of Lookups

  // -- WriteSites (write_sites.hpp)
  // Until the parts name each other, it reaches the members not yet moved
  // through this layer.
  friend class WriteSites;
  WriteJournal& journal() { return sites_.journal(); }
  [[nodiscard]] auto begin_write(std::uint64_t anchor, std::string org, std::string repo) {
    return sites_.begin_write(anchor, std::move(org), std::move(repo));
  }
  [[nodiscard]] auto update_path_oids(std::uint64_t parent, std::optional<std::string> name, sdk::CommitId root_tree) {
    return sites_.update_path_oids(parent, std::move(name), root_tree);
  }
  [[nodiscard]] auto read_path_oids(std::uint64_t parent, const RepoContext& dir, std::optional<std::string> name,
                                    sdk::CommitId root_tree) {
    return sites_.read_path_oids(parent, dir, std::move(name), root_tree);
  }
  [[nodiscard]] auto read_chain_oids(PathOids chain, std::optional<std::string> name, sdk::CommitId root_tree) {
    return sites_.read_chain_oids(std::move(chain), std::move(name), root_tree);
  }
  auto set_path_oids(const PathOids& read) { return sites_.set_path_oids(read); }
  [[nodiscard]] auto catch_up(std::string org, std::string repo,
                              std::optional<sdk::CommitId> root_tree = std::nullopt) {
    return sites_.catch_up(std::move(org), std::move(repo), root_tree);
  }
  [[nodiscard]] auto abandon_write(WriteSite& site, LlError cause, bool last_op_alone = true) {
    return sites_.abandon_write(site, std::move(cause), last_op_alone);
  }
  [[nodiscard]] auto catch_up_refused(WriteSite& site, const LlError& refusal) {
    return sites_.catch_up_refused(site, refusal);
  }
  // -- end of WriteSites

  // -- Content (content.hpp)
  [[nodiscard]] auto getattr(std::uint64_t ino) { return content_.getattr(ino); }
  [[nodiscard]] auto getattr(const InodeRef& ino) { return content_.getattr(ino.addr()); }
  [[nodiscard]] auto getattr_begin(std::uint64_t ino) { return content_.getattr_begin(ino); }
  [[nodiscard]] auto readlink(std::uint64_t ino) { return content_.readlink(ino); }
  [[nodiscard]] auto readlink(const InodeRef& ino) { return content_.readlink(ino.addr()); }
  [[nodiscard]] auto open(std::uint64_t ino, std::int32_t flags) { return content_.open(ino, flags); }
  [[nodiscard]] auto read(std::uint64_t ino, std::uint64_t offset, std::uint32_t size) {
    return content_.read(ino, offset, size);
  }
  [[nodiscard]] auto read(const InodeRef& ino, std::uint64_t offset, std::uint32_t size) {
    return content_.read(ino.addr(), offset, size);
  }
  [[nodiscard]] auto read_shared(std::uint64_t ino, std::uint64_t offset, std::uint32_t size) {
    return content_.read_shared(ino, offset, size);
  }
  [[nodiscard]] auto write(const InodeRef& pin, std::uint64_t offset, std::vector<std::uint8_t> bytes) {
    return content_.write(pin, offset, std::move(bytes));
  }
  [[nodiscard]] auto write_whole(const InodeRef& pin, std::vector<std::uint8_t> bytes, bool append) {
    return content_.write_whole(pin, std::move(bytes), append);
  }
  [[nodiscard]] auto fsync(std::uint64_t ino) { return content_.fsync(ino); }
  [[nodiscard]] auto keep_local_copy(std::uint64_t ino, EphemeralNodeRef node) {
    return content_.keep_local_copy(ino, std::move(node));
  }
  void retire_conflict_of(std::uint64_t ino) { content_.retire_conflict_of(ino); }
  [[nodiscard]] auto quiesce_repo(std::string org, std::string repo) {
    return content_.quiesce_repo(std::move(org), std::move(repo));
  }
  [[nodiscard]] auto setattr(const InodeRef& ino, std::optional<std::uint64_t> size, std::optional<std::uint32_t> mode,
                             std::optional<SystemTime> atime, std::optional<SystemTime> mtime) {
    return content_.setattr(ino, size, mode, atime, mtime);
  }
  [[nodiscard]] auto truncate(std::uint64_t ino, std::uint64_t size) { return content_.truncate(ino, size); }
  [[nodiscard]] auto set_mode_back(const InodeRef& file, std::uint16_t perm, std::optional<sdk::CommitId> content) {
    return content_.set_mode_back(file, perm, content);
  }
  [[nodiscard]] auto conflict_content(std::uint64_t ino, std::vector<sdk::CommitId> adds,
                                      std::vector<sdk::CommitId> removes) {
    return content_.conflict_content(ino, std::move(adds), std::move(removes));
  }
  auto stored_oid(std::uint64_t ino) { return content_.stored_oid(ino); }
  [[nodiscard]] auto read_full_blob(std::uint64_t ino) { return content_.read_full_blob(ino); }
  [[nodiscard]] auto flush_stored_content(std::uint64_t ino, std::vector<std::uint8_t> bytes) {
    return content_.flush_stored_content(ino, std::move(bytes));
  }
  [[nodiscard]] auto store_content(std::uint64_t ino, std::vector<std::uint8_t> bytes,
                                   std::optional<std::optional<sdk::CommitId>> read_from) {
    return content_.store_content(ino, std::move(bytes), read_from);
  }
  auto pin(std::uint64_t ino) { return content_.pin(ino); }
  [[nodiscard]] auto restore_stored(std::uint64_t ino, RepoContext at) {
    return content_.restore_stored(ino, std::move(at));
  }
  static LlError changed_since_read(std::string_view op, const RepoContext& at) {
    return core::changed_since_read(op, at);
  }
  // -- end of Content

  // -- Names (names.hpp)
  using Created = core::Created;
  using Made = core::Made;
  [[nodiscard]] auto rename(std::uint64_t parent, std::string name, std::uint64_t new_parent, std::string new_name) {
    return names_.rename(parent, std::move(name), new_parent, std::move(new_name));
  }
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> rename(const InodeRef& parent, std::string name,
                                                                     const InodeRef& new_parent, std::string new_name) {
    return names_.rename(parent.addr(), std::move(name), new_parent.addr(), std::move(new_name));
  }
  [[nodiscard]] auto unlink(std::uint64_t parent, std::string name) { return names_.unlink(parent, std::move(name)); }
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> unlink(const InodeRef& parent, std::string name) {
    return names_.unlink(parent.addr(), std::move(name));
  }
  [[nodiscard]] auto remove_session_tree(std::uint64_t parent, std::string name) {
    return names_.remove_session_tree(parent, std::move(name));
  }
  [[nodiscard]] auto drop_removed_dir(std::uint64_t parent, std::string name) {
    return names_.drop_removed_dir(parent, std::move(name));
  }
  [[nodiscard]] auto symlink(std::uint64_t parent, std::string name, std::string target) {
    return names_.symlink(parent, std::move(name), std::move(target));
  }
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<InodeRef, InodeAttr>, LlError>> symlink(const InodeRef& parent,
                                                                                                std::string name,
                                                                                                std::string target) {
    return names_.symlink(parent.addr(), std::move(name), std::move(target));
  }
  [[nodiscard]] auto create_file(std::uint64_t parent, std::string name, std::uint32_t mode, Bytes content = {}) {
    return names_.create_file(parent, std::move(name), mode, std::move(content));
  }
  [[nodiscard]] auto mkdir(const InodeRef& parent, std::string name, std::uint32_t mode) {
    return names_.mkdir(parent, std::move(name), mode);
  }
  [[nodiscard]] auto rmdir(const InodeRef& parent, std::string name) { return names_.rmdir(parent, std::move(name)); }
  [[nodiscard]] auto stored_entry(std::uint64_t parent, std::string name) {
    return names_.stored_entry(parent, std::move(name));
  }
  [[nodiscard]] auto copy_target(std::uint64_t parent, std::string name) {
    return names_.copy_target(parent, std::move(name));
  }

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

  // The journal `sites_` owns, by the name the bodies not yet moved to a
  // part use.
  WriteJournal& journal_;

  // Dropped before the parts below it: listeners are stopped before the
  // rest of the layer goes.
  RemoteUpdates remote_updates_;
  Changes changes_;
};

}  // namespace vorn::core
