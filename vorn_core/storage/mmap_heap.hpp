// `MmapHeap`: a heap of growable byte buffers whose storage lies in
// memory-mapped, sparse chunk files ("chunk_{n}.bin") in a directory of its
// own, so written-but-unstored bytes stay out of the process heap and the
// kernel can page them out. Nothing outlives the process: the directory's old
// chunk files are wiped when a heap is built and the directory is removed when
// it is dropped. Building claims the directory only; the first chunk is made
// and mapped by the first allocation (`ensure_mapped`), so an idle heap holds
// no chunk file and no mapping.
//
// Directory rules: the directory is created 0700 and must belong to this user;
// an existing one is reused only if it holds nothing but chunk files (anything
// else is refused and left untouched); an exclusive flock keeps two live heaps
// out of one directory (a heap that finds it held moves to a unique temporary
// directory, see `dir()`).
//
// `HeapBuf`: a byte vector whose block comes from one heap. It holds the heap's
// allocator only weakly (a buffer never keeps a heap alive) but holds the
// mapping of its block, so its bytes stay readable after the heap is dropped.
// Owners should still drop buffers before the heap, so blocks are reused.
//
// Thread-safety: `MmapHeap` is safe to share between threads (lock order:
// chunk list, then allocator). A `HeapBuf` is guarded by its owner's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "vorn_core/errors/io_error.hpp"
#include "vorn_core/storage/region_allocator.hpp"

namespace vorn::core {

class MmapHeap {
 public:
  // Builds a heap over `dir` whose first chunk, made on first use, has
  // `chunk_size` bytes. Errors: the failing call's OS error; NotADirectory when a non-directory
  // other than a symbolic link (which is removed) sits at `dir`; AlreadyExists
  // when `dir` holds files the heap did not create; PermissionDenied when it
  // belongs to another user; Other "heap too small for metadata" when the chunk
  // cannot hold the allocator's header (chunk_0.bin then stays behind).
  [[nodiscard]] static Result<std::unique_ptr<MmapHeap>, IoError> create(std::filesystem::path dir,
                                                                         std::uint64_t chunk_size);

  // Removes heap directories that a process which ended without dropping its
  // heaps left in `parent`: each "{prefix}-{pid}-{n}" (as unique_temp_dir names
  // them) whose process no longer runs and whose heap directory (the entry
  // itself, or `subdir` inside it) no live heap locks. Only our chunk files
  // and the then empty directories go; anything else keeps its directory.
  // Best effort: errors skip the entry. Returns how many entries went.
  static std::size_t reclaim_abandoned(const std::filesystem::path& parent, std::string_view prefix,
                                       std::string_view subdir = {});

  MmapHeap(const MmapHeap&) = delete;
  MmapHeap& operator=(const MmapHeap&) = delete;
  // Releases the allocator (surviving buffers find the heap gone), removes
  // every chunk file, closes it, and removes the directory. Errors are ignored.
  ~MmapHeap();

  // Makes and maps the first chunk unless there is one; once made, a cheap
  // check. Safe to race: one chunk is made. Errors: the failing call's OS
  // error (no file is left then; a later call tries again).
  [[nodiscard]] Result<void, IoError> ensure_mapped();

  // Adds one chunk large enough for a block of `needed` bytes
  // (`growth_chunk_size`). A failed growth adds no chunk and leaves no file.
  // Errors: the failing call's OS error, or Other "failed to claim new chunk".
  [[nodiscard]] Result<void, IoError> grow(std::uint64_t needed);

  // max(next power of two of (needed + needed/4 + 4096), chunk_size); the sums
  // saturate and a power of two beyond 64 bits counts as 0.
  static std::uint64_t growth_chunk_size(std::uint64_t needed, std::uint64_t chunk_size);

  // The directory actually used (a unique temporary one when the asked one
  // was held by another live heap).
  const std::filesystem::path& dir() const { return dir_; }
  std::uint64_t chunk_size() const { return chunk_size_; }
  std::size_t chunk_count() const;
  std::weak_ptr<AllocatorCell> allocator() const { return allocator_; }

 private:
  struct Chunk {
    std::string name;
    int fd = -1;
    std::shared_ptr<const Mapping> mapping;
  };

  MmapHeap(std::filesystem::path dir, int dir_fd, std::uint64_t chunk_size);
  // Creates, sizes and maps chunk `index`; on failure the file is removed
  // again when `remove_on_failure`, else only closed.
  Result<Chunk, IoError> make_chunk(std::size_t index, std::uint64_t size, bool remove_on_failure);
  void discard_chunk(Chunk& chunk);
  // Makes chunk 0 when there is no chunk; `chunks` is the locked list.
  Result<void, IoError> first_chunk(std::vector<Chunk>& chunks, bool remove_on_failure);

  std::filesystem::path dir_;
  int dir_fd_;  // holds the directory's flock
  std::uint64_t chunk_size_;
  std::shared_ptr<AllocatorCell> allocator_;
  platform::concurrent::Guarded<std::vector<Chunk>> chunks_;  // locked before the allocator, never after
  std::atomic<bool> mapped_{false};  // chunks_ is not empty (set once, with chunks_ locked)
};

// A block from the allocator behind `heap`, or none when the heap is gone or
// has no free block of that size; an I/O error when the disk cannot back it.
[[nodiscard]] Result<std::optional<HeapBlock>, IoError> heap_alloc(const std::weak_ptr<AllocatorCell>& heap,
                                                                   std::uint64_t align, std::uint64_t size);
// Gives a block back; does nothing when the heap is gone or `size` is 0.
void heap_free(const std::weak_ptr<AllocatorCell>& heap, std::byte* ptr, std::uint64_t size);

class HeapBuf {
 public:
  // An empty buffer tied to no heap (what a moved-from buffer becomes).
  HeapBuf() = default;
  HeapBuf(HeapBuf&& other) noexcept;
  HeapBuf& operator=(HeapBuf&& other) noexcept;
  HeapBuf(const HeapBuf&) = delete;
  HeapBuf& operator=(const HeapBuf&) = delete;
  ~HeapBuf();

  // A copy of `bytes`: capacity max(n, 8), or no block at all for n = 0.
  // Grows the heap by n once when it is full. Errors: the heap's I/O error,
  // or Other "mmap heap OOM after grow".
  [[nodiscard]] static Result<HeapBuf, IoError> from_slice(MmapHeap& heap, std::span<const std::uint8_t> bytes);

  // Ensures capacity >= needed (new capacity max(2 x cap, needed, 8)), moving
  // the bytes. On error the buffer is unchanged. Errors as `from_slice`.
  [[nodiscard]] Result<void, IoError> reserve(MmapHeap& heap, std::uint64_t needed);
  // Shrinking keeps the block; growing appends zero bytes.
  [[nodiscard]] Result<void, IoError> resize(MmapHeap& heap, std::uint64_t new_len);
  // Copies `bytes` to `offset`, zero-filling any gap after the old length;
  // the length becomes max(old length, offset + n). InvalidInput
  // "write offset overflow" when offset + n passes 64 bits.
  [[nodiscard]] Result<void, IoError> write_at(MmapHeap& heap, std::uint64_t offset,
                                               std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const { return {ptr_, static_cast<std::size_t>(len_)}; }
  std::uint64_t size() const { return len_; }
  std::uint64_t capacity() const { return cap_; }

 private:
  static std::uint8_t placeholder_;

  void reset() noexcept;

  std::uint8_t* ptr_ = &placeholder_;  // non-null placeholder while cap_ == 0
  std::weak_ptr<AllocatorCell> heap_;
  std::shared_ptr<const Mapping> mapping_;
  std::uint64_t cap_ = 0;
  std::uint64_t len_ = 0;
};

}  // namespace vorn::core
