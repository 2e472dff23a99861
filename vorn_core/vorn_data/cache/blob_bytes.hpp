// `BlobBytes`: the byte sequence of a cached blob. One of at least
// `kOwnMappingBytes` lives in an anonymous mapping of its own, which goes back
// to the system the moment its last holder lets go. Cached blobs are made on
// runtime threads and freed on whichever thread evicts or last holds them; on
// the heap their blocks stayed in the threads' arenas after eviction, so the
// process kept far more than the cache's share. Smaller ones, and every other
// buffer, stay on the heap.
//
// Example:
//   BlobBytes blob(fetched.begin(), fetched.end());  // 1 MiB: its own mapping
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::core {

inline constexpr std::size_t kOwnMappingBytes = 128 * 1024;

// Blocks of `kOwnMappingBytes` or more: a fresh mapping, populated at once
// (the caller fills it right away); smaller ones from the heap.
// Failure: std::bad_alloc.
void* own_mapping_allocate(std::size_t bytes);
// Gives back what `own_mapping_allocate(bytes)` returned.
void own_mapping_deallocate(void* p, std::size_t bytes) noexcept;

template <class T>
struct OwnMappingAllocator {
  using value_type = T;
  OwnMappingAllocator() = default;
  template <class U>
  OwnMappingAllocator(const OwnMappingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(own_mapping_allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { own_mapping_deallocate(p, n * sizeof(T)); }
  friend bool operator==(const OwnMappingAllocator&, const OwnMappingAllocator&) { return true; }
};

using BlobBytes = std::vector<std::uint8_t, OwnMappingAllocator<std::uint8_t>>;

// Called after large transient buffers (a received blob) went back to the
// heap: the heap keeps them in its per-thread arenas, so the process grows by
// a few MiB per thread that fetched. Trims the heap on the blocking pool once
// no such call has come for 50 ms, and at least once a second while they go
// on. Never blocks and never delays the caller; safe from any thread.
void heap_trim_after_large_buffers();
// How many trims have run in this process (for tests).
std::uint64_t heap_trims_done();

}  // namespace vorn::core
