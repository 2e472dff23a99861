// `VornLL`: the inode layer of one file system. It names every object of the
// mounted tree (root, organisations, repository roots and their contents) by
// a 64-bit inode number, keeps one `InodeEntry` per live number in its inode
// table, binds numbers to (parent, name) pairs for its whole life, and owns
// what the inode operations share (`LayerState`, layer_state.hpp: the tables,
// the gates, the data layer, the "conflicts" cache, the prefetcher, the
// ephemeral heap and the write-buffer store).
//
// A small coordinator over its parts, each a class in its own files with its
// own contract, made in this order (each only uses those made before it):
//   `Places` (places.hpp)           where an inode lies: its repository
//                                   context and the walks up to it;
//   `Inodes` (inodes.hpp)           the entries' lives: pins, new entries,
//                                   eviction, drops and resets;
//   `Lookups` (lookups.hpp)         lookup and listing;
//   `WriteSites` (write_sites.hpp)  where a write starts and ends: the write
//                                   handle, the journal (write_journal.hpp),
//                                   the re-pointed trees, the catching up;
//   `Content` (content.hpp)         attributes, open, read, write, truncate
//                                   and the write-buffer store's uploads;
//   `Names` (names.hpp)             rename (move_engine.hpp), unlink,
//                                   symlink, directories, file creation;
//   `RemoteUpdates` (remote_updates.hpp)  a session's remote edits;
//   `Changes` (changes.hpp)         changes, bookmarks, metadata.
// The path layer sees one face: the operations below, each forwarded to the
// part or the piece of shared state that owns it (the contract is the
// owner's). Tests reach the rest through `TestPeer`.
//
// Always held by `std::shared_ptr` (`create`); its parts share that one
// count (`LayerLife`): pins and the write-buffer store hold it weakly, an
// operation's task strongly while it runs. Thread-safe; the lock order is in
// layer_state.hpp. Coroutines complete on the awaiting coroutine's executor.
// Log target `vorn_core::vorn_ll`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/rt/broadcast.hpp"
#include "vorn_core/config/config.hpp"
#include "vorn_core/errors/ll_error.hpp"
#include "vorn_core/storage/wal_backend.hpp"
#include "vorn_core/vorn_data/mp/call_waits.hpp"  // the path layer settles its session waits (mp::CallWaits)
#include "vorn_core/vorn_data/vorn_data.hpp"
#include "vorn_core/vorn_ll/changes.hpp"
#include "vorn_core/vorn_ll/content.hpp"
#include "vorn_core/vorn_ll/inode_ref.hpp"
#include "vorn_core/vorn_ll/inodes.hpp"
#include "vorn_core/vorn_ll/layer_state.hpp"
#include "vorn_core/vorn_ll/lookups.hpp"
#include "vorn_core/vorn_ll/names.hpp"
#include "vorn_core/vorn_ll/places.hpp"
#include "vorn_core/vorn_ll/remote_updates.hpp"
#include "vorn_core/vorn_ll/write_journal.hpp"
#include "vorn_core/vorn_ll/write_sites.hpp"

namespace vorn::platform::rt {
class Runtime;
}  // namespace vorn::platform::rt

namespace vorn::core {

// Chunk size of the ephemeral heap.
inline constexpr std::uint64_t kEphemeralChunkSize = 2ull * 1024 * 1024 * 1024;

class VornLL : private WalBackend {
  // Declared first, so it is made first and dropped last: every part may
  // reach it until it goes.
  LayerState state_;

 public:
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
  // Removes the working directories (write buffers, heaps) in the temporary
  // directory that processes which ended without dropping their layers left;
  // live ones are locked or belong to a running process. Best effort.
  static void reclaim_abandoned_working_dirs();

  VornLL(const VornLL&) = delete;
  VornLL& operator=(const VornLL&) = delete;
  // Drops the store, the heaps (their chunk files and directories) and the
  // tables; removes the ephemeral directory when it was a private one.
  ~VornLL() override;

  // What tests read and change inside the layer (its shared state and its
  // parts), defined in tests/vorn_ll_test_peer.hpp; production code goes
  // through the operations below.
  class TestPeer;

  // ---- the operations the path layer calls, by the part that owns them
  // The shared state (layer_state.hpp): the inode table, the gates, the data
  // layer (vorn_ll.cpp)
  bool is_org(std::uint64_t addr) const { return state_.table.is_org(addr); }
  // Whether `addr` has an entry that is not detached: the layer still
  // vouches for it.
  bool vouches_for(std::uint64_t addr) const;
  RepoGates::SwitchMark switch_mark() const { return state_.gates.switch_mark(); }
  bool no_switch_since(RepoGates::SwitchMark mark) const { return state_.gates.no_switch_since(mark); }
  [[nodiscard]] auto enter_write_gate(std::string org, std::string repo, bool alone) {
    return state_.gates.enter_write_gate(std::move(org), std::move(repo), alone);
  }
  // A new receiver of the repository's multiplayer events; none when the
  // repository has no state or is not in a multiplayer session.
  std::optional<platform::rt::BroadcastReceiver<MpEvent>> mp_events(const std::string& org,
                                                                    const std::string& repo) const;
  // A place in the order of the repository's session calls, taken now; none
  // when the repository is not in a multiplayer session.
  std::shared_ptr<mp::SessionOrder::Place> take_session_place(const std::string& org, const std::string& repo);
  // Where the current call's limit ends for a step of repository `org`/
  // `repo` (`Backend::call_end`); none without a bound or a state.
  std::optional<std::chrono::steady_clock::time_point> call_end(const std::string& org, const std::string& repo) const;
  // The peers the repository's session counts; 0 without a session.
  std::uint32_t mp_peer_count(const std::string& org, const std::string& repo) const;
  // Whether the repository has a change being edited (its trees cached
  // here), told without waiting: a head held for a write may be making one.
  bool edits_change(const std::string& org, const std::string& repo) const;

  // WriteSites (write_sites.hpp) and its journal (write_journal.hpp)
  [[nodiscard]] auto ask_service(std::uint64_t anchor, bool on_change_only = false) {
    return sites_.ask_service(anchor, on_change_only);
  }
  bool changed_elsewhere_in_call(std::uint64_t addr) const { return sites_.changed_elsewhere_in_call(addr); }
  bool changed_elsewhere_since(std::uint64_t addr, std::chrono::steady_clock::time_point since) const {
    return sites_.changed_elsewhere_since(addr, since);
  }
  [[nodiscard]] auto put_back_all(std::uint64_t anchor, std::vector<Removed> removed) {
    return sites_.journal().put_back_all(anchor, std::move(removed));
  }
  [[nodiscard]] auto take_back_copies(std::vector<Copied> copied) {
    return sites_.journal().take_back_copies(std::move(copied));
  }
  void on_take_backs_pending(std::function<void(bool)> hook) {
    sites_.journal().on_take_backs_pending(std::move(hook));
  }

  // Places (places.hpp)
  [[nodiscard]] Result<RepoContext, LlError> walk_to_repo_root(std::uint64_t addr) {
    return places_.walk_to_repo_root(addr);
  }
  bool is_repo_mounted(const std::string& org, const std::string& repo) const {
    return places_.is_repo_mounted(org, repo);
  }
  bool is_within(std::uint64_t addr, std::uint64_t dir) const { return places_.is_within(addr, dir); }
  bool is_local_dir(std::uint64_t addr) const { return places_.is_local_dir(addr); }

  // Inodes (inodes.hpp)
  InodeRef acquire_inode(std::uint64_t addr) { return inodes_.acquire_inode(addr); }

  // Lookups (lookups.hpp)
  [[nodiscard]] auto lookup(std::uint64_t parent, std::string name) { return lookups_.lookup(parent, std::move(name)); }
  [[nodiscard]] auto lookup(const InodeRef& parent, std::string name) {
    return lookups_.lookup(parent.addr(), std::move(name));
  }
  [[nodiscard]] auto lookup_begin(std::uint64_t parent, std::string name) {
    return lookups_.lookup_begin(parent, std::move(name));
  }
  [[nodiscard]] auto readdir(std::uint64_t dir) { return lookups_.readdir(dir); }
  [[nodiscard]] auto readdir(const InodeRef& dir) { return lookups_.readdir(dir.addr()); }
  [[nodiscard]] auto readdir_begin(std::uint64_t dir) { return lookups_.readdir_begin(dir); }

  // Content (content.hpp)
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
  [[nodiscard]] auto write_whole(const InodeRef& pin, std::vector<std::uint8_t> bytes, bool append,
                                 std::optional<sdk::CommitId> based_on = std::nullopt,
                                 std::optional<std::optional<sdk::CommitId>>* held = nullptr,
                                 std::vector<std::uint8_t>* unsent = nullptr) {
    return content_.write_whole(pin, std::move(bytes), append, based_on, held, unsent);
  }
  [[nodiscard]] auto setattr(const InodeRef& ino, std::optional<std::uint64_t> size, std::optional<std::uint32_t> mode,
                             std::optional<SystemTime> atime, std::optional<SystemTime> mtime,
                             std::optional<std::uint16_t>* replaced = nullptr) {
    return content_.setattr(ino, size, mode, atime, mtime, replaced);
  }
  [[nodiscard]] auto set_mode_back(const InodeRef& file, std::uint16_t perm) {
    return content_.set_mode_back(file, perm);
  }
  Result<std::optional<sdk::CommitId>, LlError> stored_oid(std::uint64_t ino) override {
    return content_.stored_oid(ino);
  }

  // Names (names.hpp)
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

  // Changes (changes.hpp)
  [[nodiscard]] auto repo_handle(std::string org, std::string repo) {
    return changes_.repo_handle(std::move(org), std::move(repo));
  }
  [[nodiscard]] auto current_rev(std::string org, std::string repo) {
    return changes_.current_rev(std::move(org), std::move(repo));
  }
  [[nodiscard]] auto current_change(std::string org, std::string repo) {
    return changes_.current_change(std::move(org), std::move(repo));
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

 private:
  // The write-buffer store's calls, answered by `Content`. The layer takes
  // them rather than the part because the store's handle is made with the
  // shared state, before any part exists, and only a base of the layer is
  // already there to point at.
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, LlError>> read_full_blob(
      std::uint64_t ino) override {
    return content_.read_full_blob(ino);
  }
  [[nodiscard]] boost::asio::awaitable<Result<sdk::CommitId, LlError>> flush_stored_content(
      std::uint64_t ino, std::vector<std::uint8_t> bytes) override {
    return content_.flush_stored_content(ino, std::move(bytes));
  }
  std::unique_ptr<WalPin> pin(std::uint64_t ino) override { return content_.pin(ino); }

  Places places_;
  Inodes inodes_;
  Lookups lookups_;
  WriteSites sites_;
  Content content_;
  Names names_;
  // Dropped before every other part but `changes_`, which uses it: its
  // listeners are stopped before the rest of the layer goes.
  RemoteUpdates remote_updates_;
  Changes changes_;
};

}  // namespace vorn::core
