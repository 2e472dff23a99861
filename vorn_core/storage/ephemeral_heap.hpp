// `EphemeralHeap`: the file system's local-only nodes (ignored files, locally
// made directories, local symbolic links), one tree per (organisation,
// repository) below a root directory node. File contents and link targets are
// `HeapBuf`s in a memory-mapped heap of their own ("heap_chunks" inside the
// ephemeral directory, 2 GiB chunks); nothing is ever stored at the service or
// read back from disk.
//
// Ownership: the inode layer owns the heap; nodes are shared handles held by
// the trees and by inodes, and stay readable after their tree is dropped.
// All operations are synchronous and thread-safe. Lock order: `roots` is
// never held while a node is locked; a parent's lock before a child's; a
// node's lock before the heap's allocator.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/concurrent/guarded.hpp"
#include "platform/concurrent/slot_memo.hpp"
#include "vorn_core/errors/heap_error.hpp"
#include "vorn_core/storage/inode_type.hpp"
#include "vorn_core/errors/io_error.hpp"
#include "platform/base/keyed_hash.hpp"
#include "vorn_core/storage/mmap_heap.hpp"

namespace vorn::core {

class EphemeralNode;
using EphemeralNodeRef = std::shared_ptr<EphemeralNode>;

// A child as a lookup or a listing reports it; owned by the caller.
struct EphemeralEntry {
  std::string name;
  EphemeralNodeRef node;
  std::uint64_t size = 0;  // data length; child count for a directory
  std::uint16_t mode = 0;  // 0o777 for a symbolic link
  InodeType kind = InodeType::File;
};

struct EphemeralStat {
  InodeType kind;
  std::uint16_t mode;
  std::uint64_t size;
};

class EphemeralNode {
 public:
  static constexpr std::uint16_t kSymlinkMode = 0777;

  // Frees a directory's subtree without recursion: a chain thousands deep
  // would otherwise take a stack frame per level.
  ~EphemeralNode();
  EphemeralNode(const EphemeralNode&) = delete;
  EphemeralNode& operator=(const EphemeralNode&) = delete;

  // A new directory with no children.
  [[nodiscard]] static EphemeralNodeRef new_dir(std::uint16_t mode);

  // The child named exactly `name`; none when missing or this is not a directory.
  std::optional<EphemeralEntry> lookup(std::string_view name) const;
  // One entry per child, in no defined order; empty when this is not a directory.
  std::vector<EphemeralEntry> list() const;
  // Adds `child` under `name`, replacing a child of that name.
  // WrongNodeKind when this is not a directory.
  [[nodiscard]] Result<void, HeapError> insert_child(std::string name, EphemeralNodeRef child);
  // The removed child; none when missing or this is not a directory.
  EphemeralNodeRef remove_child(std::string_view name);

  // Copy of bytes [offset, min(offset + size, length)); empty at or past the
  // end; none when this is not a file.
  std::optional<std::vector<std::uint8_t>> read(std::uint64_t offset, std::uint64_t size) const;
  std::optional<std::vector<std::uint8_t>> read_all() const;
  // Copy of the target; none when this is not a symbolic link.
  std::optional<std::vector<std::uint8_t>> read_link() const;

  // Sets the mode of a file or directory; a symbolic link keeps 0o777.
  void set_mode(std::uint16_t mode);
  EphemeralStat stat() const;

 private:
  friend class EphemeralHeap;
  struct File {
    HeapBuf data;
  };
  struct Symlink {
    HeapBuf target;
  };
  struct Dir {
    std::unordered_map<std::string, EphemeralNodeRef, KeyedHash> children;  // names are the user's
  };
  using Kind = std::variant<File, Dir, Symlink>;

  struct State {
    Kind kind;
    std::uint16_t mode;
    // A directory in a heap's tree: the heap's count of children removed or
    // replaced, so that a path it remembers is known to still lead to the
    // node it found. Set once, when the directory enters the tree (nothing
    // can be remembered below a directory outside it).
    std::shared_ptr<platform::concurrent::Generation> gen;
  };

  EphemeralNode(Kind kind, std::uint16_t mode) : state_(State{std::move(kind), mode, nullptr}) {}
  static EphemeralStat stat_of(const State& s);
  static EphemeralEntry entry_of(const std::string& name, const EphemeralNodeRef& child);

  // Gives this directory and every directory below it that has none the
  // generation of the heap whose tree they enter.
  void adopt(const std::shared_ptr<platform::concurrent::Generation>& gen);

  platform::concurrent::Guarded<State, std::shared_mutex> state_;
};

class EphemeralHeap {
 public:
  static constexpr std::uint64_t kChunkSize = 2ull * 1024 * 1024 * 1024;
  static constexpr std::uint16_t kRootMode = 0755;

  // Builds the heap in "heap_chunks" inside `ephemeral_dir` (which must exist).
  // Errors: those of `MmapHeap::create`.
  [[nodiscard]] static Result<std::unique_ptr<EphemeralHeap>, IoError> create(
      const std::filesystem::path& ephemeral_dir, std::uint64_t chunk_size = kChunkSize);
  explicit EphemeralHeap(std::unique_ptr<MmapHeap> heap) : heap_(std::move(heap)) {}

  // The pair's root, made (an empty directory of mode 0o755) when absent.
  // Racing callers for a new pair share one root.
  EphemeralNodeRef repo_root(std::string_view org, std::string_view repo);
  // Drops the pair's tree; nodes held elsewhere stay alive, detached.
  void remove_repo(std::string_view org, std::string_view repo);
  // The node at a repository-relative path ("" is the root). A trailing "/"
  // is ignored; any other empty piece (leading or doubled "/") finds nothing.
  // A path or its parent found recently is not walked again from the root.
  EphemeralNodeRef lookup_path(std::string_view org, std::string_view repo, std::string_view path);

  // A file holding a copy of `bytes`. Heap on storage failure.
  [[nodiscard]] Result<EphemeralNodeRef, HeapError> new_file(std::span<const std::uint8_t> bytes, std::uint16_t mode);
  // A symbolic link holding a copy of `target`. Heap on storage failure.
  [[nodiscard]] Result<EphemeralNodeRef, HeapError> new_symlink(std::span<const std::uint8_t> target);

  // Writes `bytes` at `offset` (zero-filling a gap); the count is capped at
  // 4,294,967,295. WrongNodeKind for a non-file, Heap on storage failure
  // (the data are then unchanged). REQUIRES: offset + n fits in 64 bits.
  [[nodiscard]] Result<std::uint32_t, HeapError> write(const EphemeralNodeRef& node, std::uint64_t offset,
                                                       std::span<const std::uint8_t> bytes);
  // Shortens, or extends with zero bytes. Errors as `write`.
  [[nodiscard]] Result<void, HeapError> truncate(const EphemeralNodeRef& node, std::uint64_t size);

  const MmapHeap& heap() const { return *heap_; }
  // What its remembered paths are checked against: advanced by every child
  // removed or replaced in its trees, and by `remove_repo`.
  const platform::concurrent::Generation& generation() const { return *gen_; }

 private:
  // Declared first so it is destroyed last: nodes' buffers go before the heap.
  std::unique_ptr<MmapHeap> heap_;
  // Keyed by (organisation, repository).
  using Roots = std::unordered_map<std::pair<std::string, std::string>, EphemeralNodeRef, KeyedHash>;
  platform::concurrent::Guarded<Roots, std::shared_mutex> roots_;

  // Recently found paths, so that paths made one level deeper at a time are
  // not walked from the root each time. An entry counts only while no child
  // has been removed or replaced since its walk began; it does not keep the
  // node alive.
  struct FoundPath {
    std::string org, repo, path;
    std::weak_ptr<EphemeralNode> node;
  };
  static constexpr std::size_t kFoundSlots = 8;
  EphemeralNodeRef recall(std::string_view org, std::string_view repo, std::string_view path, std::uint64_t gen);
  void remember(std::string_view org, std::string_view repo, std::string_view path, std::uint64_t gen,
                const EphemeralNodeRef& node);
  // This heap's alone: another heap's removals leave its finds standing.
  const std::shared_ptr<platform::concurrent::Generation> gen_ =
      std::make_shared<platform::concurrent::Generation>();
  platform::concurrent::SlotMemo<FoundPath, kFoundSlots> found_;
};

}  // namespace vorn::core
