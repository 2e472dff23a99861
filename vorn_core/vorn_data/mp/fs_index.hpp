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

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/base/keyed_hash.hpp"
#include "platform/crdt/doc.hpp"
#include "platform/rt/async_rwlock.hpp"
#include "sdk/ids.hpp"

namespace vorn::core {

// Log target of the multiplayer backend and its index.
inline constexpr std::string_view kMpTarget = "vorn_core::vorn_data::mp_backend";

// Git modes as the document stores them (decimal numbers).
inline constexpr std::uint32_t kModeRegular = 100644;
inline constexpr std::uint32_t kModeSymlink = 120000;
inline constexpr std::uint32_t kModeDirectory = 40000;

// An incremental SHA-1 (FIPS 180-4) over OpenSSL's EVP interface.
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  // The digest of everything fed so far. REQUIRES: called once.
  sdk::CommitId finish();

 private:
  struct Ctx;
  Ctx* ctx_;
};

// The SHA-1 digest of `bytes`, as a 20-byte id.
[[nodiscard]] sdk::CommitId sha1_digest(std::span<const std::uint8_t> bytes);
// The id of a directory: sha1_digest of "dir:" followed by `path` ("" is the root).
[[nodiscard]] sdk::CommitId dir_oid(std::string_view path);

// The document's root map "fs", created when the document has none yet (in
// a transaction of its own, which commits nothing when the map exists).
// REQUIRES: the calling thread holds no transaction of `doc`.
[[nodiscard]] platform::crdt::MapRef fs_map(platform::crdt::Doc& doc);

// False for a key that must not become a path: empty, starting or ending
// with "/", containing "//", a "." or ".." component, or a NUL byte.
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
  std::vector<std::uint8_t> content;
  std::optional<std::string> symlink_target;
  std::uint32_t mode = kModeRegular;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// The file a nested map of "fs" describes: "content" when it is a byte
// buffer (either wire form), else empty; "mode" as `read_mode` reads it;
// "symlink_target" when it is a string, else none.
[[nodiscard]] FileEntry file_entry_of(const platform::crdt::Txn& t, const platform::crdt::MapRef& file);

// The unsafe keys a session has already warned about, so that a key a peer
// keeps in the document is reported once and not at every rebuild.
// Thread-safe.
class UnsafeKeyLog {
 public:
  // True the first time `key` is seen.
  bool first_sighting(std::string_view key);

 private:
  std::mutex mu_;
  std::unordered_set<std::string, KeyedHash, std::equal_to<>> seen_;  // guarded by mu_
};

// One immutable snapshot of the document's root map "fs".
struct FsIndex {
  // Ordered by the bytes of the path (a.txt before a/b: '.' < '/').
  std::map<std::string, FileEntry> files;
  std::unordered_map<std::string, sdk::CommitId, KeyedHash, std::equal_to<>> blob_ids;
  // For equal contents, one of the paths that hold it.
  std::unordered_map<sdk::CommitId, std::string> blob_paths;
  // Every proper ancestor directory of every file, and the root "".
  std::unordered_map<std::string, sdk::CommitId, KeyedHash, std::equal_to<>> dir_ids;
  std::unordered_map<sdk::CommitId, std::string> dir_paths;

  // A snapshot of `doc` under one read transaction. Never fails: a document
  // without a "fs" map gives an index with no files (and the root).
  // Unsafe keys are skipped with a WARN event "mp: skipping unsafe path key"
  // (field `key`, its debug text) the first time `warned` sees them, or
  // every time when `warned` is null.
  // REQUIRES: the calling thread holds no transaction of `doc`.
  [[nodiscard]] static FsIndex build(platform::crdt::Doc& doc, UnsafeKeyLog* warned = nullptr);
  // The same, inside a transaction the caller holds.
  [[nodiscard]] static FsIndex build(const platform::crdt::Txn& txn, UnsafeKeyLog* warned = nullptr);

  // An index with no files: only the root directory.
  [[nodiscard]] static FsIndex empty();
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
class IndexLock {
 public:
  explicit IndexLock(FsIndex first = FsIndex::empty());
  IndexLock(const IndexLock&) = delete;
  IndexLock& operator=(const IndexLock&) = delete;

  // Builds an index of `doc` now, numbered inside its read transaction.
  // Warns about each unsafe key once per lock. Does not wait for the lock.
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

 private:
  platform::rt::AsyncRwLock lock_;
  std::atomic<std::uint64_t> next_seq_{1};
  UnsafeKeyLog warned_;
  // Guarded by lock_.
  FsIndex current_;
  std::uint64_t current_seq_ = 0;
};

}  // namespace vorn::core
