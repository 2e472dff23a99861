// `MpBackend`: the backend of a repository while a change is edited in a
// multiplayer session. File contents live in the session's shared document
// (root map "fs", see fs_index.hpp): trees and blobs are answered from the
// document's index, and file edits are edits of the document, which the
// session's sync loop sends to the other clients. Everything else (changes,
// bookmarks, refs, metadata) is forwarded to the inner `SpBackend`.
//
// Made by `MpBackend::connect` (the session code), which fills a `Session`
// record; every field is set once and never reassigned. Thread-safe: any
// number of operations may run at once. A file edit opens the document's
// write transaction (blocking its thread while another transaction is
// open), commits it before it awaits anything, and returns once this
// backend's own index shows the edit. Reads hold the index read lock and
// see one snapshot. The document outlives the session's connection: a lost
// connection is joined again and the edits made meanwhile go with it (see
// sync_loop.hpp). An edit resolves once the session server holds its
// update, waiting for a rejoin while the connection is down; past its limit
// it fails as unconfirmed and stays in the document. Once the session is
// closed for good an edit fails with kSessionClosed without changing
// anything. Releasing the last handle closes the session (the sync
// loop ends with its connection), unregisters the observers and stops the
// remote-change task.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/concurrent/guarded.hpp"
#include "platform/crdt/awareness.hpp"
#include "platform/crdt/doc.hpp"
#include "platform/rt/broadcast.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/watch.hpp"
#include "platform/trace/secret.hpp"
#include "vorn_core/errors/data_error.hpp"
#include "vorn_core/vorn_data/backend.hpp"
#include "vorn_core/vorn_data/mp/fs_index.hpp"
#include "vorn_core/vorn_data/mp/session_events.hpp"
#include "vorn_core/vorn_data/mp/session_link.hpp"
#include "vorn_core/vorn_data/mp/remote_changes.hpp"
#include "vorn_core/vorn_data/sp_backend.hpp"

namespace vorn::core {

// The status message of a file edit refused because a proper ancestor of
// its path is a file of the document (resource: that ancestor).
inline constexpr std::string_view kNotADirectory = "path is not a directory";

// The remotely changed paths that `take_changes` hands out, appended to by
// the remote-change task. The mutex is held only to append or to take.
struct PendingChanges {
  std::mutex mu;
  std::vector<FileChange> list;  // guarded by mu
};

// The edits whose update the session server has not confirmed (waiting for
// it, or reported unconfirmed), by the number of their update on the link;
// named in a WARN when the session closes without them. Thread-safe.
class UnconfirmedEdits {
 public:
  // Notes an edit at update `seq` whose call's limit ends at `due`,
  // forgetting those at or below `held`; its mark, for `remove`.
  std::uint64_t add(std::uint64_t seq, std::string path, std::uint64_t held, std::chrono::steady_clock::time_point due);
  void remove(std::uint64_t mark);
  // The edits still waiting at `now` (their limits not passed): the
  // highest update among them and the latest limit; none when there are none.
  struct Waiting {
    std::uint64_t seq;
    std::chrono::steady_clock::time_point due;
  };
  std::optional<Waiting> waiting(std::chrono::steady_clock::time_point now) const;
  // The paths of the edits above `held`, in the order noted; forgets all.
  std::vector<std::string> take_above(std::uint64_t held);

 private:
  struct Edit {
    std::uint64_t seq;
    std::chrono::steady_clock::time_point due;
    std::string path;
  };
  struct State {
    std::uint64_t marks = 0;
    std::map<std::uint64_t, Edit> edits;  // by mark
  };
  mutable platform::concurrent::Guarded<State> state_;
};

class MpBackend final : public Backend {
 public:
  // Capacity of the event channel, in events.
  static constexpr std::size_t kEventCapacity = 64;

  // Everything a session is made of, as `connect` assembles it.
  struct Session {
    std::shared_ptr<platform::crdt::Doc> doc;
    // Presence of the session's clients (holds its own handle of `doc`).
    std::shared_ptr<platform::crdt::Awareness> awareness;
    // The current index; shared with the remote-change task.
    std::shared_ptr<IndexLock> index;
    // The single-player backend of the same repository (its own VcsClient).
    std::shared_ptr<SpBackend> sp;
    // The remote-update generation (starts at 0); the remote-change task
    // holds the only sender.
    platform::rt::WatchReceiver<std::uint64_t> remote_updates_rx;
    // Session events (capacity kEventCapacity); closed with the session.
    std::shared_ptr<mp::SessionEvents> events_tx;
    // Shared with the remote-change task.
    std::shared_ptr<PendingChanges> pending_changes;
    // Signalled by the document-update observer after every commit; waited
    // on by the remote-change task.
    std::shared_ptr<platform::rt::Notify> doc_changed;
    // Releasing these unregisters the document-update observer that signals
    // `doc_changed` and the awareness observer that publishes peer counts.
    platform::crdt::Subscription doc_subscription;
    platform::crdt::Subscription awareness_subscription;
    // The sync loop and the remote-change task. Dropping the sync loop's
    // handle detaches it; dropping the remote-change task's stops it.
    std::optional<platform::rt::JoinHandle<void>> sync_task;
    std::optional<mp::WatchTask> watch_task;
    // Closed when the sync loop ends or the session is closed; edits wait on
    // it until the server holds their update.
    std::shared_ptr<mp::SessionLink> link;
    // The edits waiting for the server, or reported unconfirmed.
    std::shared_ptr<UnconfirmedEdits> unconfirmed = std::make_shared<UnconfirmedEdits>();
    // How long an edit waits for the server to hold its update.
    std::chrono::milliseconds confirm_within = mp::kConfirmWithin;
  };

  // REQUIRES: doc, awareness, index, sp, pending_changes are not null.
  explicit MpBackend(Session session);
  // Closes the session (see close_session).
  ~MpBackend() override;

  // Opens a session for one change: connects the WebSocket to the session
  // URI with the token in its query (session_url.hpp), runs the initial sync
  // (session.hpp), builds the first index, registers the observers and
  // starts the sync loop and the remote-change task on `runtime`, the
  // caller's. A session that cannot be joined is DataError::Session naming
  // the URI, never the token; a document that refuses its observer is an
  // internal fault. `confirm_within`: how long an edit waits for the
  // server to hold it (tests shorten it). Defined in session_connect.cpp.
  static Awaitable<Result<std::shared_ptr<MpBackend>, DataError>> connect(platform::rt::Runtime& runtime,
                                                                          std::string session_uri,
                                                                          platform::trace::Secret<std::string> token,
                                                                          std::shared_ptr<SpBackend> sp,
                                                                          std::chrono::milliseconds confirm_within =
                                                                              mp::kConfirmWithin);

  const std::shared_ptr<platform::crdt::Doc>& doc() const { return s_.doc; }
  const std::shared_ptr<platform::crdt::Awareness>& awareness() const { return s_.awareness; }
  const std::shared_ptr<IndexLock>& index() const { return s_.index; }
  // Closed once the sync loop has ended; null for a backend without a session.
  const std::shared_ptr<mp::SessionLink>& link() const { return s_.link; }

  // Builds a fresh index of the document (outside the index lock) and
  // installs it unless a newer build is installed already. Never fails.
  // REQUIRES: the calling thread holds no transaction of the document.
  Awaitable<void> rebuild_index();

  // "MpBackend { .. }" for every instance.
  void debug_fmt(DebugWriter& w) const override;

  // The root directory id (dir_oid of ""), whatever the argument.
  Op<sdk::CommitId> get_commit(sdk::CommitId commit) override;
  // The children of the directory `tree` names, in path order, each name
  // once (the first in path order wins). The root id lists the top level;
  // an id that names no directory of the current index lists nothing.
  // Never fails.
  Op<std::vector<TreeItem>> list_tree(sdk::CommitId tree) override;
  // The range of the content with this blob id (length 0: to the end).
  // NOT_FOUND "blob not in CRDT" (resource: the id's hex) when no file of
  // the index has it and it is not among the contents that left lately.
  Op<Bytes> get_blob(sdk::CommitId blob, std::uint64_t offset, std::uint64_t length) override;

  // Forwarded to `sp`: its result, success or failure, unchanged.
  Op<std::pair<sdk::ChangeId, sdk::CommitId>> resolve_rev(sdk::Rev rev) override;
  Op<std::vector<std::string>> list_refs(std::string prefix) override;
  Op<std::vector<std::string>> list_bookmarks() override;
  Op<std::vector<std::pair<std::string, std::string>>> list_changes(sdk::CommitId from, std::uint64_t limit) override;
  Op<sdk::ChangeDetails> get_change(sdk::ChangeId change) override;
  Op<BookmarkRef> resolve_ref(std::string name) override;
  Op<ChangeIds> create_from_commit(sdk::CommitId parent) override;
  Op<ChangeIds> create_from_rev(sdk::Rev rev, std::optional<std::string> message) override;

  // Document edits; the change id is ignored (the session is bound to one
  // change). Each resolves once the session server holds its update
  // (see `held_by_server` for the unconfirmed failure). Once the
  // session is closed for good (`link()` closed) each fails with
  // FAILED_PRECONDITION kSessionClosed (resource: the path, or `from`)
  // without changing anything. An edit that would put a file below a file
  // of the document (a peer's, lately) fails with FAILED_PRECONDITION
  // kNotADirectory, and one that would write a file where the document
  // has a directory fails with FAILED_PRECONDITION "path is a directory"
  // (refusal kIsADirectory), without changing anything. Apart from that only
  // `set_mode` and `move_path` fail. Each of these refusals names its
  // `PathRefusal` in the error's context (the resource being the path it
  // names), so that callers tell it in their own terms.
  // A new file map at `path` ("content", "mode" = mode or 100644),
  // replacing the key's value whole.
  Op<void> create_file(sdk::ChangeId change, std::string path, Bytes content,
                       std::optional<std::uint32_t> mode) override;
  // Replaces "content" of the file map at `path`, keeping its other keys.
  // NOT_FOUND "file not in CRDT" (refusal kNotFound) when the key holds no
  // map now (a peer removed it): an append never makes it again.
  Op<void> modify_file(sdk::ChangeId change, std::string path, Bytes content) override;
  // Removes the one key `path` (keys below it stay); an absent key is no error.
  Op<void> delete_path(sdk::ChangeId change, std::string path) override;
  // Removes the file map at `path` and every one below `path/` (keys that
  // are not safe paths stay) in one transaction, so peers see the tree go
  // at once; none there is no error. Resolves and fails as the edits above.
  Op<void> delete_tree(sdk::ChangeId change, std::string path);
  // Moves the file map at `from` and every one below `from/` to the same
  // place under `to` (content, mode and any symlink target; other keys are
  // dropped), in one transaction. NOT_FOUND "path not in CRDT" (resource:
  // `from`) when there is neither.
  Op<void> move_path(sdk::ChangeId change, std::string from, std::string to) override;
  // A new symlink map at `path` ("content" = the target's bytes, "mode" =
  // 120000, "symlink_target" = the target).
  Op<void> set_symlink(sdk::ChangeId change, std::string path, std::string target) override;
  // Sets "mode" of the file map at `path`. NOT_FOUND "file not in CRDT"
  // (resource: the path) when the key holds no map; then nothing changes
  // and the index is not rebuilt.
  Op<void> set_mode(sdk::ChangeId change, std::string path, std::uint32_t mode) override;
  // A synthetic commit id over the index (every file's path, content and
  // little-endian mode, in path order); nothing is sent. `list_changes`
  // from it lists from the change's commit at the service.
  Op<sdk::CommitId> snapshot(sdk::ChangeId change, std::optional<std::string> message) override;

  // Forwarded to `sp`.
  Op<std::pair<sdk::CommitId, bool>> update_change_metadata(sdk::ChangeId change,
                                                            std::optional<std::string> message) override;
  Op<void> create_bookmark(std::string name, sdk::CommitId target) override;
  Op<void> move_bookmark(std::string name, sdk::CommitId target, std::uint64_t expected_seq) override;
  MetaOp<std::vector<std::string>> set_xattrs(std::string path, std::vector<sdk::XattrChange> changes) override;
  MetaOp<std::map<std::string, std::string>> get_xattrs(std::string path) override;
  MetaOp<bool> clear_xattrs(std::string path) override;

  // Does nothing: the session's edits carry no operation id.
  void set_last_op_id(std::uint64_t op_id) override;
  // The single-player backend's, or the limit of a session edit of the
  // current call when that ends first: a write waiting its turn behind
  // others ends within its own limit.
  std::optional<std::chrono::steady_clock::time_point> call_end() const override;
  // Completes once the server holds every edit still waiting for it, or
  // the last of their limits has passed (within the calling call's own
  // limit): a leave does not turn away what the server is about to confirm.
  Awaitable<void> let_edits_settle() const;
  // False: a directory id stays the same while the directory changes.
  bool caches_trees() const override { return false; }
  // False: the document holds every content, and each edit makes a new
  // blob id; cached, a long session's versions would stay after it.
  bool caches_blobs() const override { return false; }
  // Ends the session: edits still waiting for the server fail as
  // unconfirmed (a WARN names them), later edits are refused, the connection is dropped
  // (the sync loop then ends) and the peer count falls to 0 (published to
  // subscribers whatever it was). Reads keep working on the document as
  // it is. Idempotent; safe from any thread.
  void close_session() override;
  // A clone of `remote_updates_rx`.
  std::optional<platform::rt::WatchReceiver<std::uint64_t>> remote_updates() const override;
  // The awareness entries holding a state: the other peers (this client sets
  // none); 0 once the session is closed.
  std::uint32_t peer_count() const override;
  // A receiver of the events sent from now on; none once the session is
  // closed (its channel closes then, ending every receiver).
  std::optional<platform::rt::BroadcastReceiver<MpEvent>> subscribe() const override;
  // The pending list, in the order appended; leaves it empty.
  std::vector<FileChange> take_changes() override;

  // The range of the path's content in the index; none when the index has
  // no file at `path`. Never fails.
  Op<std::optional<Bytes>> read_range(std::string path, std::uint64_t offset, std::uint64_t length) override;
  // The path's content length in the index, or none.
  Op<std::optional<std::uint64_t>> file_size(std::string path) override;

 private:
  // Whether the session is closed (never for a backend without a link).
  bool session_closed() const;
  // An edit's admission, held until its commit (empty for a backend without
  // a link); none once the session is closed.
  std::optional<std::optional<mp::SessionLink::Admission>> admit() const;
  // The number of the last local update, read right after an edit's commit
  // (its own update is counted by then); 0 for a backend without a link.
  std::uint64_t committed_seq() const;
  // After an edit's commit: resolves once the session server holds every
  // update up to `seq` (the edit's own included); at once when the call
  // puts its waits off until it holds nothing (mp::CallWaits), which then
  // waits for it. Past its call's limit
  // (`confirm_within` from `trace::limit_start()`: the call's start), or
  // when the session closes first, fails with UNAVAILABLE
  // kSessionUnconfirmed (refusal kSessionUnconfirmed, resource: `path`):
  // the edit stays in the document and goes out at the next join.
  Op<void> held_by_server(std::string_view op, std::string path, std::uint64_t seq) const;

  // Constant after construction (the pieces are shared and thread-safe).
  const Session s_;

  // The synthetic commits `snapshot` handed out (the latest kNamedSnapshots)
  // and the change they stand for: a listing from one of them lists from
  // that change's commit at the service.
  static constexpr std::size_t kNamedSnapshots = 256;
  struct Snapshots {
    std::deque<sdk::CommitId> ids;
    std::optional<sdk::ChangeId> of;
  };
  platform::concurrent::Guarded<Snapshots> snapshots_;
};

// Carries into `to`, a new session of the change `from` was a session of,
// every edit the document of `from` holds: what `from` resolved but could
// not deliver (a connection lost unnoticed, a session closed while it was
// being joined again) reaches the session through `to`; what the session
// has already changes nothing. Completes once the index of `to` shows the
// carried files. Does nothing unless both are sessions.
// REQUIRES: the calling thread holds no transaction of either document.
Awaitable<void> carry_session(std::shared_ptr<const Backend> from, std::shared_ptr<Backend> to);

}  // namespace vorn::core
