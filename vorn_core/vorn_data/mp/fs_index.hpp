// The file index of a multiplayer session: `FsIndex`, an immutable snapshot
// of the shared document's root map "fs" (one key per file path, each value
// a nested map with "content", "mode" and, on symlinks, "symlink_target"),
// with the ids this system computes itself: a blob id per content (SHA-1 of
// the bytes alone) and a directory id per directory path (SHA-1 of "dir:"
// and the path; the root's path is empty). Also `IndexLock`, the shared
// asynchronous lock that holds a session's current index and installs newer
// ones, and the hash helpers.
//
// Keys come from any peer: a key that could not be a safe path (see
// `is_safe_path_key`) never becomes a file or a directory.
//
// Pure functions and immutable values, safe from any thread. `IndexLock`'s
// coroutines complete on the awaiting coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/keyed_hash.hpp"
#include "platform/base/shared_bytes.hpp"
#include "platform/concurrent/guarded.hpp"
#include "platform/crdt/doc.hpp"
#include "platform/rt/async_mutex.hpp"
#include "platform/rt/async_rwlock.hpp"
#include "sdk/ids.hpp"

namespace vorn::core {

// Log target of the multiplayer backend and its index.
inline constexpr std::string_view kMpTarget = "vorn_core::vorn_data::mp_backend";

// Git modes as the document stores them (decimal numbers).
inline constexpr std::uint32_t kModeRegular = 100644;
inline constexpr std::uint32_t kModeSymlink = 120000;
inline constexpr std::uint32_t kModeDirectory = 40000;

// The SHA-1 digest of `bytes`, as a 20-byte id.
[[nodiscard]] sdk::CommitId sha1_digest(std::span<const std::uint8_t> bytes);
// The id of a directory: sha1_digest of "dir:" followed by `path` ("" is the root).
[[nodiscard]] sdk::CommitId dir_oid(std::string_view path);

// The document's root map "fs", created when the document has none yet (in
// a transaction of its own, which commits nothing when the map exists).
// REQUIRES: the calling thread holds no transaction of `doc`.
[[nodiscard]] platform::crdt::MapRef fs_map(platform::crdt::Doc& doc);

// False for a key that must not become a path: empty, starting or ending
// with "/", containing "//", a "." or ".." component, a ".git" component in
// any letter case, or a NUL byte.
[[nodiscard]] bool is_safe_path_key(std::string_view key);

// How a stored "mode" value reads: a 64-bit integer gives its low 32 bits;
// a number is truncated toward zero and saturated (negative and NaN give 0,
// 4294967296 and above give 4294967295); anything else, or none, 100644.
[[nodiscard]] std::uint32_t read_mode(const std::optional<platform::crdt::Value>& value);
// The value a mode is written as: the number form a JavaScript peer writes
// for it (a var-int for modes up to 2^31-1), which peers read back as a
// plain number.
[[nodiscard]] platform::crdt::Any mode_value(std::uint32_t mode);

// One file of the index.
struct FileEntry {
  // Shared with the document that holds them, never copied out of it.
  SharedBytes content;
  std::optional<std::string> symlink_target;
  std::uint32_t mode = kModeRegular;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// The file a nested map of "fs" describes: "content" when it is a byte
// buffer (either wire form; shared, not copied), else empty; "mode" as
// `read_mode` reads it; "symlink_target" when it is a string, else none.
[[nodiscard]] FileEntry file_entry_of(const platform::crdt::Txn& t, const platform::crdt::MapRef& file);

// The unsafe keys a session has already warned about, so that a key a peer
// keeps in the document is reported once and not at every rebuild.
// Thread-safe.
class UnsafeKeyLog {
 public:
  // True the first time `key` is seen.
  bool first_sighting(std::string_view key);

 private:
  platform::concurrent::Guarded<std::unordered_set<std::string, KeyedHash, std::equal_to<>>> seen_;
};

class HashCache;

// The directories of an index: one node per directory path, each holding
// its last component only, so a key of N components costs O(N) memory and
// time (never a copy of every prefix). Counts the files below each node and
// drops a directory with its last file. Move-only.
class DirTree {
 public:
  struct Node {
    std::string name;  // last component; "" for the root
    Node* parent = nullptr;
    sdk::CommitId id;
    std::size_t files = 0;  // files below, at any depth
    std::unordered_map<std::string_view, Node*> children;  // keys view the child's name
  };

  DirTree();
  DirTree(DirTree&&) noexcept = default;
  DirTree& operator=(DirTree&&) noexcept = default;

  // Every proper ancestor directory of the file `path` gains (loses) it.
  // REQUIRES: `path` is a safe key; remove only what was added.
  void add_file(std::string_view path);
  void remove_file(std::string_view path);

  const Node* find(std::string_view path) const;
  // The length of the deepest proper ancestor of `path` that is a
  // directory here (0: the root).
  std::size_t deepest_dir(std::string_view path) const;
  const Node* find(const sdk::CommitId& id) const;
  static std::string path_of(const Node* node);
  // Directories with the root, in no defined order.
  std::size_t size() const { return by_id_.size(); }
  std::vector<std::pair<std::string, sdk::CommitId>> all() const;

 private:
  // Owns every node; flat, so no destructor recursion however deep a key is.
  std::unordered_map<sdk::CommitId, std::unique_ptr<Node>> by_id_;
  Node* root_ = nullptr;
};

// One snapshot of the document's root map "fs". Readers see it under the
// index lock's read guard; it is changed only under the write lock, one
// key at a time (`put`, `erase`). Move-only: `blob_paths` views the keys of
// `files`.
struct FsIndex {
  // Ordered by the bytes of the path (a.txt before a/b: '.' < '/').
  std::map<std::string, FileEntry, std::less<>> files;
  std::unordered_map<std::string, sdk::CommitId, KeyedHash, std::equal_to<>> blob_ids;
  // Every path that holds a content; the first is the one `blob_path` names.
  std::unordered_map<sdk::CommitId, std::set<std::string_view>> blob_paths;
  // Every proper ancestor directory of every file, and the root "".
  DirTree dirs;
  // Contents that left the index lately (a file rewritten or removed, by
  // this client or a peer), oldest first, at most kRecentContents of at
  // most kRecentBytes together: a read that found a blob id just before the
  // change still gets its bytes, also when a peer's transaction rewrote
  // many files beside it.
  // (A read takes its bytes within moments of finding the id; a long
  // session must not keep tens of MiB of old contents for it.)
  static constexpr std::size_t kRecentContents = 1024;
  static constexpr std::size_t kRecentBytes = std::size_t{16} << 20;
  std::deque<std::pair<sdk::CommitId, SharedBytes>> recent;
  // Files below a path that is itself a file (two peers' edits crossed):
  // every replica shows the file and keeps these out of sight, in the
  // document as they are, until that file goes.
  std::map<std::string, std::pair<FileEntry, sdk::CommitId>, std::less<>> shadowed;

  FsIndex() = default;
  FsIndex(FsIndex&&) noexcept = default;
  FsIndex& operator=(FsIndex&&) noexcept = default;

  // One path with content `blob`, or none.
  [[nodiscard]] std::optional<std::string_view> blob_path(const sdk::CommitId& blob) const;
  // The content with id `blob`: a file's, else a recent one; none when
  // neither has it.
  [[nodiscard]] const SharedBytes* content_of(const sdk::CommitId& blob) const;
  // Keeps what leaves with `to` replacing this index (files whose content
  // changed or that are gone), and the recent contents, in `to.recent`.
  void hand_recent_to(FsIndex& to) const;
  [[nodiscard]] std::optional<sdk::CommitId> dir_id(std::string_view path) const;
  [[nodiscard]] std::optional<std::string> dir_path(const sdk::CommitId& id) const;

  // Sets the file at `path` (its blob id `blob`), replacing any file there.
  // A file whose proper ancestor is a file of the document is shadowed; a
  // file shadows the files below it. So whatever order keys come in, a
  // file shows exactly when no proper ancestor of it is a file.
  // REQUIRES: `path` is a safe key.
  void put(std::string path, FileEntry entry, const sdk::CommitId& blob);
  // Removes the file at `path`, if any; the files it shadowed show again.
  void erase(std::string_view path);

  // A snapshot of `doc` under one read transaction. Never fails: a document
  // without a "fs" map gives an index with no files (and the root).
  // Unsafe keys are skipped with a WARN event "mp: skipping unsafe path key"
  // (field `key`, its debug text) the first time `warned` sees them, or
  // every time when `warned` is null. Contents are shared with the
  // document, not copied; `hashes` (optional) keeps digests of contents it
  // has seen, so an unchanged file is not hashed again.
  // REQUIRES: the calling thread holds no transaction of `doc`.
  [[nodiscard]] static FsIndex build(platform::crdt::Doc& doc, UnsafeKeyLog* warned = nullptr);
  // The same, inside a transaction the caller holds.
  [[nodiscard]] static FsIndex build(const platform::crdt::Txn& txn, UnsafeKeyLog* warned = nullptr,
                                     HashCache* hashes = nullptr);

  // An index with no files: only the root directory.
  [[nodiscard]] static FsIndex empty();

 private:
  // Removes the shown file at `path`, leaving what it shadowed hidden.
  void erase_visible(std::string_view path);
};

// Digests of the contents the index has seen, by buffer: the document's
// buffers are immutable, so a buffer that is still alive still has the
// digest it had. Thread-safe.
class HashCache {
 public:
  [[nodiscard]] sdk::CommitId digest(const SharedBytes& content);

 private:
  struct Known {
    std::weak_ptr<const void> owner;
    std::size_t size = 0;
    sdk::CommitId id;
  };
  struct State {
    std::unordered_map<const void*, Known> known;
    std::size_t prune_at = 1024;
  };
  platform::concurrent::Guarded<State> state_;
};

// An index with the sequence number of its build: builds are numbered in the
// order of the document states they read.
struct BuiltIndex {
  std::uint64_t seq = 0;
  FsIndex index;
};

// The session's current index behind an asynchronous read-write lock,
// shared (by shared_ptr) by the backend and the remote-change task.
// Builds run outside the lock; `install` takes the write lock only for the
// swap and never puts an older build in place of a newer one, so two
// builders racing to install leave the newest document state current.
// `refresh` follows the document's changed keys and updates only those.
class IndexLock {
 public:
  explicit IndexLock(FsIndex first = FsIndex::empty());
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;

  // Builds an index of `doc` now, numbered inside its read transaction.
  // Warns about each unsafe key once per lock. Does not wait for the lock.
  // Hashes only contents it has not seen.
  // REQUIRES: the calling thread holds no transaction of `doc`.
  [[nodiscard]] BuiltIndex build(platform::crdt::Doc& doc);

  // Shared access to the current index; the reference stays valid while
  // the guard lives.
  class ReadGuard {
   public:
    const FsIndex& operator*() const { return *index_; }
    const FsIndex* operator->() const { return index_; }

   private:
    friend class IndexLock;
    ReadGuard(platform::rt::AsyncReadGuard guard, const FsIndex* index) : guard_(std::move(guard)), index_(index) {}
    platform::rt::AsyncReadGuard guard_;
    const FsIndex* index_;
  };
  [[nodiscard]] boost::asio::awaitable<ReadGuard> read();

  // Makes `built` current unless a build with a higher number is already
  // installed (then drops it); true when it was installed. The replaced
  // index is released after the lock.
  [[nodiscard]] boost::asio::awaitable<bool> install(BuiltIndex built);

  // Brings the current index up to the document's present state. The first
  // refresh of a document builds it whole and starts following its changed
  // keys; every later one reads and hashes only the keys changed since, and
  // holds the write lock only to apply them. Refreshes run one at a time;
  // a refresh older than an installed build changes nothing.
  // REQUIRES: the calling thread holds no transaction of `doc`, and `doc`
  // outlives this lock or its next refresh of another document.
  [[nodiscard]] boost::asio::awaitable<void> refresh(platform::crdt::Doc& doc);

 private:
  // The "fs" keys changed since the last refresh took them.
  struct ChangedKeys {
    bool all = true;
    std::unordered_set<std::string> keys;
  };
  using Changed = platform::concurrent::Guarded<ChangedKeys>;

  platform::rt::AsyncRwLock lock_;
  std::atomic<std::uint64_t> next_seq_{1};
  UnsafeKeyLog warned_;
  HashCache hashes_;
  // Held for a whole refresh; guards the three members after it.
  platform::rt::AsyncMutex refresh_mu_;
  const platform::crdt::Doc* followed_ = nullptr;
  platform::crdt::Subscription follow_;
  std::shared_ptr<Changed> changed_ = std::make_shared<Changed>();
  // Warns once for each file that became hidden (a file of the document
  // above it) since the last report, so a path is named once per time it
  // is hidden, not at every rebuild. REQUIRES: lock_ held for writing.
  void report_hidden();

  // Guarded by lock_.
  FsIndex current_;
  std::uint64_t current_seq_ = 0;
  std::set<std::string, std::less<>> hidden_;  // the hidden files last reported
};

}  // namespace vorn::core
