// `Names`: a part of the inode layer (`VornLL`, vorn_ll.hpp): names and
// moves. Rename (rename.cpp, on the move engine, `MoveEngine`,
// move_engine.hpp), unlink (unlink.cpp), symlink creation (symlink.cpp),
// file creation (create.cpp), directories (dirs.cpp), the removal of a
// session's directory tree (session_tree.cpp) and what a removal or a copy
// finds at the service under a name (stored_names.cpp). Every name change
// starts from `name_site` (name_site.hpp).
//
// A part of `VornLL`, which owns it; it holds only references to the layer's
// state and to the layer, which outlive it. Thread-safe as the layer is
// (layer_state.hpp gives the lock order); coroutines complete on the
// awaiting coroutine's executor. Log target `vorn_core::vorn_ll`.
//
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
//
// Every operation that changes the repository holds its write handle (the
// head's write slot) until `update_path_oids` has re-pointed the
// directories, so directories always end on the newest snapshot's trees.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/result.hpp"
#include "vorn_core/errors/ll_error.hpp"
#include "vorn_core/vorn_ll/content.hpp"
#include "vorn_core/vorn_ll/inode_attr.hpp"
#include "vorn_core/vorn_ll/inode_ref.hpp"
#include "vorn_core/vorn_ll/inodes.hpp"
#include "vorn_core/vorn_ll/layer_state.hpp"
#include "vorn_core/vorn_ll/lookups.hpp"
#include "vorn_core/vorn_ll/name_parts.hpp"
#include "vorn_core/vorn_ll/places.hpp"
#include "vorn_core/vorn_ll/repo_context.hpp"
#include "vorn_core/vorn_ll/write_journal.hpp"
#include "vorn_core/vorn_ll/write_sites.hpp"

namespace vorn::core {

class MoveEngine;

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

class Names : private NameParts {
 public:
  Names(LayerState& state, Places& places, Inodes& inodes, Lookups& lookups, WriteSites& sites, Content& content)
      : NameParts(state, places, inodes, lookups, sites, content) {}
  Names(const Names&) = delete;
  Names& operator=(const Names&) = delete;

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
  // Removes `name` of `parent` (whatever it is) and forgets its binding, so
  // the name gets a new number when it is made again. Its write buffer is
  // dropped without upload; an upload of it in flight is waited for and the
  // deletion repeated after it, so the name cannot come back. A failed
  // deletion keeps the buffer and the binding.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> unlink(std::uint64_t parent, std::string name);
  // In a session, deletes the directory `name` of `parent` with everything
  // below it as one edit of the document, so that peers never see it half
  // removed; the directory stays bound until `rmdir` (or `drop_removed_dir`)
  // after the caller's walk has removed what only this instance holds.
  // False, having done nothing, outside a session or when the name is no
  // stored directory. Errors: those of `begin_write`, the backend's (taken
  // back), those of `commit` (session_tree.cpp).
  [[nodiscard]] boost::asio::awaitable<Result<bool, LlError>> remove_session_tree(std::uint64_t parent,
                                                                                  std::string name);
  // Forgets `name` of `parent` once its stored directory is gone (after
  // `remove_session_tree`); NotEmpty while the listing still has it (a
  // peer wrote below it since).
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> drop_removed_dir(std::uint64_t parent, std::string name);
  // Makes `name` of `parent` a symlink to `target` (bytes kept as given,
  // neither checked nor normalised) and pins it: size the target's length,
  // perm 0o777. An existing local node of that name is replaced; an entry
  // already under the number stays and its attributes are returned.
  // Errors: besides the common ones, Fault (system) when the heap cannot
  // make the node.
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<InodeRef, InodeAttr>, LlError>> symlink(std::uint64_t parent,
                                                                                                std::string name,
                                                                                                std::string target);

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
  [[nodiscard]] boost::asio::awaitable<Result<Created, LlError>> create_file(std::uint64_t parent, std::string name,
                                                                             std::uint32_t mode, Bytes content = {});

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

  // What a removal of `name` in directory `parent` takes from the service;
  // none when the service holds no such name. Errors: the walk's, the
  // listing's.
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<Removed>, LlError>> stored_entry(std::uint64_t parent,
                                                                                             std::string name);
  // What a copy onto `name` in directory `parent` finds at the service;
  // `made` is left unset. Errors: the walk's (the name is outside a
  // repository's interior), the listing's.
  [[nodiscard]] boost::asio::awaitable<Result<Copied, LlError>> copy_target(std::uint64_t parent, std::string name);

 private:
  // The steps of `mkdir` and `rmdir` (dirs.cpp), which hold the layer while
  // they run.
  struct Dirs;

  // The steps of `rename` (rename.cpp): what it works out before it changes
  // anything, then the move in the heap alone or in the change.
  struct RenamePlan;
  struct RenameLanding;
  struct MovedTrees;
  // The checks of both parents, the source's name site and the
  // destination's directory in the same repository, and the numbers bound
  // at both ends. Errors: those `rename` lists before anything changes.
  [[nodiscard]] boost::asio::awaitable<Result<RenamePlan, LlError>> rename_ends(std::uint64_t parent, std::string name,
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
};

}  // namespace vorn::core
