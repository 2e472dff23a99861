#include "vorn_core/vorn_data/cache/blob_bytes.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/tests/eventually.hpp"
#include "platform/base/tests/scratch_dir.hpp"
#include "platform/rt/runtime.hpp"
#include "vorn_core/vorn_data/cache/caches.hpp"
#include "platform/base/shared_bytes.hpp"

namespace vorn::core {
namespace {

constexpr std::size_t kMiB = 1 << 20;
using platform::testing::eventually;

BlobBytes pattern(std::size_t n, std::uint8_t seed) {
  BlobBytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

std::uintptr_t page_size() { return static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)); }

// Whether every page of [p, p + n) is mapped.
bool mapped(const void* p, std::size_t n) {
  const auto start = reinterpret_cast<std::uintptr_t>(p) / page_size() * page_size();
  std::vector<unsigned char> pages((n + page_size() - 1) / page_size() + 1);
  return ::mincore(reinterpret_cast<void*>(start), reinterpret_cast<std::uintptr_t>(p) + n - start, pages.data()) == 0;
}

// Whether the block at `p` can be a mapping of its own: it starts on a page
// and all of it is mapped. Neighbouring mappings may merge into one region,
// so the region's bounds tell nothing; and what the heap does with smaller
// blocks is the allocator's business (ThreadSanitizer's puts 4 KiB blocks on
// pages of their own), so only large blocks are checked with this.
bool own_mapping_at(const void* p, std::size_t n) {
  return reinterpret_cast<std::uintptr_t>(p) % page_size() == 0 && mapped(p, n);
}

// Every block reads back and moves without a copy; a large one lives in a
// mapping of its own that goes back to the system with its last holder.
TEST(BlobBytes, BytesReadBackAndLargeBlocksGetAMappingOfTheirOwnThatGoesWithThem) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, kOwnMappingBytes - 1, kOwnMappingBytes, kMiB + 3}) {
    SCOPED_TRACE(size);
    const bool own = size >= kOwnMappingBytes;
    const BlobBytes made = pattern(size, 7);
    const std::uint8_t* at = nullptr;
    {
      BlobBytes moved;
      {
        BlobBytes copy(made.begin(), made.end());
        EXPECT_EQ(copy, made);
        at = copy.data();
        if (own) {
          EXPECT_TRUE(own_mapping_at(at, size));
        }
        moved = std::move(copy);
      }
      // Moving handed the block over: the moved-from vector freed nothing.
      EXPECT_EQ(moved.data(), at);
      EXPECT_EQ(moved, made);
      if (own) {
        EXPECT_TRUE(own_mapping_at(at, size));
      }
    }
    if (own) {
      EXPECT_FALSE(mapped(at, 1));
    }
  }
}

class BlobCacheStorageTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto r = runtime_.block_on(std::move(task));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  static ObjectKey key(std::uint8_t b) { return ObjectKey(20, b); }

  platform::rt::Runtime runtime_{"blob-bytes-test", 2};
  platform::testing::ScratchDir scratch_{"vorn-blob-bytes-test"};
};

TEST_F(BlobCacheStorageTest, AnEvictedBlobsMappingGoesWithItsLastRange) {
  auto built = run(build_blob_cache(nullptr, std::nullopt, 0, 4 * kMiB));
  ASSERT_TRUE(built.has_value());
  BlobCache& blobs = **built;
  blobs.insert(key(1), std::make_shared<const BlobBytes>(pattern(kMiB, 1)));
  blobs.insert(key(2), std::make_shared<const BlobBytes>(pattern(1000, 2)));  // a heap block

  auto cached = run(blobs.get(key(1)));
  ASSERT_TRUE(cached.has_value() && *cached);
  const void* at = (*cached)->data();
  ASSERT_TRUE(own_mapping_at(at, kMiB));
  SharedBytes whole = SharedBytes::view(std::move(*cached), 0, kMiB);
  auto small = run(blobs.get(key(2)));
  ASSERT_TRUE(small.has_value() && *small);
  SharedBytes little = SharedBytes::view(std::move(*small), 10, 20);

  // Evicted: the ranges still read the bytes, and the mapping stays for them.
  ASSERT_TRUE(blobs.resize(0).has_value());
  EXPECT_EQ(blobs.memory_usage(), 0u);
  EXPECT_TRUE(own_mapping_at(at, kMiB));
  const BlobBytes want = pattern(kMiB, 1);
  EXPECT_TRUE(std::equal(whole.span().begin(), whole.span().end(), want.begin()));
  const BlobBytes want_small = pattern(1000, 2);
  EXPECT_TRUE(std::equal(little.span().begin(), little.span().end(), want_small.begin() + 10));

  SharedBytes copy = whole;
  whole = SharedBytes();
  EXPECT_TRUE(own_mapping_at(at, kMiB));  // one holder left
  copy = SharedBytes();
  EXPECT_FALSE(mapped(at, 1));
  little = SharedBytes();
}

TEST_F(BlobCacheStorageTest, BlobsComeBackWholeFromTheDiskTier) {
  auto built = run(build_blob_cache(nullptr, scratch_.path() / "blobs", 64 * kMiB, 2 * kMiB));
  ASSERT_TRUE(built.has_value());
  BlobCache& blobs = **built;
  for (std::uint8_t i = 1; i <= 3; ++i) blobs.insert(key(i), std::make_shared<const BlobBytes>(pattern(kMiB, i)));
  blobs.insert(key(4), std::make_shared<const BlobBytes>(pattern(100, 4)));
  blobs.insert(key(5), std::make_shared<const BlobBytes>());
  ASSERT_TRUE(blobs.resize(0).has_value());  // everything goes to the disk tier
  ASSERT_TRUE(blobs.resize(4 * kMiB).has_value());
  struct Case {
    std::uint8_t key;
    std::size_t size;
  };
  for (const Case c : {Case{1, kMiB}, Case{3, kMiB}, Case{4, 100}, Case{5, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.key));
    auto got = run(blobs.get(key(c.key)));
    ASSERT_TRUE(got.has_value() && *got);
    EXPECT_EQ(**got, pattern(c.size, c.key));
    if (c.size >= kOwnMappingBytes) {
      EXPECT_TRUE(own_mapping_at((*got)->data(), c.size));
    }
  }
}

TEST(HeapTrim, ABurstOfLargeBuffersIsFollowedByATrim) {
  const std::uint64_t before = heap_trims_done();
  for (int i = 0; i < 100; ++i) heap_trim_after_large_buffers();
  EXPECT_TRUE(eventually([&] { return heap_trims_done() > before; }));
  // A later call arms the trimmer again.
  const std::uint64_t after_first = heap_trims_done();
  heap_trim_after_large_buffers();
  EXPECT_TRUE(eventually([&] { return heap_trims_done() > after_first; }));
}

}  // namespace
}  // namespace vorn::core
