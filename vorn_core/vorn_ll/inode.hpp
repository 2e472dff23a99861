// The records of the inode table: `InodeEntry` (one per live inode number;
// its leading part is the `InodeAttr` handed out), what an inode stands for
// (`InodeBacking`, `StoredObject`) and its kind
// (`InodeType`, shared with the ephemeral heap); how a file's content is held
// (`FileStorage`). Also the permission bits of a repository tree entry and
// the directory-ness of a backing.
//
// Plain values: the table owns its entries; readers copy them out under the
// entry's bucket lock (inode_table.cpp). A backing copy shares the ephemeral
// node handles it holds. Safe to move between threads.
#pragma once

#include <boost/container/small_vector.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/base/one_of.hpp"
#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"
#include "sdk/ids.hpp"
#include "vorn_core/errors/ll_error.hpp"
#include "vorn_core/storage/ephemeral_heap.hpp"
#include "vorn_core/storage/inode_type.hpp"
#include "vorn_core/vorn_data/backend.hpp"

namespace vorn::core {

using SystemTime = std::chrono::system_clock::time_point;

// The number of the root inode; organisations follow in configuration order.
inline constexpr std::uint64_t kRootIno = 1;
// Permission bits of the root, the organisations and repository roots.
inline constexpr std::uint16_t kDirPerm = 0755;

// A repository object an inode stands for: what a tree entry points at
// (the same alternatives as `TreeItemTarget`). Object IDs are `CommitId`s.
class StoredObject : public OneOf<StoredObject, TreeItemTargetKinds> {
 public:
  using OneOf::OneOf;

  // The object a tree entry points at.
  static StoredObject from_target(const TreeItemTarget& target);

  // `Tree(CommitId(..))`, `Blob(..)`, `Conflict { adds: [..], removes: [..] }`.
  void debug_fmt(DebugWriter& w) const;
};

struct InodeBackingKinds {
  // A path the ignore rules match that also exists in the repository tree.
  // While `local` is null the content is the repository object's; once set,
  // the local node's.
  struct Ignored {
    StoredObject object;
    EphemeralNodeRef local;
  };
  // A repository object: a root tree, a directory's tree, a file's blob or a
  // conflicted file.
  struct Stored {
    StoredObject object;
  };
  // Nothing behind the inode itself: the root, organisations, symlinks made
  // through the backend (target in `local_contents`), local directories that
  // are not ignored.
  struct Bare {};
  // A local-only node of an ignored path, held in the ephemeral heap.
  struct Ephemeral {
    EphemeralNodeRef node;
  };
  using Variant = std::variant<Ignored, Stored, Bare, Ephemeral>;
};

// What an inode stands for.
class InodeBacking : public OneOf<InodeBacking, InodeBackingKinds> {
 public:
  using OneOf::OneOf;

  // A copy: object IDs and conflict lists by value, node handles shared.
  InodeBacking clone() const { return *this; }

  // The repository tree whose entries are this inode's children: the tree of
  // an `Ignored` or `Stored` backing; none for `Bare` and `Ephemeral` (no
  // repository children). Errors (internal faults at `loc`): a blob
  // "resolving a child against a non-directory inode", a conflict
  // "conflicted OID used as directory backing".
  [[nodiscard]] Result<std::optional<sdk::CommitId>, LlError> directory_tree(
      std::source_location loc = std::source_location::current()) const;

  // `Ignored { object: .., local: Some(..) }`, `Stored(..)`, `Bare`, `Ephemeral(..)`.
  void debug_fmt(DebugWriter& w) const;
};

struct InodeEntry;

// How a file's content is held, by its inode's backing: the one
// classification that reading, writing, truncating and changing a file act
// on. A new kind of backing is classified here; `-Wswitch` then names every
// `switch` over `Kind` that must decide what to do with it.
struct FileStorage {
  enum class Kind {
    kRepoTree,         // a repository directory (`Stored` tree): no file content
    kIgnoredTree,      // an ignored directory with no local node
    kBlob,             // a repository file: its write buffer over the stored `blob`
    kConflict,         // a conflicted repository file: `conflict`'s terms, rendered
    kIgnoredBlob,      // an ignored file not yet written here: `blob`, copied on its first change
    kIgnoredConflict,  // an ignored path whose tree entry is a conflict: never made (a fault)
    kIgnoredCopy,      // an ignored file's local copy `node` (outside the heap's tree)
    kLocal,            // a local-only node `node` (`Ephemeral`)
    kBare,             // nothing behind the inode: a file's content, if any, is in memory
  };
  Kind kind = Kind::kBare;
  sdk::CommitId blob;               // kBlob, kIgnoredBlob
  StoredObject::Conflict conflict;  // kConflict
  EphemeralNodeRef node;            // kIgnoredCopy, kLocal

  // The kind alone, copying nothing.
  static Kind kind_of(const InodeBacking& backing);
  static FileStorage of(const InodeBacking& backing);

  // Shows the repository's content (a `Stored` or `Bare` backing), so its
  // changes are the repository's: a read-only mount refuses them.
  bool repository_backed() const { return repository_backed(kind); }
  static bool repository_backed(Kind kind);
  // Its content lies in a local node.
  bool local_node() const { return kind == Kind::kIgnoredCopy || kind == Kind::kLocal; }
};

// The attributes of one inode: the leading part of its entry, handed out
// by value.
struct InodeAttr {
  std::optional<std::uint64_t> parent;  // none for the root
  SystemTime crtime;
  SystemTime mtime;
  std::uint64_t addr = 0;
  std::uint64_t size = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint16_t perm = 0;  // no file-type bits
  InodeType itype = InodeType::File;

  static InodeAttr of(const InodeEntry& entry);

  void debug_fmt(DebugWriter& w) const;
  // The attribute fields of a debug text, shared with the entry's.
  DebugWriter::Struct& debug_fields(DebugWriter::Struct& s) const;
  friend bool operator==(const InodeAttr&, const InodeAttr&) = default;
};

// One live inode (the value of `itable`; its key is `addr`).
struct InodeEntry : InodeAttr {
  std::string name;  // in the parent directory; empty for the root
  InodeBacking backing = InodeBacking::Bare{};
  std::uint64_t refcount = 0;  // live counted pins; changed only under the bucket lock
  // No longer reachable under its name (forgotten or reset while pinned):
  // writes through it fail with `LlError::Stale`.
  bool detached = false;
  // Belongs to a repository in a multiplayer session.
  bool multiplayer = false;

  void debug_fmt(DebugWriter& w) const;
};

// The fault of an inode whose entry an operation's caller keeps alive but
// the table lacks: "itable lookup failed on active inode" at `loc`.
[[nodiscard]] LlError missing_entry_fault(std::source_location loc = std::source_location::current());

// The guard before a change `op` ("write", "truncate") of a file's content,
// before anything moves: Data(ReadOnly) for the repository's content on a
// read-only mount (`read_only`), then the internal faults "{op} called on a
// directory inode" and "conflicted file cannot be gitignored" at `loc`.
[[nodiscard]] Result<void, LlError> check_content_change(const FileStorage& storage, bool read_only,
                                                         std::string_view op,
                                                         std::source_location loc = std::source_location::current());

// Whether a cached entry still says what a fresh lookup of its name says
// (times aside): not detached, of the same kind and backing, and for a file
// or link of the same size and permission bits.
bool still_current(const InodeEntry& cached, const InodeEntry& fresh);

// Permission bits of a repository tree entry from its git mode (decimal):
// 40000, 100755 and 160000 give 0o755; 120000 gives 0o777; any other 0o644.
std::uint16_t perm_from_mode(std::uint32_t mode);

// The git mode (decimal) a regular file is stored with.
constexpr std::uint32_t git_file_mode(bool executable) { return executable ? 100755 : 100644; }

}  // namespace vorn::core
