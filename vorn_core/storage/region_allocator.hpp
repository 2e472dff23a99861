// `RegionAllocator`: the general-purpose allocator behind a memory-mapped
// heap. It serves blocks only from memory regions claimed into it (whole
// mapped chunk files), takes them back, coalesces neighbours, and reports
// exhaustion as "no block" instead of ending the process. Before a block is
// handed out its file pages are allocated on disk (posix_fallocate), so a
// full disk is an error here and never a SIGBUS on first touch; what a
// failed allocation reserved on disk is given back at once.
//
// Bookkeeping lives in the process heap; each region gives up a fixed
// 64-byte header, so regions smaller than that plus one granule are refused.
// Not thread-safe: `AllocatorCell` pairs it with the mutex that guards it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/base/result.hpp"
#include "platform/concurrent/guarded.hpp"
#include "vorn_core/errors/io_error.hpp"

namespace vorn::core {

// One shared mapping of a chunk file; unmapped when its last holder goes.
// Buffers hold the mapping of their block, so their bytes stay readable after
// the heap that made them is gone.
class Mapping {
 public:
  Mapping(std::byte* addr, std::uint64_t len) : addr_(addr), len_(len) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  std::byte* addr() const { return addr_; }
  std::uint64_t len() const { return len_; }

 private:
  std::byte* addr_;
  std::uint64_t len_;
};

// A block handed out by the allocator and the mapping it lies in.
struct HeapBlock {
  std::byte* ptr = nullptr;
  std::shared_ptr<const Mapping> mapping;
};

class RegionAllocator {
 public:
  static constexpr std::uint64_t kGranule = 16;
  static constexpr std::uint64_t kRegionHeader = 64;

  // Claims the whole mapping, whose bytes are backed by `fd` from offset 0.
  // False when the region is too small for the allocator's header.
  // `fd` is not owned and must stay open as long as the region is claimed.
  bool claim(std::shared_ptr<const Mapping> mapping, int fd);

  // A block of at least `size` bytes aligned to `align` (a power of two).
  // None when no free block fits; an I/O error (for example StorageFull)
  // when the disk cannot back the block, which then stays free.
  [[nodiscard]] Result<std::optional<HeapBlock>, IoError> allocate(std::uint64_t size, std::uint64_t align);

  // Gives back a block from `allocate`. Unknown addresses are ignored.
  void release(std::byte* ptr);

  // Bytes currently free across all regions (for tests and figures).
  std::uint64_t free_bytes() const;

  // How a block's pages are backed on disk: posix_fallocate's contract
  // (0 or an errno value). Tests replace it to fail part-way.
  using BackPages = int (*)(int fd, off_t offset, off_t len);
  void set_back_pages(BackPages back) { back_pages_ = back; }

 private:
  struct Region {
    std::uint64_t len;
    int fd;
    std::shared_ptr<const Mapping> mapping;
  };
  using Addr = std::uintptr_t;

  const std::pair<const Addr, Region>* region_of(Addr addr) const;
  void insert_free(Addr addr, std::uint64_t size);  // coalesces with neighbours
  void erase_free(Addr addr, std::uint64_t size);

  std::map<Addr, Region> regions_;                      // by base address
  std::map<Addr, std::uint64_t> free_by_addr_;          // free block -> size
  std::set<std::pair<std::uint64_t, Addr>> free_by_size_;  // (size, address), best fit first
  std::unordered_map<Addr, std::uint64_t> allocated_;   // live block -> rounded size
  BackPages back_pages_ = &::posix_fallocate;
};

// The allocator and the mutex that guards it, shared by a heap and reached
// weakly by its buffers.
using AllocatorCell = platform::concurrent::Guarded<RegionAllocator>;

}  // namespace vorn::core
