// `Content`: a part of the inode layer (`VornLL`, vorn_ll.hpp): the content
// of files: attributes, open, read, write, truncate and the write-buffer
// store's uploads.
//
// Attributes (attributes.cpp), open and read (open_read.cpp), symlink targets
// (readlink.cpp), writes and syncs (write.cpp), attribute changes
// (setattr.cpp), the rendering of conflicted files (conflicts.cpp), and the
// services to the write-buffer store (wal_glue.cpp), which reaches them
// through the layer's `WalBackend` and a weak handle that expires with it.
//
// Each takes inode numbers; the caller holds a pin of every number it passes
// for the whole call.
//
// A part of `VornLL`, which owns it; made after the parts it uses and
// dropped before them. Thread-safe: it adds no lock of its own, and reads the
// layer's state (layer_state.hpp, where the lock order is) through `state_`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rt/begun.hpp"
#include "vorn_core/errors/ll_error.hpp"
#include "vorn_core/storage/wal_backend.hpp"
#include "vorn_core/vorn_ll/inode_attr.hpp"
#include "vorn_core/vorn_ll/inode_ref.hpp"
#include "vorn_core/vorn_ll/inodes.hpp"
#include "vorn_core/vorn_ll/layer_state.hpp"
#include "vorn_core/vorn_ll/lookups.hpp"
#include "vorn_core/vorn_ll/places.hpp"
#include "vorn_core/vorn_ll/repo_context.hpp"
#include "vorn_core/vorn_ll/write_journal.hpp"
#include "vorn_core/vorn_ll/write_sites.hpp"

namespace vorn::core {

// The refusal of an operation `op` based on what this instance read at
// `at` when another writer changed it since: "the change was modified
// elsewhere (/org/repo/path changed since this instance read it; ...)".
LlError changed_since_read(std::string_view op, const RepoContext& at);
// Whether `e` is a refusal as modified elsewhere (the service's, or
// `changed_since_read`).
bool refused_as_elsewhere(const LlError& e);

class Content {
 public:
  Content(LayerState& state, Places& places, Inodes& inodes, Lookups& lookups, WriteSites& sites)
      : state_(state), places_(places), inodes_(inodes), lookups_(lookups), sites_(sites) {}
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;

  // ---- attributes (attributes.cpp)

  // The inode's attributes as its entry records them, except that a stale
  // (`detached`) file of a multiplayer repository reports the backend's live
  // length when it has one (failures there are dropped), and a conflicted
  // file the length of its rendered text (recorded in its entry, and the
  // notifier told, when it differs). Errors: internal fault "itable lookup
  // failed on active inode"; those of `conflict_content`.
  [[nodiscard]] boost::asio::awaitable<Result<InodeAttr, LlError>> getattr(std::uint64_t ino);
  // `getattr` begun on the calling thread: done there except for a
  // detached multiplayer file or a conflicted one.
  [[nodiscard]] platform::rt::Begun<Result<InodeAttr, LlError>> getattr_begin(std::uint64_t ino);

  // ---- symlinks (readlink.cpp), open and read (open_read.cpp)

  // The target of a symlink, byte for byte (not checked for UTF-8); the
  // empty target when its stored content is absent. Errors: InvalidArgument
  // "inode is not a symlink"; internal fault "itable lookup failed on active
  // inode" (also for a local node that holds no target); those of
  // `read_full_blob`.
  [[nodiscard]] boost::asio::awaitable<Result<Bytes, LlError>> readlink(std::uint64_t ino);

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
  // The same read; a blob's range shares the cached blob (see
  // `VornData::read_blob_shared`) instead of being copied.
  [[nodiscard]] boost::asio::awaitable<Result<SharedBytes, LlError>> read_shared(std::uint64_t ino,
                                                                                 std::uint64_t offset,
                                                                                 std::uint32_t size);

  // ---- writes (write.cpp)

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
  // `based_on`: the stored content the caller read the bytes from (a file
  // copied onto itself); the write goes only on top of that. `held`, when
  // given: set to what the service held there just before the write's own
  // op (the outer none when unknown), as `store_content` sets it.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> write_whole(
      const InodeRef& pin, std::vector<std::uint8_t> bytes, bool append,
      std::optional<sdk::CommitId> based_on = std::nullopt,
      std::optional<std::optional<sdk::CommitId>>* held = nullptr);
  // Uploads the file's write buffer, waiting for (and then repeating) an
  // upload in flight, so every byte written before the call is stored when
  // it succeeds. Succeeds at once without a buffer or with a clean one.
  // Errors: those of `flush_stored_content` (Data(ReadOnly) on a read-only
  // mount, Stale, ...), the store's faults.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> fsync(std::uint64_t ino);
  // Enters `node`, the first local copy of the committed file `ino` holds
  // under an ignored name, in the ephemeral tree at the file's path, so the
  // copy outlives the inode's entry. Errors: the walk's, the heap's.
  [[nodiscard]] Result<void, LlError> keep_local_copy(std::uint64_t ino, EphemeralNodeRef node);
  // The conflict recorded at the file's path is resolved by a write.
  void retire_conflict_of(std::uint64_t ino);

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
  [[nodiscard]] boost::asio::awaitable<RepoGates::RepoSwitch> quiesce_repo(std::string org, std::string repo);

  // ---- attribute changes (setattr.cpp)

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
  // "setattr: file has parent=None". `replaced`, when given, receives the
  // permission bits a repository file's new bits replaced as the service
  // held them once this instance's view had caught up, before they were sent
  // (unset when nothing was sent).
  [[nodiscard]] boost::asio::awaitable<Result<InodeAttr, LlError>> setattr(
      const InodeRef& ino, std::optional<std::uint64_t> size, std::optional<std::uint32_t> mode,
      std::optional<SystemTime> atime, std::optional<SystemTime> mtime,
      std::optional<std::uint16_t>* replaced = nullptr);
  // Resizes a file (new bytes zero); the change reaches the service with the
  // file's next flush. Errors: internal faults "itable lookup failed on
  // active inode", "truncate called on a directory inode", "conflicted file
  // cannot be gitignored", "wal truncate: key missing on update"; Fault
  // (system) when the storage cannot grow; the seeding read's and the
  // heap's errors.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> truncate(std::uint64_t ino, std::uint64_t size);
  // Sets the mode of the repository file `file` back to `perm` (a mode a
  // failed step stored first), in this instance at once (kept past the
  // stored tree's until the service holds it) and at the service as the
  // journal's `take_back_stored` does, while the file still holds the mode
  // that step stored (whatever content was written since stays).
  [[nodiscard]] boost::asio::awaitable<void> set_mode_back(const InodeRef& file, std::uint16_t perm);

  // ---- the rendering of conflicted files (conflicts.cpp)

  // The conflicted file's rendered text, made once per inode through the
  // "conflicts" cache (concurrent callers share one rendering; each term is
  // read once). Errors: inode_repo's; MalformedConflict for terms that are
  // no conflict (before any read); Fault (internal) with the display text of
  // a failed term read, nothing cached.
  [[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<const Bytes>, LlError>> conflict_content(
      std::uint64_t ino, std::vector<sdk::CommitId> adds, std::vector<sdk::CommitId> removes);

  // ---- services to the write-buffer store (wal_glue.cpp): the stored content of a
  // file, its upload, and pins.

  // The blob of a `Stored` file; none for a conflicted file. Fault (internal)
  // "stored_oid called on non-blob inode" otherwise, or for a missing entry.
  Result<std::optional<sdk::CommitId>, LlError> stored_oid(std::uint64_t ino);
  // The file's whole stored content, without the write buffer; none where
  // there is none; a conflicted file gives its rendered text. Faults:
  // "itable lookup failed on active inode", "read_full_blob called on a
  // directory inode", "conflicted file cannot be gitignored", those of
  // `conflict_content`; data-layer and walk errors unchanged.
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, LlError>> read_full_blob(
      std::uint64_t ino);
  // Stores `bytes` as the file's content in the repository's current change
  // (one file operation and a snapshot under the write handle), re-points
  // the directories above it and returns the new blob ID, which becomes the
  // file's backing. Errors: Stale (detached; nothing uploaded), the walk's
  // errors, Data (ReadOnly, backend, snapshot; the service keeps what was
  // written), `update_path_oids`'s errors, internal faults "itable lookup
  // failed on active inode", "flush: repo-interior file has parent=None";
  // Stale when the new tree lacks the file (another writer, a peer in a
  // session, removed it meanwhile): its name and buffer go here too.
  [[nodiscard]] boost::asio::awaitable<Result<sdk::CommitId, LlError>> flush_stored_content(
      std::uint64_t ino, std::vector<std::uint8_t> bytes);
  // `flush_stored_content` of content read from the stored blob `read_from`
  // (none inside: from no stored blob): refused, with nothing sent, as
  // `changed_since_read` when the file no longer shows that blob once the
  // write slot is held (another writer's work was shown meanwhile).
  [[nodiscard]] boost::asio::awaitable<Result<sdk::CommitId, LlError>> store_content(
      std::uint64_t ino, std::vector<std::uint8_t> bytes, std::optional<std::optional<sdk::CommitId>> read_from,
      std::optional<std::optional<sdk::CommitId>>* held = nullptr);
  // A counted pin; nullptr when the number has no entry.
  std::unique_ptr<WalPin> pin(std::uint64_t ino);
  // The undoing of an upload of file `ino` to `at`: its stored content (its
  // backing's blob, as it is when this is called) put back there.
  [[nodiscard]] Result<Undo, LlError> restore_stored(std::uint64_t ino, RepoContext at);

 private:
  // The steps of `write`/`write_whole` (write.cpp) and of `setattr`
  // (setattr.cpp), which hold the layer while they run.
  struct Writes;
  struct Modes;

  LayerState& state_;
  Places& places_;
  Inodes& inodes_;
  Lookups& lookups_;
  WriteSites& sites_;
};

}  // namespace vorn::core
