// `VornFs`: the path layer. It owns the inode layer `VornLL`, turns absolute
// "/"-separated paths into pinned inodes (symbolic links expanded, at most 31
// expansions per resolution) and composes the inode layer's per-inode
// operations into whole-file operations and inspections on paths.
//
// Always held by `std::shared_ptr` (`create`); any number of operations may
// run at once, also on one path. Its own task locks are `write_locks_`, one
// per inode number: whole-file writes and appends of one file are
// serialised (size read, write at that size, sync), and creations of a file
// in one directory too; a mutation takes them inside the repository gates
// it holds (below), in the one lock order (vorn_ll/layer_state.hpp). Otherwise the
// inode layer synchronises itself, and the pin map (one pin
// per directory inode a walk passed through or a listing listed) is a
// concurrent map shared
// with the inode layer's notifier (`FsCacheNotifier`), which may drop
// entries at any time; nothing here depends on an entry staying. Whole-file
// writes and appends of one file run one at a time under the file's lock,
// so the result is always some order of whole operations. Every mutation
// holds the write gate of the repositories its paths name (shared) from
// before it resolves them until its last sync, so a change switch waits for
// it and never sees it half done (the inode layer's repo_gates.hpp states
// the rule). No map lock is held across an await and no pin is released
// under one. Coroutines complete on the awaiting coroutine's executor.
//
// Error texts name the path as the caller gave it, except PathNotFound after
// a link was expanded, which names the rewritten path of the failing pass.
//
// Sections: construction and the pin map (vorn_fs.cpp), resolution
// (walk.cpp), inspection (inspect.cpp), whole-file reads (file_reads.cpp),
// whole-file writes and directories (file_writes.cpp), copies
// (copy_ops.cpp), symlinks and rename (name_ops.cpp), removal of files and
// trees (tree_ops.cpp), attributes and metadata (attr_ops.cpp), changes,
// bookmarks and sessions (change_ops.cpp), the write gates (write_gates.cpp).
// Each mutation is defined beside its `_in_gate` part, which runs once the
// gate is held.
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
#include "platform/rt/async_rwlock.hpp"
#include "platform/rt/begun.hpp"
#include "platform/rt/broadcast.hpp"
#include "vorn_core/config/config.hpp"
#include "vorn_core/errors/fs_error.hpp"
#include "vorn_core/vorn_data/mp/call_waits.hpp"
#include "vorn_core/vorn_fs/fs_cache_notifier.hpp"
#include "vorn_core/vorn_fs/fs_path.hpp"
#include "vorn_core/vorn_fs/inode_locks.hpp"
#include "vorn_core/vorn_ll/inode_attr.hpp"
#include "vorn_core/vorn_ll/inode_ref.hpp"
#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

// Symbolic link expansions one resolution may make; one more is a loop.
inline constexpr int kMaxSymlinkExpansions = 31;
// Modes of what the path layer creates.
inline constexpr std::uint32_t kNewFileMode = 0644;
inline constexpr std::uint32_t kNewDirMode = 0755;

// A resolved path: the inode's attributes and a pin the caller owns.
struct Resolved {
  InodeAttr attr;
  InodeRef pin;
};
// What `walk` found, with the path it resolved to: "/" and the names
// descended into in the last pass (no ".", no "..", no expanded link).
struct Walked {
  InodeAttr attr;
  InodeRef pin;
  std::string path;
  // The links followed on the way, in order, when the walk keeps them: names
  // a write through the path decides on as much as on the file.
  std::vector<InodeRef> links;
};
// The parent directory of a path (not checked to be a directory) and the
// path's last name.
struct ResolvedParent {
  InodeAttr attr;
  InodeRef pin;
  std::string name;
};
// One entry of a typed listing.
struct DirChild {
  std::string name;
  InodeType itype = InodeType::File;
  friend bool operator==(const DirChild&, const DirChild&) = default;
};

class VornFs {
 public:
  // ---- construction and the pin map (vorn_fs.cpp)

  // Builds the inode layer over `config` with this layer's pin map as its
  // notifier, and pins the root for the object's life. Errors: Ll with the
  // inode layer's construction error.
  [[nodiscard]] static boost::asio::awaitable<Result<std::shared_ptr<VornFs>, FsError>> create(
      VornFsConfig config, VornLL::Options options);
  // With the production doors to the service and the system's own runtime.
  [[nodiscard]] static boost::asio::awaitable<Result<std::shared_ptr<VornFs>, FsError>> create(VornFsConfig config);
  // Working directories that ended processes left (VornLL's).
  static void reclaim_abandoned_working_dirs() { VornLL::reclaim_abandoned_working_dirs(); }

  VornFs(const VornFs&) = delete;
  VornFs& operator=(const VornFs&) = delete;

  // Keeps `pin` in the pin map: the map holds one pin per inode number, so a
  // pin of a number already there is released (outside the map's lock). A
  // pin that counts nothing is dropped.
  void retain_inode(InodeRef pin);

  // ---- resolution (walk.cpp)
  //
  // Paths are normalised by their text first (normalize_path), and every
  // pass of a walk starts from the root. Each directory a lookup ran in is
  // kept in the pin map (and each directory listed, inspect.cpp); files and
  // links are never kept there. Every pin a failed walk still owns is
  // released.

  // Resolves `path`, expanding every link met before the last name and,
  // when `follow`, a link in the last name too; a link's target replaces the
  // names up to it and the walk starts again from the root. Errors:
  // normalize_path's; PathNotFound (the failing pass's path text);
  // SymlinkLoop (the caller's path) on expansion 32; InvalidArgument
  // "invalid UTF-8 in symlink target"; Ll with any other inode-layer error.
  [[nodiscard]] boost::asio::awaitable<Result<Walked, FsError>> walk(std::string path, bool follow,
                                                                  bool keep_links = false);
  // `walk` following a final link.
  [[nodiscard]] boost::asio::awaitable<Result<Resolved, FsError>> resolve(std::string path);
  // `walk` not following a final link (links before it are followed).
  [[nodiscard]] boost::asio::awaitable<Result<Resolved, FsError>> resolve_no_follow(std::string path);
  // Splits off the last name (split_parent) and resolves the rest with
  // `resolve`. Errors: split_parent's, then resolve's (a relative path
  // fails there, naming its parent part).
  [[nodiscard]] boost::asio::awaitable<Result<ResolvedParent, FsError>> resolve_parent(std::string path);
  // `walk` begun on the calling thread: done there when every name is known
  // without waiting (see `VornLL::lookup_begin`) and no link is met, else the
  // rest of the walk from where it stopped.
  [[nodiscard]] platform::rt::Begun<Result<Walked, FsError>> walk_begin(std::string path, bool follow,
                                                                        bool keep_links = false);

  // ---- inspection (inspect.cpp)

  // Whether `path` resolves (links followed); any error reads as false.
  [[nodiscard]] boost::asio::awaitable<bool> exists(std::string path);
  // The attributes the inode layer reports now for what `path` resolves to
  // (final link followed); a path not found is looked up again once the
  // service was asked (`ask_service_for`, only on a change being edited).
  // Errors: resolution's; Ll from the attribute read.
  [[nodiscard]] boost::asio::awaitable<Result<InodeAttr, FsError>> stat(std::string path);
  // As `stat`, but a final link's own attributes.
  [[nodiscard]] boost::asio::awaitable<Result<InodeAttr, FsError>> lstat(std::string path);
  // The names of a directory, in the inode layer's order (a link to a
  // directory lists the directory). Errors: resolution's; NotDirectory (the
  // caller's text) when it is not a directory; Ll from the listing.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>, FsError>> readdir_names(std::string path);
  // As `readdir_names`, with each entry's kind.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<DirChild>, FsError>> readdir(std::string path);
  // The walk's resolved path (every link expanded). Errors: resolution's.
  [[nodiscard]] boost::asio::awaitable<Result<std::string, FsError>> realpath(std::string path);
  // Each of these begun on the calling thread (see `walk_begin`; a listing
  // also waits for a tree listing not in memory). The forms above finish them.
  [[nodiscard]] platform::rt::Begun<bool> exists_begin(std::string path);
  [[nodiscard]] platform::rt::Begun<Result<InodeAttr, FsError>> stat_begin(std::string path);
  [[nodiscard]] platform::rt::Begun<Result<InodeAttr, FsError>> lstat_begin(std::string path);
  [[nodiscard]] platform::rt::Begun<Result<std::vector<std::string>, FsError>> readdir_names_begin(std::string path);
  [[nodiscard]] platform::rt::Begun<Result<std::vector<DirChild>, FsError>> readdir_begin(std::string path);
  [[nodiscard]] platform::rt::Begun<Result<std::string, FsError>> realpath_begin(std::string path);
  // Always Unsupported "hard links"; the paths are not looked at.
  [[nodiscard]] static Result<void, FsError> link(std::string_view existing, std::string_view new_path);

  // ---- whole-file reads (file_reads.cpp)

  // The file's bytes: read from offset 0 in pieces of at most 4 MiB up to
  // the size resolution reported (less if the file shrank). Errors:
  // resolution's; IsDirectory (path); Ll from open or read.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::uint8_t>, FsError>> read_file(std::string path);
  // `read_file` in a buffer whose capacity is its length.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::uint8_t>, FsError>> read(std::string path);
  // `read_file`, where a file of one piece is that piece as the inode layer
  // gave it: a stored file's bytes are the cached blob's, shared, not copied.
  [[nodiscard]] boost::asio::awaitable<Result<SharedBytes, FsError>> read_shared(std::string path);
  // ---- whole-file writes and directories (file_writes.cpp)
  //
  // A name these, symlink and cp would make directly under the root or an
  // organisation is refused before anything changes: InvalidArgument
  // "cannot create {path}: only names inside a repository can change".

  // Replaces the file's content with `data` and syncs it to the repository
  // before returning; an existing file is truncated first (an empty `data`
  // syncs the truncation). A missing file is created (mode 0644) where the
  // walk stopped, so a dangling link's target is created, not a file over
  // the link; missing parent directories are made first. Errors:
  // resolution's other than PathNotFound; IsDirectory (path); mkdir's; Ll
  // from truncate, create, write or sync, but PathNotFound (path) for a
  // file removed under the write (Stale). A failed write leaves the content
  // as it was; directories made on the way go again when the file cannot be
  // made, and a file made empty stays when the write into it fails.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> write_file(std::string path,
                                                                         std::vector<std::uint8_t> data);
  // Writes `data` at the file's end and syncs it. Appends to one file are
  // serialised (size read, write and sync under the file's lock), so
  // concurrent appends all land. A missing file is created first as by
  // `write_file`. Errors: as write_file's.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> append_file(std::string path,
                                                                          std::vector<std::uint8_t> data);
  // `mkdir_all` when `recursive`, else `mkdir_one`.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> mkdir(std::string path, bool recursive);
  // Makes one directory (mode 0755). Errors: PathExists (path) when the path
  // resolves, whatever it is; resolution's other errors; resolve_parent's;
  // Ll from the inode layer's mkdir.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> mkdir_one(std::string path);
  // Makes every missing directory of the path, from the root down, and
  // keeps the last one pinned; an existing directory succeeds at once.
  // Errors: PathExists (the whole path) when the path or a prefix is not a
  // directory; resolution's other errors; Ll from mkdir. Directories made
  // before a failure stay; `made`, when given, collects their paths.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> mkdir_all(std::string path,
                                                                        std::vector<std::string>* made = nullptr);

  // ---- symlinks, rename, copy and remove (name_ops.cpp, tree_ops.cpp, copy_ops.cpp)
  //
  // Each resolves its paths, then runs inode-layer name changes one after
  // the other; a failing step ends the operation. A refused rename changes
  // nothing, rm puts back what its earlier steps removed, and cp keeps what
  // it copied before the failure (a file's mode it changed is set back).
  // Inode-layer refusals come back as Ll with the inode layer's text.

  // The target text of the link `path` names (links before the last name
  // are followed). Errors: resolution's; InvalidArgument "not a symlink",
  // "invalid UTF-8 in symlink target"; Ll from the read.
  [[nodiscard]] boost::asio::awaitable<Result<std::string, FsError>> readlink(std::string path);
  // Makes `path` a link to `target`, kept as given. The target is checked
  // before the path is looked at. Errors: InvalidArgument "invalid UTF-8 in
  // symlink target"; NameTooLong (length, 4096) past 4096 bytes;
  // resolve_parent's; PathExists (path) when the name holds anything, also
  // what the change holds there once the write slot is held (another
  // writer's file, or this instance's own made meanwhile); Ll from the
  // inode layer's symlink.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> symlink(std::string target, std::string path);
  // Moves the last name of `from` to `to`; what happens to an existing
  // destination is the inode layer's rename. A directory on the way that
  // is not found is looked for again once the service was asked. Errors:
  // resolve_parent's (the source's first); InvalidArgument "cannot move {from}: ..." / "cannot
  // move to {to}: ..." (inside_repo) for a name directly under the root or an
  // organisation, before anything changes; Ll from the rename.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> rename(std::string from, std::string to);
  // Removes a file or link (never followed) or, with `recursive`, a
  // directory and everything below it, deepest first, with no other
  // mutation of the repository in between. With `force` a missing path
  // succeeds; nothing else is forgiven. Errors: resolution's;
  // IsDirectory (path) for a directory without `recursive`; InvalidArgument
  // "cannot remove the root directory", "cannot remove an organisation",
  // "cannot remove a repository root" for those directories, before
  // anything is removed; the walk's step errors (listing, resolve_parent,
  // Ll from unlink or rmdir); on such an error what the earlier steps took
  // from the service is put back first. What the service holds below the
  // directory is removed: a directory made here (or pruned) is listed once
  // the service was asked, and a step that finds the view out of date (a
  // name gone, a directory not empty, a write refused as modified
  // elsewhere) has the service asked and the walk go on, a few times.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> rm(std::string path, bool recursive, bool force);
  // Copies the file `from` resolves to (links followed) to `to` with
  // write_file, or, with `recursive`, a directory tree: directories made
  // with mkdir, files rewritten whole, links copied as links with the same
  // target text. Only contents, a file's execute bits and link targets are
  // carried. Errors: resolution's; InvalidArgument "src and dest cannot be
  // the same" when `to` resolves to what `from` does, before anything is
  // read; IsDirectory (from) for a directory without `recursive`,
  // (to) from write_file for a file copied onto a directory; InvalidArgument
  // "cannot copy a directory into itself" when `to` lies below `from`,
  // before anything is copied; PathExists for a directory of the copy that
  // exists already (a destination not shown is asked about at the service
  // first), or in which another writer's name appeared meanwhile (the copy
  // is then taken back); the walk's step errors.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> cp(std::string from, std::string to, bool recursive);

  // ---- attributes and metadata (attr_ops.cpp); changes, bookmarks and the
  // ---- multiplayer session (change_ops.cpp)
  //
  // Each is one inode-layer operation: on what `path` resolves to (links
  // followed), pinned while it runs, a change under the gate of the
  // repository the path names; or on repository `repo` of organisation
  // `org`. Errors: resolution's; Ll with the inode layer's error.

  // The permission bits (chmod) or the access and modification times
  // (utimes) of the inode.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> chmod(std::string path, std::uint32_t mode);
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> utimes(std::string path, SystemTime atime,
                                                                     SystemTime mtime);
  // The inode's metadata (VornLL::get_xattrs), sets or removes keys of it,
  // removes all of it.
  [[nodiscard]] boost::asio::awaitable<Result<XattrMap, FsError>> get_metadata(std::string path);
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> set_metadata(std::string path,
                                                                           std::vector<sdk::XattrChange> entries);
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> clear_metadata(std::string path);
  // The inode layer's change operations of the same names.
  [[nodiscard]] boost::asio::awaitable<Result<sdk::ChangeId, FsError>> new_change(std::string org, std::string repo,
                                                                                  sdk::Rev rev,
                                                                                  std::optional<std::string> message);
  [[nodiscard]] boost::asio::awaitable<Result<sdk::ChangeId, FsError>> edit_change(std::string org, std::string repo,
                                                                                   sdk::Rev rev, bool multiplayer);
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<sdk::ChangeId, sdk::CommitId>, FsError>> current_change(
      std::string org, std::string repo);
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>, FsError>> list_changes(
      std::string org, std::string repo, std::uint64_t limit);
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>, FsError>> list_bookmarks(std::string org,
                                                                                                 std::string repo);
  // Makes `bookmark` name the change the repository edits now.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> create_bookmark(std::string org, std::string repo,
                                                                              std::string bookmark);
  // Moves `bookmark` to `change`.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> move_bookmark(std::string org, std::string repo,
                                                                            std::string bookmark, sdk::ChangeId change);
  // A new receiver of the repository's multiplayer events; none when the
  // repository has no state or is not in a multiplayer session. Creates no
  // state and never fails.
  std::optional<platform::rt::BroadcastReceiver<MpEvent>> mp_events(const std::string& org,
                                                                    const std::string& repo) const;
  // The peers the repository's session counts; 0 without a session.
  std::uint32_t mp_peer_count(const std::string& org, const std::string& repo) const;

  // ---- the write gate (write_gates.cpp)

  // The places a call naming `paths` takes, when it is made, in the orders
  // of the repositories they name that are in a multiplayer session, in key
  // order (mp::SessionOrder). The call's body makes them its own
  // (mp::InOrder); its mutation waits for their turn before it takes a gate.
  // Never waits. REQUIRES: every call of this instance takes its places on
  // one thread, in the order the calls are made.
  mp::CallPlaces take_session_places(const std::vector<std::string>& paths);
  // Lets go of the call's places (see `mp::CallWaits::settle`), then waits
  // for the edits it put off: `done` unless one of them was not confirmed
  // in time, which fails naming `path`. REQUIRES: the caller holds no gate.
  [[nodiscard]] static boost::asio::awaitable<Result<void, FsError>> settled(mp::CallWaits& waits,
                                                                            Result<void, FsError> done,
                                                                            std::string path);

  // The current call's turn in the session orders it has places in (see
  // `take_session_places`; the repositories `paths` name), within its
  // limit. Error: Data, DEADLINE_EXCEEDED "the call's time limit was spent
  // before the writes ahead of it in this repository ended"; the call then
  // did nothing, and its places go as it returns. REQUIRES: the caller
  // holds no gate.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> await_turn(std::vector<std::string> paths);
  // The current call's limit for such a wait, the soonest of those of the
  // repositories `paths` name, and the repository it is of.
  struct TurnLimit {
    std::optional<std::chrono::steady_clock::time_point> end;
    std::string org;
    std::string repo;
  };
  TurnLimit turn_limit(const std::vector<std::string>& paths) const;
  // Once the call read the document and goes on at the service only (a
  // metadata write): lets the document go to the calls after it, then
  // waits, within its limit, until every call before it ended (errors as
  // `await_turn`).
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> let_document_go(std::string path);

  // Shared holds of the write gates of the repositories `paths` name by
  // their text (a path above any repository names none), each once, taken
  // in key order, once the call's turn came in the session orders it has
  // places in (errors as `await_turn`). `alone`: exclusive holds.
  // REQUIRES: the caller holds no gate.
  using WriteGates = std::vector<platform::rt::AsyncReadGuard>;
  [[nodiscard]] boost::asio::awaitable<Result<WriteGates, FsError>> enter_write_gates(std::vector<std::string> paths,
                                                                                     bool alone = false);
  // The gates of a write of `path`: its repository's and, when a link on
  // the way leads into another, that one's too (all in the one order).
  [[nodiscard]] boost::asio::awaitable<Result<WriteGates, FsError>> enter_gates_of_write(std::string path);
  // The repository root ("/org/repo") a write of `path` lands in, links on
  // the way followed; none when neither the path nor its parent resolves.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> landing_repo(std::string path);

  // `hook(true)` while writes are left to take back, `hook(false)` once none
  // is (see `WriteJournal::on_take_backs_pending`). Set before the first write.
  void on_take_backs_pending(std::function<void(bool)> hook) { ll_->on_take_backs_pending(std::move(hook)); }

  const std::shared_ptr<VornLL>& ll() const { return ll_; }
  const PinMap& pins() const { return *inodes_; }

 private:
  // The mutations above without the gate, which their callers hold; each
  // defined beside its mutation. `mode`: of a file this write creates.
  // `from`: the source a copy read `data` from; a file copied onto itself
  // is rewritten only on top of the content read. `held`: as
  // `VornLL::write_whole` sets it (nothing for a file this write made).
  // `keep`, when given, receives the file's write lock once its content is
  // stored, instead of letting it go (a copy holds it until it has decided
  // whether to take its write back).
  struct SourceRead;
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> write_file_in_gate(
      std::string path, std::vector<std::uint8_t> data, std::uint32_t mode = kNewFileMode,
      const SourceRead* from = nullptr, std::optional<std::optional<sdk::CommitId>>* held = nullptr,
      std::optional<InodeLocks::Guard>* keep = nullptr);
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> append_file_in_gate(
      std::string path, std::vector<std::uint8_t> data);
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> mkdir_in_gate(std::string path, bool recursive);
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> symlink_in_gate(std::string target, std::string path);
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> rename_in_gate(std::string from, std::string to);
  // Runs `change(const Resolved&)`, one inode-layer change of what `path`
  // resolves to, under the gate of the repository the path names; its
  // value is dropped. Errors: resolution's; Ll with the change's error.
  // Defined in attr_ops.cpp, its only user.
  // `at_service`: a change kept at the service only (see `let_document_go`).
  template <class Change>
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> change_resolved(std::string path, Change change,
                                                                              bool at_service = false);
  template <class Change>
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> change_resolved_in_gate(std::string path,
                                                                                     Change change,
                                                                                     bool at_service);
  // NameTooLong when directory `dir`, moved from `from_parent` into
  // `to_parent`, would hold something deeper than the depth limit.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> check_moved_depth(const InodeRef& dir,
                                                                                std::uint64_t from_parent,
                                                                                std::uint64_t to_parent);
  // Refuses to make, move or replace the name `path` in the directory
  // `parent` unless it lies inside a repository: the root's names are the
  // organisations and an organisation's are its repositories' roots.
  // InvalidArgument "cannot {verb} {path}: only names inside a repository
  // can change".
  Result<void, FsError> inside_repo(std::uint64_t parent, std::string_view verb, std::string_view path) const;
  // inside_repo for the directory `path`'s parent resolves to; nothing
  // when it does not resolve (the caller reports its own failure). For a
  // new name that did not resolve: below an organisation that is a missing
  // repository, which a mutation would not make either.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> parent_inside_repo(std::string_view verb,
                                                                                 std::string path);
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> rm_in_gate(std::string path, bool recursive, bool force);
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> cp_in_gate(std::string from, std::string to,
                                                                         bool recursive);

  // The walks of rm and cp: pending directories on an explicit stack, so a
  // tree's depth costs no nesting of calls. `remove_tree` empties `root`
  // and leaves it in place, adding what each stored step took to `removed`;
  // `copy_tree` makes `to` and copies below it.
  // `asked` is set once the service was asked about the repository (a
  // local directory in the tree may hold another writer's files), and then
  // not again.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> remove_tree(std::string root,
                                                                          std::vector<Removed>& removed, bool& asked);
  // A copy that fails takes back what its stored steps made (all or nothing);
  // so does one that finds another writer's name in a directory it made
  // (PathExists, that directory).
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> copy_tree(std::string from, std::string to);
  // A directory a copy made, and the names it copies into it.
  struct MadeDir {
    std::string path;
    std::vector<std::string> names;
  };
  // `copy_tree`'s walk, adding each file or link copied to the service to
  // `copied`, and each directory it makes to `dirs`. A file or link whose
  // name exists already fails it (PathExists, its directory).
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> copy_below(std::string from, std::string to,
                                                                         std::vector<Copied>& copied,
                                                                         std::vector<MadeDir>& dirs);
  // What a copy to `to` finds at the service (`VornLL::copy_target`); none
  // when `to` is not in a repository's interior.
  [[nodiscard]] boost::asio::awaitable<std::optional<Copied>> copy_target(std::string to);
  // Copies file `from`, whose permission bits are `perm`, to `to` with its
  // execute bits: a new file is made with them, an existing one gets them
  // before its content (and back when the content is refused). `stored`,
  // when given, receives what a take-back of the copy gives back (none when
  // that is unknown, or outside a repository's interior). A copy of stored
  // content is taken back and refused as modified elsewhere when the source
  // no longer holds it once the copy is stored (another writer changed or
  // removed it, shown by the copy's own write), and any copy when another
  // writer's work shown so left the destination without the copy's bits.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> copy_file(std::string from, std::uint16_t perm,
                                                                        std::string to,
                                                                        std::optional<Copied>* stored = nullptr);
  // What `copy_file` read its source from: the source, its stored blob and place.
  struct SourceRead {
    InodeRef pin;
    sdk::CommitId blob;
    RepoContext at;
  };
  // The write locks `copy_file` holds while it reads: the source's, and
  // the destination's when another file is there. Nothing is held before:
  // both are waited for.
  [[nodiscard]] boost::asio::awaitable<void> lock_copy(std::uint64_t source, const std::string& to,
                                                       std::optional<InodeLocks::Guard>& source_lock,
                                                       std::optional<InodeLocks::Guard>& dest_lock);
  // The lock of `file`, found at a copy's destination, into `dest_lock`,
  // beside the source's the copy holds, in the lock order (layer_state.hpp):
  // one held is used again (the source's moves over when `file` is the
  // source), one after the source's is waited for, one before it only
  // tried. False, `dest_lock` empty, when it was not free.
  [[nodiscard]] boost::asio::awaitable<bool> lock_copy_dest(std::uint64_t file,
                                                            std::optional<InodeLocks::Guard>& source_lock,
                                                            std::optional<InodeLocks::Guard>& dest_lock);
  // `content` written to `to` with the execute bits of `perm`, as `copy_file`
  // says, under the lock of the file written (`lock_copy_dest`); `held` as
  // `write_file_in_gate` sets it, and `replaced` to the permission bits it
  // changed first, if it did. When it cannot have that lock in the lock
  // order, or `to` no longer leads to that file once it has it, nothing is
  // written and `again` is set to where the destination was; a file it
  // made empty for the copy is gone again (`unmake_file`), both locks let go.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> copy_content(
      std::string to, std::uint16_t perm, std::vector<std::uint8_t> content, const SourceRead* from,
      std::optional<std::optional<sdk::CommitId>>* held, std::optional<std::uint16_t>* replaced,
      std::optional<InodeLocks::Guard>& source_lock, std::optional<InodeLocks::Guard>& dest_lock,
      std::optional<RepoContext>& again);
  // Removes `file`, made empty with `perm` by this call where it stood
  // then (`parent`, `name`), while it is there still, as it was made: under
  // its lock, waited for holding no other.
  [[nodiscard]] boost::asio::awaitable<void> unmake_file(std::uint64_t file, std::uint64_t parent, std::string name,
                                                         std::uint16_t perm);
  // Asks the service what the change of `path`'s repository holds
  // (`VornLL::ask_service`), before a write takes `path` as missing or
  // finds nothing to send for it; with `on_change_only` (a read), only
  // when a change is being edited there.
  [[nodiscard]] boost::asio::awaitable<void> ask_service_for(std::string path, bool on_change_only = false);
  // Whether the repository `path` names has a change being edited, which
  // other writers may share (told without waiting).
  bool edits_change(const std::string& path) const;
  // `stat` once the service was asked about the change of `path`.
  [[nodiscard]] boost::asio::awaitable<Result<InodeAttr, FsError>> stat_asking(std::string path);
  // `resolve` or `resolve_no_follow` (`follow`) of a path a write works on;
  // a path not found is looked up again once the service was asked.
  [[nodiscard]] boost::asio::awaitable<Result<Resolved, FsError>> resolve_asking(std::string path, bool follow);
  // `resolve_parent`, asking when a directory on the way is not found
  // (only when a change is being edited there).
  [[nodiscard]] boost::asio::awaitable<Result<ResolvedParent, FsError>> resolve_parent_asking(std::string path);

  VornFs(std::shared_ptr<VornLL> ll, InodeRef root, std::shared_ptr<PinMap> inodes)
      : ll_(std::move(ll)), root_ref_(std::move(root)), inodes_(std::move(inodes)) {}

  // One pass of a walk: the names of one path text, resolved from the root.
  // Not moved once `names` (views of `path`) are set.
  struct WalkPass {
    std::string path;
    PathNames names;
    std::size_t next = 0;  // the name to resolve next
    InodeRef current;      // what names before `next` resolved to
    InodeAttr attr;        // its attributes
    std::string resolved;  // "/" and the names descended into
    InodeRef link;         // a link met at name `next - 1`, to follow
    std::vector<InodeRef> links;  // those followed in the passes before
    bool keep_links = false;      // whether `links` is kept (`Walked::links`)
    // The rest of the root's attributes (kRootAttr) or of the lookup of
    // name `next` (kLookup), to be awaited.
    std::optional<boost::asio::awaitable<Result<InodeAttr, LlError>>> root_attr;
    std::optional<boost::asio::awaitable<Result<std::pair<InodeRef, InodeAttr>, LlError>>> found;
  };
  enum class PassStep { kDone, kRootAttr, kLookup, kLink };
  // Normalises `pass.path`, starts at the root and goes as far as it can
  // without waiting (kRootAttr: the root's attributes must be awaited).
  Result<PassStep, FsError> begin_pass(WalkPass& pass, bool follow);
  // Resolves names with what the inode layer gives without waiting; stops at
  // the end (kDone), at a name whose lookup must wait (kLookup) or at a link
  // to follow (kLink).
  Result<PassStep, FsError> advance_pass(WalkPass& pass, bool follow);
  // Takes the lookup of name `pass.next` into the pass; true for a link to
  // follow (then in `pass.link`).
  Result<bool, FsError> take_child(WalkPass& pass, Result<std::pair<InodeRef, InodeAttr>, LlError> found, bool follow);
  // The rest of a walk: `pass` from `step` on, then the passes its links
  // start. Held on the heap: `names` are views of its path.
  [[nodiscard]] boost::asio::awaitable<Result<Walked, FsError>> walk_on(std::unique_ptr<WalkPass> pass, bool follow,
                                                                        PassStep step);

  // A file a whole-file write goes to, and whether this write made it
  // (with `content` already in it when `content_stored`; otherwise
  // `unused` gives `content` back).
  struct Target {
    Resolved file;
    bool created = false;
    bool content_stored = false;
    std::vector<std::uint8_t> unused;
  };
  // Makes the parents of `where` (the path of the pass that found a name
  // missing), then, under the parent directory's lock, creates the file
  // unless another writer made it meanwhile; the inode layer may make it
  // with `content` (see VornLL::create_file), with `mode`. `path` names errors.
  // `keep`: as `write_file_in_gate` takes it, for a file made with its
  // content, when its lock is free (only tried under the directory's: the
  // lock order, vorn_ll/layer_state.hpp).
  [[nodiscard]] boost::asio::awaitable<Result<Target, FsError>> create_missing(
      std::string where, std::string path, std::vector<std::uint8_t> content = {}, std::uint32_t mode = kNewFileMode,
      std::optional<InodeLocks::Guard>* keep = nullptr);
  // The file a write of `path` goes to when resolving it failed with
  // `unresolved`: a missing name is made (`create_missing`, `keep` as there);
  // any other failure is refused as it is, or as a name outside every
  // repository.
  [[nodiscard]] boost::asio::awaitable<Result<Target, FsError>> create_unresolved(
      FsError unresolved, std::string path, std::vector<std::uint8_t> content, std::uint32_t mode,
      std::optional<InodeLocks::Guard>* keep = nullptr);
  // `create_missing` once the parents are there.
  [[nodiscard]] boost::asio::awaitable<Result<Target, FsError>> create_in_parent(
      std::string where, std::string path, std::vector<std::uint8_t> content, std::uint32_t mode,
      std::optional<InodeLocks::Guard>* keep);
  // Removes the directories a write that failed made on its way (`made`,
  // from the top down), the deepest first, while they are still empty.
  [[nodiscard]] boost::asio::awaitable<void> unmake_dirs(std::vector<std::string> made);
  // Whether the last name of `path` exists without being followed (a
  // dangling link): such a name is never replaced by a directory.
  [[nodiscard]] boost::asio::awaitable<bool> names_a_link(std::string path);
  // How a write's path reached its file: where it resolved to, the links
  // followed, and when the walk began. The write decides on those links as
  // on the file: it goes on only while another writer changed none of them
  // since (the view caught up with its work), else it is built again.
  struct Way {
    std::string path;
    std::vector<InodeRef> links;
    std::chrono::steady_clock::time_point since;
    // Why the write through it did not go on, when a link changed.
    std::optional<FsError> refused;
  };
  // `walk` (following links) of a file a write goes to, with its way.
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<Resolved, Way>, FsError>> resolve_way(std::string path);
  // `rewrite` of `file`, whose lock `lock` holds (and keeps), reached
  // through `way` when given.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> rewrite_locked(
      std::string to, Resolved file, std::vector<std::uint8_t>& content, std::optional<sdk::CommitId> based_on,
      std::optional<std::optional<sdk::CommitId>>* held, std::optional<InodeLocks::Guard>& lock, Way* way = nullptr);
  // A link of `way` that another writer changed (or, unless
  // `elsewhere_only`, that is gone) since the walk.
  std::optional<std::uint64_t> changed_link(const Way& way, bool elsewhere_only) const;
  // Where link `link` is, for a refusal naming it; `otherwise` (or where
  // `file` is) when it has no place now.
  RepoContext link_place(std::uint64_t link, RepoContext otherwise) const;
  RepoContext link_place(std::uint64_t link, const Resolved& file) const;
  // After a write stored through `way` (its file held `before`
  // just before, as `VornLL::write_whole` sets `held`, and now `made`): when
  // another writer changed a link of the way meanwhile, the write went where
  // that link led before; it is taken back (while the file holds `made`)
  // and the result is its refusal as modified elsewhere, naming the link.
  [[nodiscard]] boost::asio::awaitable<std::optional<FsError>> keep_on_way(
      const Way& way, std::optional<std::optional<sdk::CommitId>> before, sdk::CommitId made);
  // What a take-back of a write of `made` to the file at `path` gives back
  // (`copy_target`, with the blob `held` there before and, when given, the
  // git mode `before_mode`; `made_mode`: the mode the write set, if any);
  // none when that is unknown.
  [[nodiscard]] boost::asio::awaitable<std::optional<Copied>> stored_record(
      std::string path, std::optional<std::optional<sdk::CommitId>> held, sdk::CommitId made,
      std::optional<std::uint32_t> before_mode, std::optional<std::uint32_t> made_mode);
  // The whole-file write of an existing, resolved file (`based_on`, as
  // `VornLL::write_whole` takes it, `held`, and `keep` as
  // `write_file_in_gate` takes it; `way`: how its path reached it). False,
  // with `data` untouched, when the file was taken away while the write
  // waited for its lock, or when another writer changed a link on the way
  // (before the write, or shown only after it: then taken back), with the
  // refusal in `way->refused`: the caller builds it again from the path.
  // With `keep` (a lock kept for the caller) that is refused instead.
  [[nodiscard]] boost::asio::awaitable<Result<bool, FsError>> rewrite(
      std::string path, Resolved file, std::vector<std::uint8_t>& data,
      std::optional<sdk::CommitId> based_on = std::nullopt, std::optional<std::optional<sdk::CommitId>>* held = nullptr,
      std::optional<InodeLocks::Guard>* keep = nullptr, Way* way = nullptr);
  // Writes `data` at the end of the resolved file under its write lock;
  // false as `rewrite` gives it.
  [[nodiscard]] boost::asio::awaitable<Result<bool, FsError>> append_locked(Resolved file,
                                                                            std::vector<std::uint8_t>& data,
                                                                            Way* way = nullptr);

  // Constant after construction. Declared so that destruction drops the map
  // handle, then the root's pin, then the inode layer.
  const std::shared_ptr<VornLL> ll_;
  InodeRef root_ref_;
  const std::shared_ptr<PinMap> inodes_;
  // Per file: whole-file writes and appends, so an append never puts its
  // bytes on content read before a whole write replaced it and every outcome
  // is some order of whole operations. Per directory: creation of a file in
  // it, so two writers of a missing file make it once, and the removal of a
  // directory a failed write made, so no file lands in it meanwhile. Their
  // place in the lock order: vorn_ll/layer_state.hpp.
  InodeLocks write_locks_;
};

}  // namespace vorn::core
