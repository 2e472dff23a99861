// `Backend`: the one interface through which the data and inode layers reach
// one mounted repository: trees and contents, revisions, refs, changes and
// bookmarks, file edits and snapshots of the current change, per-path
// metadata and, in a multiplayer session, remote edits and the peer count.
// Also the records that cross it: `TreeItem`, `ChangeIds`, `FileChange`,
// `MpEvent`.
//
// Held only as `std::shared_ptr<Backend>`; an implementation must be safe to
// call from several threads at once on the same handle. Asynchronous
// operations are coroutines that complete on the awaiting coroutine's
// executor; the synchronous hooks return at once and never wait. Errors are
// values, never exceptions: `BackendError` (the failed operation and its
// resource with the SDK failure) for every asynchronous operation except the
// three metadata operations, which return the VCS client's `VcsError`
// unchanged. Arguments are taken by value (coroutine frames own them).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/one_of.hpp"
#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"
#include "sdk/errors.hpp"
#include "sdk/ids.hpp"
#include "vorn_core/errors/sdk_context.hpp"

namespace vorn::sdk {
struct ChangeDetails;  // a change with its conflicts, as the VCS client reads it
struct XattrChange;    // one requested metadata change
}  // namespace vorn::sdk

namespace vorn::platform::rt {
template <class T>
class WatchReceiver;
template <class T>
class BroadcastReceiver;
}  // namespace vorn::platform::rt

namespace vorn::core {

using platform::debug::DebugWriter;
template <class T>
using Awaitable = boost::asio::awaitable<T>;

// An SDK failure with the operation's name and what it acted on.
using BackendError = sdk::ErrorWithContext<SdkContext>;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------- records

enum class TreeItemKind : std::uint8_t { File = 0, Directory = 1, Symlink = 2 };
void debug_fmt(DebugWriter& w, TreeItemKind kind);

// What a tree entry points at: the alternatives, named through TreeItemTarget.
// `Conflict` keeps up to two adds and one remove inline.
struct TreeItemTargetKinds {
  struct Tree {
    sdk::CommitId id;
    friend bool operator==(const Tree&, const Tree&) = default;
  };
  struct Blob {
    sdk::CommitId id;
    friend bool operator==(const Blob&, const Blob&) = default;
  };
  struct Conflict {
    boost::container::small_vector<sdk::CommitId, 2> adds;
    boost::container::small_vector<sdk::CommitId, 1> removes;
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };
  using Variant = std::variant<Tree, Blob, Conflict>;
};

class TreeItemTarget : public OneOf<TreeItemTarget, TreeItemTargetKinds> {
 public:
  using OneOf::OneOf;

  // "Tree(CommitId(..))", "Blob(..)", "Conflict { adds: [..], removes: [..] }".
  void debug_fmt(DebugWriter& w) const;
};

// One child of a listed directory.
struct TreeItem {
  std::string name;  // one path component, no "/"
  TreeItemTarget target;
  std::uint64_t size = 0;  // content length; 0 for multiplayer directories
  std::uint32_t mode = 0;  // git mode in decimal: 100644, 100755, 120000, 40000
  TreeItemKind kind = TreeItemKind::File;

  void debug_fmt(DebugWriter& w) const;
  friend bool operator==(const TreeItem&, const TreeItem&) = default;
};

// What the core keeps of a ref the service resolved: the update sequence a
// bookmark move names, so that a move is refused when the ref changed since.
struct BookmarkRef {
  std::uint64_t update_seq = 0;

  friend bool operator==(const BookmarkRef&, const BookmarkRef&) = default;
};

// The identifiers of a change that was just created.
struct ChangeIds {
  sdk::ChangeId change_id;
  sdk::CommitId commit_id;
  std::uint64_t last_op_id = 0;  // 0 when the service reports none

  void debug_fmt(DebugWriter& w) const;
  friend bool operator==(const ChangeIds&, const ChangeIds&) = default;
};

enum class FileChangeKind : std::uint8_t { Added = 0, Changed = 1, Removed = 2 };
void debug_fmt(DebugWriter& w, FileChangeKind kind);

// One path that a remote edit changed.
struct FileChange {
  std::string path;  // repository-relative
  FileChangeKind kind = FileChangeKind::Added;

  void debug_fmt(DebugWriter& w) const;
  friend bool operator==(const FileChange&, const FileChange&) = default;
};

// An event of a multiplayer session, copied to every receiver: the
// alternatives, named through MpEvent.
struct MpEventKinds {
  // The remote-update generation after an index rebuild.
  struct RemoteChange {
    std::uint64_t generation;
    friend bool operator==(const RemoteChange&, const RemoteChange&) = default;
  };
  // The new number of other peers.
  struct PeersChanged {
    std::uint32_t count;
    friend bool operator==(const PeersChanged&, const PeersChanged&) = default;
  };
  using Variant = std::variant<RemoteChange, PeersChanged>;
};

class MpEvent : public OneOf<MpEvent, MpEventKinds> {
 public:
  using OneOf::OneOf;

  // "RemoteChange { generation: N }" / "PeersChanged { count: N }".
  void debug_fmt(DebugWriter& w) const;
};

// ---------------------------------------------------------------- interface

class Backend {
 public:
  template <class T>
  using Op = Awaitable<Result<T, BackendError>>;
  template <class T>
  using MetaOp = Awaitable<Result<T, sdk::VcsError>>;

  virtual ~Backend();

  // The backend's debug text.
  virtual void debug_fmt(DebugWriter& w) const = 0;

  // The root tree id of `commit`.
  virtual Op<sdk::CommitId> get_commit(sdk::CommitId commit) = 0;
  // The children of a tree, in the backend's order; an empty tree is an empty list.
  virtual Op<std::vector<TreeItem>> list_tree(sdk::CommitId tree) = 0;
  // Up to `length` bytes of a blob from `offset`; length 0 reads to the end.
  virtual Op<Bytes> get_blob(sdk::CommitId blob, std::uint64_t offset, std::uint64_t length) = 0;
  // The whole blob, failing (DATA_LOSS) as soon as it has more than
  // `max_bytes`; a backend that streams stops reading there. By default
  // `get_blob(blob, 0, 0)` checked afterwards.
  virtual Op<Bytes> get_whole_blob(sdk::CommitId blob, std::uint64_t max_bytes);
  // The change a revision names and that change's current commit (all-zero
  // change for the empty root).
  virtual Op<std::pair<sdk::ChangeId, sdk::CommitId>> resolve_rev(sdk::Rev rev) = 0;
  // Full names of the refs whose names begin with `prefix`.
  virtual Op<std::vector<std::string>> list_refs(std::string prefix) = 0;
  // Bookmark names, without "refs/heads/".
  virtual Op<std::vector<std::string>> list_bookmarks() = 0;
  // At most `limit` pairs (change id as 32 reverse-hex letters, commit id as
  // 40 hex digits), listed from `from`, in the service's order.
  virtual Op<std::vector<std::pair<std::string, std::string>>> list_changes(sdk::CommitId from,
                                                                            std::uint64_t limit) = 0;
  virtual Op<sdk::ChangeDetails> get_change(sdk::ChangeId change) = 0;
  virtual Op<BookmarkRef> resolve_ref(std::string name) = 0;
  // A new change whose parent is `parent`.
  virtual Op<ChangeIds> create_from_commit(sdk::CommitId parent) = 0;
  // A new change on top of `rev`.
  virtual Op<ChangeIds> create_from_rev(sdk::Rev rev, std::optional<std::string> message) = 0;

  // Edits of the change's working state; `snapshot` turns it into a commit.
  // `mode` values are git modes written in decimal.
  virtual Op<void> create_file(sdk::ChangeId change, std::string path, Bytes content,
                               std::optional<std::uint32_t> mode) = 0;
  virtual Op<void> modify_file(sdk::ChangeId change, std::string path, Bytes content) = 0;
  virtual Op<void> delete_path(sdk::ChangeId change, std::string path) = 0;
  virtual Op<void> move_path(sdk::ChangeId change, std::string from, std::string to) = 0;
  virtual Op<void> set_symlink(sdk::ChangeId change, std::string path, std::string target) = 0;
  virtual Op<void> set_mode(sdk::ChangeId change, std::string path, std::uint32_t mode) = 0;
  // The commit that now carries the change's files.
  virtual Op<sdk::CommitId> snapshot(sdk::ChangeId change, std::optional<std::string> message) = 0;
  // The change's new commit and the service's `unchanged` flag.
  virtual Op<std::pair<sdk::CommitId, bool>> update_change_metadata(sdk::ChangeId change,
                                                                    std::optional<std::string> message) = 0;
  virtual Op<void> create_bookmark(std::string name, sdk::CommitId target) = 0;
  // Refused by the service when the bookmark's update sequence is not `expected_seq`.
  virtual Op<void> move_bookmark(std::string name, sdk::CommitId target, std::uint64_t expected_seq) = 0;

  // Metadata operations fail with the VCS client's error, without context.
  // The names the service removed.
  virtual MetaOp<std::vector<std::string>> set_xattrs(std::string path, std::vector<sdk::XattrChange> changes) = 0;
  virtual MetaOp<std::map<std::string, std::string>> get_xattrs(std::string path) = 0;
  // The service's `cleared` flag.
  virtual MetaOp<bool> clear_xattrs(std::string path) = 0;

  // ---- synchronous hooks: never wait, never fail

  // Stores the change's last operation id for the next edits (last store wins).
  virtual void set_last_op_id(std::uint64_t op_id) = 0;
  // The last operation id the next edits will expect; none on a backend
  // whose edits carry none. Default: none.
  virtual std::optional<std::uint64_t> expected_op_id() const { return std::nullopt; }
  // How long one of its calls may go unanswered before it fails as silent.
  // Default: the client's default limit of a unary call.
  virtual std::chrono::nanoseconds call_limit() const;
  // True when a listing may be cached under its tree id.
  virtual bool caches_trees() const = 0;
  // True when a fetched blob may be kept in the blob cache. False for a
  // backend that holds every content in memory itself: the cache would only
  // fill with copies of its passing versions. Default: true.
  virtual bool caches_blobs() const { return true; }
  // True when edits carry the change's expected last operation (refused
  // when another writer moved the change on), so that a take-back can check
  // a path and change it in one step. Default: false (a session's document
  // orders its own edits).
  virtual bool orders_ops() const;
  // True when a blob's id is its git blob id (SHA-1 of "blob <size>\0" and
  // the content), so that fetched bytes can be checked against it.
  virtual bool blobs_have_git_ids() const { return false; }
  // A new receiver of the remote-update generation; none without remote updates.
  virtual std::optional<platform::rt::WatchReceiver<std::uint64_t>> remote_updates() const = 0;
  // The number of other peers. Default: 0.
  virtual std::uint32_t peer_count() const;
  // A new receiver of the session's events; none without a session.
  virtual std::optional<platform::rt::BroadcastReceiver<MpEvent>> subscribe() const = 0;
  // Everything gathered since the previous call, each change once. Default: empty.
  virtual std::vector<FileChange> take_changes();
  // The failure a write that began waiting for its turn at `began` ends
  // with at once: the service was found not answering after that moment (by
  // the write ahead of it) and has not answered since. A write that began
  // later goes on; the client asks a silent service with a short read before
  // it sends the write's ops. Default: none.
  virtual std::optional<BackendError> silent_since(std::chrono::steady_clock::time_point began) const;
  // When the bound of the calling task's call ends: a write still waiting
  // for its turn then ends, having sent nothing. None: the call is not
  // bounded. Default: none.
  virtual std::optional<std::chrono::steady_clock::time_point> call_end() const;
  // Ends the backend's multiplayer session, if it has one, once the
  // repository no longer uses the backend: its connection goes and edits
  // still waiting on it fail. Idempotent; safe from any thread. Default:
  // nothing.
  virtual void close_session();

  // ---- live content, which takes precedence over the stored blob

  // The range [min(offset, n), min(offset + length, n)) of the path's live
  // content (length 0: to the end); none when the backend holds nothing for
  // the path. Default: none.
  virtual Op<std::optional<Bytes>> read_range(std::string path, std::uint64_t offset, std::uint64_t length);
  // The path's live content length; none when the backend holds nothing. Default: none.
  virtual Op<std::optional<std::uint64_t>> file_size(std::string path);
};

}  // namespace vorn::core
