/*
 * Growable byte buffer whose storage comes from an MmapHeap allocator. An empty buffer points at a
 * shared one-byte placeholder with cap_ zero, and only a nonzero cap_ means there is a block to
 * free. To grow, it allocates a new block, copies len_ bytes into it, and frees the old block.
 * ensure_mapped runs before each allocation, and when the allocator has no room the heap is grown
 * once and the allocation retried.
 */
#include <algorithm>
#include <cstring>

#include "vorn_core/storage/mmap_heap.hpp"

namespace vorn::core {
namespace {

// Smallest block ever allocated: a 3-byte buffer gets 8 bytes, so the next few small writes fit
// without moving the data.
constexpr std::uint64_t kMinCapacity = 8;

IoError oom_after_grow() { return IoError::other("mmap heap OOM after grow"); }

}  // namespace

std::uint8_t HeapBuf::placeholder_ = 0;

// Leaves the source empty (placeholder pointer, cap_ zero), so its destructor frees nothing.
HeapBuf::HeapBuf(HeapBuf&& other) noexcept
    : ptr_(std::exchange(other.ptr_, &placeholder_)),
      heap_(std::move(other.heap_)),
      mapping_(std::move(other.mapping_)),
      cap_(std::exchange(other.cap_, 0)),
      len_(std::exchange(other.len_, 0)) {}

// Frees this buffer's own block first; the self check stops reset from freeing the block that is
// about to be taken.
HeapBuf& HeapBuf::operator=(HeapBuf&& other) noexcept {
  if (this != &other) {
    reset();
    ptr_ = std::exchange(other.ptr_, &placeholder_);
    heap_ = std::move(other.heap_);
    mapping_ = std::move(other.mapping_);
    cap_ = std::exchange(other.cap_, 0);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

HeapBuf::~HeapBuf() { reset(); }

void HeapBuf::reset() noexcept {
  if (cap_ > 0) heap_free(heap_, reinterpret_cast<std::byte*>(ptr_), cap_);
  ptr_ = &placeholder_;
  mapping_.reset();
  cap_ = 0;
  len_ = 0;
}

// Empty input returns a buffer that is bound to the allocator but has no block, so later writes
// can still allocate.
Result<HeapBuf, IoError> HeapBuf::from_slice(MmapHeap& heap, std::span<const std::uint8_t> bytes) {
  HeapBuf buf;
  buf.heap_ = heap.allocator();
  if (bytes.empty()) return buf;
  const std::uint64_t n = bytes.size();
  const std::uint64_t cap = std::max(n, kMinCapacity);
  VORN_TRY_VOID(heap.ensure_mapped());
  VORN_TRY(auto block, heap_alloc(buf.heap_, 1, cap));
  if (!block) {
    VORN_TRY_VOID(heap.grow(n));
    VORN_TRY(block, heap_alloc(buf.heap_, 1, cap));
    if (!block) return Err(oom_after_grow());
  }
  buf.ptr_ = reinterpret_cast<std::uint8_t*>(block->ptr);
  buf.mapping_ = std::move(block->mapping);
  buf.cap_ = cap;
  std::memcpy(buf.ptr_, bytes.data(), bytes.size());
  buf.len_ = n;
  return buf;
}

Result<void, IoError> HeapBuf::reserve(MmapHeap& heap, std::uint64_t needed) {
  if (cap_ >= needed) return {};
  // Doubling saturates at UINT64_MAX instead of wrapping. Example: cap 8 and needed 9 give 16; cap
  // 8 and needed 100 give 100.
  const std::uint64_t doubled = cap_ > UINT64_MAX / 2 ? UINT64_MAX : cap_ * 2;
  const std::uint64_t new_cap = std::max({doubled, needed, kMinCapacity});
  VORN_TRY_VOID(heap.ensure_mapped());
  VORN_TRY(auto block, heap_alloc(heap_, 1, new_cap));
  if (!block) {
    VORN_TRY_VOID(heap.grow(new_cap));
    VORN_TRY(block, heap_alloc(heap_, 1, new_cap));
    if (!block) return Err(oom_after_grow());
  }
  auto* new_ptr = reinterpret_cast<std::uint8_t*>(block->ptr);
  if (len_ > 0) std::memcpy(new_ptr, ptr_, static_cast<std::size_t>(len_));
  if (cap_ > 0) heap_free(heap_, reinterpret_cast<std::byte*>(ptr_), cap_);
  ptr_ = new_ptr;
  mapping_ = std::move(block->mapping);
  cap_ = new_cap;
  return {};
}

Result<void, IoError> HeapBuf::resize(MmapHeap& heap, std::uint64_t new_len) {
  // Shrinking keeps the block and its capacity; growing zero-fills the added bytes.
  if (new_len <= len_) {
    len_ = new_len;
    return {};
  }
  VORN_TRY_VOID(reserve(heap, new_len));
  std::memset(ptr_ + len_, 0, static_cast<std::size_t>(new_len - len_));
  len_ = new_len;
  return {};
}

Result<void, IoError> HeapBuf::write_at(MmapHeap& heap, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const std::uint64_t n = bytes.size();
  // Rejects an end that would wrap. Example: with len 4, offset 10 and 3 bytes, the buffer
  // reserves 13, zeroes bytes 4 to 9, copies the input at 10, and sets len to 13.
  if (offset > UINT64_MAX - n) return Err(IoError::custom(IoErrorKind::InvalidInput, "write offset overflow"));
  const std::uint64_t end = offset + n;
  VORN_TRY_VOID(reserve(heap, std::max(len_, end)));
  if (offset > len_) std::memset(ptr_ + len_, 0, static_cast<std::size_t>(offset - len_));
  if (n > 0) std::memcpy(ptr_ + offset, bytes.data(), bytes.size());
  len_ = std::max(len_, end);
  return {};
}

}  // namespace vorn::core
