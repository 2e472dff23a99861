/*
 * Implements the region allocator's bookkeeping over mapped chunk files. `claim` records a region
 * and adds the space after its header as one free block. `allocate` takes a best-fit block from
 * the size index, backs its pages on disk, then splits it. `release` gives a block back through
 * `insert_free`, which merges it with its address neighbours. Each free block is kept in both
 * free_by_addr_ and free_by_size_, and only insert_free and erase_free change them, together.
 */
#include "vorn_core/storage/region_allocator.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace vorn::core {
namespace {

// Rounds v up to a multiple of `to`; for example, round_up(20, 16) = 32.
std::uint64_t round_up(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

std::uint64_t page_size() {
  // Queried once and cached in a function-local static.
  static const std::uint64_t size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

Mapping::~Mapping() {
  // A zero length unmaps one byte, matching a one-byte mapping made for an empty file.
  if (addr_ != nullptr) ::munmap(addr_, len_ == 0 ? 1 : len_);
}

bool RegionAllocator::claim(std::shared_ptr<const Mapping> mapping, int fd) {
  const std::uint64_t len = mapping->len();
  // 80 bytes minimum: the 64-byte header plus one granule.
  if (len < kRegionHeader + kGranule) return false;
  const Addr base = reinterpret_cast<Addr>(mapping->addr());
  // Example: len 4096 gives usable (4096 - 64) / 16 * 16 = 4032, one free block starting 64 bytes
  // past the base.
  const std::uint64_t usable = (len - kRegionHeader) / kGranule * kGranule;
  regions_.emplace(base, Region{len, fd, std::move(mapping)});
  insert_free(base + kRegionHeader, usable);
  return true;
}

Result<std::optional<HeapBlock>, IoError> RegionAllocator::allocate(std::uint64_t size, std::uint64_t align) {
  // Sizes this close to 2^64 are reported as no block, so the rounding below cannot overflow.
  if (size > UINT64_MAX - kGranule) return std::optional<HeapBlock>{};
  // Size 0 becomes one granule (16 bytes); size 20 becomes 32.
  const std::uint64_t rsize = round_up(size == 0 ? 1 : size, kGranule);
  if (align == 0) align = 1;
  // Starts at the smallest free block of at least rsize and moves to larger ones whenever
  // alignment padding leaves too little room.
  for (auto it = free_by_size_.lower_bound({rsize, 0}); it != free_by_size_.end(); ++it) {
    const auto [fsize, faddr] = *it;
    const Addr aligned = round_up(faddr, align);
    const std::uint64_t pad = aligned - faddr;
    // Example: a 48-byte free block at 0x1010 with align 64 and rsize 32 aligns to 0x1040. That
    // gives pad 48 and leaves 0 bytes, so the block is skipped.
    if (pad > fsize || fsize - pad < rsize) continue;

    const auto* region = region_of(aligned);
    if (region == nullptr) return std::optional<HeapBlock>{};  // cannot happen: free blocks lie in regions
    // Back the pages the block touches, so writes through the mapping never fault.
    const std::uint64_t offset = aligned - region->first;
    // Example with 4096-byte pages: offset 4000 and rsize 192 back [0, 8192), two pages. end is
    // clamped to the region's length.
    const std::uint64_t first_page = offset / page_size() * page_size();
    const std::uint64_t end = std::min<std::uint64_t>(round_up(offset + rsize, page_size()), region->second.len);
    const int fd = region->second.fd;
    int rc;
    do {
      rc = back_pages_(fd, static_cast<off_t>(first_page), static_cast<off_t>(end - first_page));
    } while (rc == EINTR);
    if (rc != 0) {
      // A call that failed part-way keeps what it reserved: give back every
      // whole page of the free block it was carving. Pages shared with live
      // neighbours were backed before this call and keep their blocks.
      const std::uint64_t free_offset = faddr - region->first;
      // Example: a free block at region offset 64 of 8128 bytes, backing [0, 8192), gives lo =
      // max(0, 4096) = 4096 and hi = 8192. Only the second page is punched; page 0 also holds the
      // header and is kept.
      const std::uint64_t lo = std::max(first_page, round_up(free_offset, page_size()));
      const std::uint64_t hi = std::min(end, (free_offset + fsize) / page_size() * page_size());
      if (hi > lo)
        (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(lo),
                          static_cast<off_t>(hi - lo));
      return Err(IoError::from_errno(rc));
    }

    // The block is split: leading padding and the tail past rsize go back as free blocks, and the
    // block is recorded at its rounded size for release.
    erase_free(faddr, fsize);
    if (pad > 0) insert_free(faddr, pad);
    if (fsize - pad > rsize) insert_free(aligned + rsize, fsize - pad - rsize);
    allocated_.emplace(aligned, rsize);
    return std::optional<HeapBlock>{HeapBlock{reinterpret_cast<std::byte*>(aligned), region->second.mapping}};
  }
  return std::optional<HeapBlock>{};
}

void RegionAllocator::release(std::byte* ptr) {
  auto it = allocated_.find(reinterpret_cast<Addr>(ptr));
  // The entry is erased on release, so releasing the same pointer a second time does nothing.
  if (it == allocated_.end()) return;
  const auto [addr, size] = *it;
  allocated_.erase(it);
  insert_free(addr, size);
}

std::uint64_t RegionAllocator::free_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [addr, size] : free_by_addr_) total += size;
  return total;
}

const std::pair<const RegionAllocator::Addr, RegionAllocator::Region>* RegionAllocator::region_of(Addr addr) const {
  // upper_bound finds the first region whose base lies past addr; the region before it is the only
  // candidate and is checked against its length.
  auto it = regions_.upper_bound(addr);
  if (it == regions_.begin()) return nullptr;
  --it;
  if (addr - it->first >= it->second.len) return nullptr;
  return &*it;
}

void RegionAllocator::erase_free(Addr addr, std::uint64_t size) {
  free_by_addr_.erase(addr);
  free_by_size_.erase({size, addr});
}

void RegionAllocator::insert_free(Addr addr, std::uint64_t size) {
  // Each region starts with an unused header, so free blocks of two regions
  // are never adjacent and merging never crosses a region boundary.
  auto next = free_by_addr_.lower_bound(addr);
  // Example: with [100,116) and [132,148) free, inserting [116,132) merges first with the
  // predecessor and then with the successor, leaving one block [100,148).
  if (next != free_by_addr_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == addr) {
      addr = prev->first;
      size += prev->second;
      erase_free(prev->first, prev->second);
    }
  }
  // Looked up again because addr may have moved down to the predecessor's start.
  next = free_by_addr_.lower_bound(addr);
  if (next != free_by_addr_.end() && addr + size == next->first) {
    size += next->second;
    erase_free(next->first, next->second);
  }
  free_by_addr_.emplace(addr, size);
  free_by_size_.emplace(size, addr);
}

}  // namespace vorn::core
