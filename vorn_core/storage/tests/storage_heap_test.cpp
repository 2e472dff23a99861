/*
 * Tests the memory-mapped chunk heap and its buffers. They cover how a heap claims, wipes or
 * refuses its directory; that chunk files are made lazily, sparse and private, and removed on
 * drop; and racing first writes. Further tests check growth sizing, capacity rules, zero-filled
 * gaps, reuse of merged free blocks, and full-disk errors. A region allocator test injects a
 * failing page-backing call and checks that its partial reservation is given back. The WAL
 * directory helpers are tested for default-path matching, unique temp names and the `TMPDIR`
 * fallback.
 */
#include "vorn_core/storage/mmap_heap.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug/display.hpp"
#include "vorn_core/storage/region_allocator.hpp"
#include "vorn_core/storage/tests/storage_test_util.hpp"
#include "vorn_core/config/wal_dirs.hpp"

namespace vorn::core {
namespace {

using platform::debug::display_text;
using testing::as_bytes;
using testing::names_in;
using testing::ScratchDir;
using testing::stat_of;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Creates or truncates `p` and writes `content` into it.
void touch(const std::filesystem::path& p, std::string_view content = "old") { std::ofstream(p) << content; }

class MmapHeapTest : public ::testing::Test {
 protected:
  // Returns `nullptr` after a non-fatal failure when creation fails, so callers check with
  // `ASSERT_NE`. Chunks default to 64 MiB.
  std::unique_ptr<MmapHeap> make(std::uint64_t chunk_size = 64 * kMiB) {
    auto heap = MmapHeap::create(dir(), chunk_size);
    EXPECT_TRUE(heap.has_value()) << (heap ? "" : display_text(heap.error()));
    return heap ? std::move(*heap) : nullptr;
  }
  std::filesystem::path dir() const { return scratch_.path() / "heap"; }

  ScratchDir scratch_;
};

// Whether this process maps any file below `dir`.
bool maps_below(const std::filesystem::path& dir) {
  // Linux-only: each mapping line names its file. Matching `dir` plus "/" keeps a sibling such as
  // "heap2" from matching.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(dir.string() + "/") != std::string::npos) return true;
  return false;
}

TEST_F(MmapHeapTest, BuildWipesOldChunksAndTheFirstWriteMakesOneSparsePrivateChunk) {
  std::filesystem::create_directories(dir());
  // Leftovers named like chunk files are treated as the heap's own and wiped. A foreign file makes
  // `create` refuse the directory, as a later test shows.
  touch(dir() / "chunk_0.bin");
  touch(dir() / "chunk_7.bin");

  auto heap = make();
  ASSERT_NE(heap, nullptr);
  // Built, claimed and wiped, but nothing made or mapped until a write.
  EXPECT_EQ(names_in(dir()), std::set<std::string>{});
  EXPECT_EQ(heap->chunk_count(), 0u);
  EXPECT_FALSE(maps_below(dir()));
  EXPECT_EQ(stat_of(dir()).st_mode & 07777, 0700u);
  EXPECT_EQ(heap->dir(), dir());
  // An empty buffer needs no block, so it creates no chunk.
  auto empty = HeapBuf::from_slice(*heap, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(heap->chunk_count(), 0u);  // an empty buffer needs no block

  auto buf = HeapBuf::from_slice(*heap, as_bytes("first"));
  ASSERT_TRUE(buf.has_value());
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"chunk_0.bin"});
  EXPECT_TRUE(maps_below(dir()));
  const struct stat chunk = stat_of(dir() / "chunk_0.bin");
  EXPECT_EQ(static_cast<std::uint64_t>(chunk.st_size), 64 * kMiB);
  // `st_blocks` counts 512-byte units. Fewer than 1 MiB allocated for a 64 MiB file shows it is
  // sparse.
  EXPECT_LT(static_cast<std::uint64_t>(chunk.st_blocks) * 512, 1 * kMiB) << "chunk file is not sparse";
  EXPECT_EQ(chunk.st_mode & 07777, 0600u);

  *buf = HeapBuf();
  heap.reset();
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_FALSE(maps_below(dir()));
}

TEST_F(MmapHeapTest, AnUnusedHeapStillHoldsItsDirectoryAndGoesWithIt) {
  auto first = make();
  ASSERT_NE(first, nullptr);
  // The directory is held from the build on, so a second heap moves away.
  auto second = make();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->dir(), dir());
  const auto second_dir = second->dir();
  second.reset();
  // Each heap removes only its own directory: the second's is gone, the first's is still there
  // until `first` is dropped.
  EXPECT_FALSE(std::filesystem::exists(second_dir));
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(MmapHeapTest, RacingFirstWritesMakeOneChunk) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Each round uses a fresh heap with 1 MiB chunks, so all eight writes race for the very first
    // chunk.
    auto heap = make(1 * kMiB);
    ASSERT_NE(heap, nullptr);
    constexpr int kThreads = 8;
    std::vector<std::optional<HeapBuf>> bufs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        auto b = HeapBuf::from_slice(*heap, as_bytes("writer " + std::to_string(i)));
        // A failed write leaves its slot empty, which the check below turns into a failure.
        if (b) bufs[static_cast<std::size_t>(i)].emplace(std::move(*b));
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(bufs[static_cast<std::size_t>(i)].has_value());
      const auto got = bufs[static_cast<std::size_t>(i)]->bytes();
      EXPECT_EQ(std::string(got.begin(), got.end()), "writer " + std::to_string(i));
    }
    // However the first writes interleave, exactly one chunk file is made.
    EXPECT_EQ(heap->chunk_count(), 1u);
    EXPECT_EQ(names_in(dir()), std::set<std::string>{"chunk_0.bin"});
    bufs.clear();
  }
}

TEST_F(MmapHeapTest, AFailedFirstChunkLeavesNoFileAndFailsEachWrite) {
  // A chunk of 2^62 bytes is past every file system's file size limit.
  auto heap = make(1ull << 62);
  ASSERT_NE(heap, nullptr);
  // Both attempts fail the same way and leave no file. The failed first chunk is not counted, so
  // the next write tries again.
  for (int i = 0; i < 2; ++i) {
    auto buf = HeapBuf::from_slice(*heap, as_bytes("x"));
    ASSERT_FALSE(buf.has_value());
    EXPECT_EQ(display_text(buf.error()), "File too large (os error 27)");
    EXPECT_EQ(names_in(dir()), std::set<std::string>{});
    EXPECT_EQ(heap->chunk_count(), 0u);
  }
  heap.reset();
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(MmapHeapTest, ForeignDirectoryIsRefusedAndLeftUntouched) {
  std::filesystem::create_directories(dir());
  // `chunk_0.bin` alone would be wiped. `notes.txt` makes the directory foreign, so creation fails
  // with `AlreadyExists` and both files stay.
  touch(dir() / "chunk_0.bin");
  touch(dir() / "notes.txt", "keep me");

  auto heap = MmapHeap::create(dir(), 64 * kMiB);
  ASSERT_FALSE(heap.has_value());
  EXPECT_EQ(heap.error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(display_text(heap.error()),
            "refusing to use " + dir().string() + " as a heap directory: it holds files the heap did not create");
  EXPECT_EQ(names_in(dir()), (std::set<std::string>{"chunk_0.bin", "notes.txt"}));
}

TEST_F(MmapHeapTest, RegularFileAtDirectoryPathFailsTheBuild) {
  // A regular file at the path fails creation, and the file is left as it was.
  touch(dir(), "a file");
  auto heap = MmapHeap::create(dir(), 64 * kMiB);
  ASSERT_FALSE(heap.has_value());
  EXPECT_EQ(display_text(heap.error()), "Not a directory (os error 20)");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir()));
}

TEST_F(MmapHeapTest, SymlinkAtDirectoryPathIsReplacedWithoutTouchingItsTarget) {
  const auto target = scratch_.path() / "elsewhere";
  std::filesystem::create_directories(target);
  touch(target / "precious.txt");
  // The symlink itself is replaced by a real directory, and nothing below the link's target is
  // deleted.
  std::filesystem::create_directory_symlink(target, dir());

  auto heap = make();
  ASSERT_NE(heap, nullptr);
  EXPECT_FALSE(std::filesystem::is_symlink(dir()));
  EXPECT_EQ(names_in(dir()), std::set<std::string>{});
  EXPECT_EQ(names_in(target), std::set<std::string>{"precious.txt"});
}

TEST_F(MmapHeapTest, ChunkTooSmallForMetadataFails) {
  // Both 0 and 16 bytes are too small for the chunk's metadata, so creation fails.
  for (std::uint64_t size : {0ull, 16ull}) {
    SCOPED_TRACE(size);
    auto heap = MmapHeap::create(dir(), size);
    ASSERT_FALSE(heap.has_value());
    EXPECT_EQ(heap.error(), IoError::other("heap too small for metadata"));
  }
}

TEST_F(MmapHeapTest, SecondLiveHeapOnOneDirectoryMovesElsewhere) {
  auto first = make();
  ASSERT_NE(first, nullptr);
  auto buf = HeapBuf::from_slice(*first, as_bytes("first heap's bytes"));
  ASSERT_TRUE(buf.has_value());

  // While the first heap holds `dir()` with a live chunk, the second one gets a directory named
  // "vornfs-heap-…" instead. The first heap's file and bytes are untouched.
  auto second = MmapHeap::create(dir(), 64 * kMiB);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*second)->dir(), dir());
  EXPECT_EQ((*second)->dir().filename().string().rfind("vornfs-heap-", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir() / "chunk_0.bin"));
  EXPECT_EQ(std::string(buf->bytes().begin(), buf->bytes().end()), "first heap's bytes");

  const auto second_dir = (*second)->dir();
  // `reset()` here is called on the `unique_ptr` inside the expected value, dropping the second
  // heap and removing its directory.
  second->reset();
  EXPECT_FALSE(std::filesystem::exists(second_dir));
}

TEST_F(MmapHeapTest, DropRemovesDirectoryAndSurvivingBufferStaysReadable) {
  auto heap = make();
  ASSERT_NE(heap, nullptr);
  auto buf = HeapBuf::from_slice(*heap, as_bytes("outlives the heap"));
  ASSERT_TRUE(buf.has_value());
  heap.reset();
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_EQ(std::string(buf->bytes().begin(), buf->bytes().end()), "outlives the heap");
  // Assigning an empty buffer frees the old block into a heap that no longer exists.
  buf = HeapBuf();  // frees into a heap that is gone: no effect
}

// The result is never below `chunk_size`. Otherwise it is the next power of two above the need
// plus headroom. For example, 80 MiB gives 128 MiB, and exactly 64 MiB also gives 128 MiB. When
// the padded need exceeds 2^63, no power fits and `chunk_size` is returned.
TEST(MmapHeapGrowth, ChunkSizeOfGrowth) {
  struct Case {
    std::uint64_t needed, chunk_size, want;
  };
  const Case cases[] = {
      {1 * kMiB, 64 * kMiB, 64 * kMiB},
      {80 * kMiB, 64 * kMiB, 128 * kMiB},
      {200 * kMiB, 64 * kMiB, 256 * kMiB},
      {64 * kMiB, 64 * kMiB, 128 * kMiB},  // headroom pushes an exact fit to the next power
      {0, 64 * kMiB, 64 * kMiB},
      {UINT64_MAX, 64 * kMiB, 64 * kMiB},           // saturated sum: no power of two fits
      {(1ull << 63), 64 * kMiB, 64 * kMiB},         // 2^63 + 2^61 + 4096 rounds past 2^63
      {(1ull << 62), 64 * kMiB, 1ull << 63},        // largest representable power
      {(1ull << 61), 64 * kMiB, 1ull << 62},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.needed);
    EXPECT_EQ(MmapHeap::growth_chunk_size(c.needed, c.chunk_size), c.want);
  }
}

TEST_F(MmapHeapTest, ExtendingAHalfChunkBufferByOneByteAddsA128MiBChunk) {
  auto heap = make();
  ASSERT_NE(heap, nullptr);
  auto buf = HeapBuf::from_slice(*heap, {});
  ASSERT_TRUE(buf.has_value());
  // Resizing to 32 MiB takes capacity exactly 32 MiB and fits in the first 64 MiB chunk.
  ASSERT_TRUE(buf->resize(*heap, 32 * kMiB).has_value());
  EXPECT_EQ(buf->capacity(), 32 * kMiB);
  EXPECT_EQ(heap->chunk_count(), 1u);

  const std::uint8_t one = 7;
  // One byte past capacity doubles it to 64 MiB. That block cannot fit in the rest of the first
  // chunk, so a second chunk is made, sized for a 64 MiB need: 128 MiB.
  ASSERT_TRUE(buf->write_at(*heap, 32 * kMiB, {&one, 1}).has_value());
  EXPECT_EQ(buf->capacity(), 64 * kMiB);
  EXPECT_EQ(buf->size(), 32 * kMiB + 1);
  EXPECT_EQ(buf->bytes()[32 * kMiB], 7);
  EXPECT_EQ(heap->chunk_count(), 2u);
  EXPECT_EQ(static_cast<std::uint64_t>(stat_of(dir() / "chunk_1.bin").st_size), 128 * kMiB);
}

TEST_F(MmapHeapTest, FailedGrowthLeavesNoChunkFileAndTheNextGrowthSucceeds) {
  auto heap = make(1 * kMiB);
  ASSERT_NE(heap, nullptr);
  // A chunk of 2^62 bytes is past every file system's file size limit.
  auto grown = heap->grow(1ull << 61);
  ASSERT_FALSE(grown.has_value());
  EXPECT_EQ(display_text(grown.error()), "File too large (os error 27)");
  // Only chunk_0.bin exists after the failed grow. The next grow then names its chunk chunk_1.bin,
  // so the failure used up no index and left no file.
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"chunk_0.bin"});
  EXPECT_EQ(heap->chunk_count(), 1u);

  ASSERT_TRUE(heap->grow(10).has_value());
  EXPECT_EQ(names_in(dir()), (std::set<std::string>{"chunk_0.bin", "chunk_1.bin"}));
}

TEST_F(MmapHeapTest, CapacityRules) {
  auto heap = make();
  ASSERT_NE(heap, nullptr);
  struct Case {
    std::string_view name;
    std::uint64_t start_len;   // bytes put in with from_slice
    std::uint64_t reserve;     // 0: no reserve
    std::uint64_t want_cap;
  };
  // Per these cases: three bytes take the minimum of 8. A reserve above capacity takes the larger
  // of double the capacity and the need (9 on 8 gives 16, 100 on 8 gives 100). A reserve below
  // capacity changes nothing.
  const Case cases[] = {
      {"empty slice allocates nothing", 0, 0, 0},
      {"three bytes allocate eight", 3, 0, 8},
      {"reserve 5 on empty gives 8", 0, 5, 8},
      {"reserve 9 on capacity 8 doubles", 8, 9, 16},
      {"reserve 100 on capacity 8 takes the need", 8, 100, 100},
      {"reserve below capacity keeps it", 20, 10, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(c.start_len, 'x');
    auto buf = HeapBuf::from_slice(*heap, as_bytes(content));
    ASSERT_TRUE(buf.has_value());
    if (c.reserve > 0) {
      ASSERT_TRUE(buf->reserve(*heap, c.reserve).has_value());
    }
    EXPECT_EQ(buf->capacity(), c.want_cap);
    EXPECT_EQ(std::string(buf->bytes().begin(), buf->bytes().end()), content);
  }
}

TEST_F(MmapHeapTest, WriteAtAndResizeZeroFillGaps) {
  auto heap = make();
  ASSERT_NE(heap, nullptr);
  auto buf = HeapBuf::from_slice(*heap, as_bytes("abc"));
  ASSERT_TRUE(buf.has_value());
  // Writing at 6 when the size is 3 zero-fills bytes 3..5 and sets the size to 8.
  ASSERT_TRUE(buf->write_at(*heap, 6, as_bytes("XY")).has_value());
  EXPECT_EQ(std::string(buf->bytes().begin(), buf->bytes().end()), std::string("abc\0\0\0XY", 8));
  // A write that ends inside the data leaves the size at 8.
  ASSERT_TRUE(buf->write_at(*heap, 1, as_bytes("Q")).has_value());
  EXPECT_EQ(buf->size(), 8u);
  ASSERT_TRUE(buf->resize(*heap, 2).has_value());
  ASSERT_TRUE(buf->resize(*heap, 5).has_value());
  // Bytes past a shrink are not kept: growing again yields zeros.
  EXPECT_EQ(std::string(buf->bytes().begin(), buf->bytes().end()), std::string("aQ\0\0\0", 5));

  // `UINT64_MAX` plus one byte overflows, so the write fails with `InvalidInput` and the size
  // stays 5.
  auto overflow = buf->write_at(*heap, UINT64_MAX, as_bytes("z"));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), IoError::custom(IoErrorKind::InvalidInput, "write offset overflow"));
  EXPECT_EQ(buf->size(), 5u);
}

TEST_F(MmapHeapTest, FreedBlocksCoalesceAndAreReusedWithoutGrowing) {
  auto heap = make(1 * kMiB);
  ASSERT_NE(heap, nullptr);
  {
    std::vector<HeapBuf> bufs;
    const std::string piece(100 * 1024, 'p');
    for (int i = 0; i < 9; ++i) {
      auto b = HeapBuf::from_slice(*heap, as_bytes(piece));
      ASSERT_TRUE(b.has_value());
      bufs.push_back(std::move(*b));
    }
    EXPECT_EQ(heap->chunk_count(), 1u);
  }
  // Only the merged free space of all nine blocks holds this one.
  auto big = HeapBuf::from_slice(*heap, {});
  ASSERT_TRUE(big.has_value());
  // 900 KiB fits only if the nine freed neighbours were merged into one block, so no second chunk
  // may appear.
  ASSERT_TRUE(big->reserve(*heap, 900 * 1024).has_value());
  EXPECT_EQ(heap->chunk_count(), 1u);
}

TEST_F(MmapHeapTest, FullDiskIsAnErrorNotASignal) {
  // Mounting a 1 MiB tmpfs needs root, so the test is skipped otherwise or when the mount fails.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const auto mnt = scratch_.path() / "small";
  std::filesystem::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount tmpfs here";
  // The guard unmounts with `MNT_DETACH` when the test ends. The inner scope below drops the heap
  // and buffers before that.
  struct Unmount {
    std::filesystem::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  {
    // The heap is created on the 1 MiB tmpfs. A 2 MiB write then cannot be backed, and it must
    // fail with `StorageFull` instead of faulting on an unbacked mapped page.
    auto heap = MmapHeap::create(mnt / "heap", 8 * kMiB);
    ASSERT_TRUE(heap.has_value()) << display_text(heap.error());
    const std::string big(2 * kMiB, 'b');
    auto buf = HeapBuf::from_slice(**heap, as_bytes(big));
    ASSERT_FALSE(buf.has_value());
    EXPECT_EQ(buf.error().kind(), IoErrorKind::StorageFull);
    EXPECT_EQ(display_text(buf.error()), "No space left on device (os error 28)");

    auto small = HeapBuf::from_slice(**heap, as_bytes("fits"));
    ASSERT_TRUE(small.has_value());
    auto grown = small->resize(**heap, 3 * kMiB);
    ASSERT_FALSE(grown.has_value());
    EXPECT_EQ(grown.error().kind(), IoErrorKind::StorageFull);
    // The failed resize keeps the buffer's old contents.
    EXPECT_EQ(std::string(small->bytes().begin(), small->bytes().end()), "fits");
  }
}

// Reserves the first half of the range on disk, then fails like a full disk
// (what posix_fallocate does when the disk fills during the call).
int half_then_full(int fd, off_t offset, off_t len) {
  // Half of `len` is rounded down to whole 4096-byte pages. For example, 2 MiB reserves the first
  // 1 MiB, then `ENOSPC` is returned.
  const off_t half = len / 2 / 4096 * 4096;
  if (half > 0) (void)::posix_fallocate(fd, offset, half);
  return ENOSPC;
}

// Regression: a backing call that failed part-way left its reserved blocks in
// the chunk file until the heap was dropped.
TEST(RegionAllocatorTest, FailedBackingGivesItsReservedPagesBackAndKeepsLiveNeighbours) {
  ScratchDir scratch;
  const auto path = scratch.path() / "chunk";
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  } file{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
  ASSERT_GE(file.fd, 0);
  const std::uint64_t len = 4 * kMiB;
  ASSERT_EQ(::ftruncate(file.fd, static_cast<off_t>(len)), 0);
  void* addr = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
  ASSERT_NE(addr, MAP_FAILED);
  RegionAllocator alloc;
  // The allocator takes the 4 MiB shared mapping and the file descriptor, which it uses for
  // backing pages.
  ASSERT_TRUE(alloc.claim(std::make_shared<const Mapping>(static_cast<std::byte*>(addr), len), file.fd));
  // A live block on the first page, which the failing block's range shares.
  auto live = alloc.allocate(16, 16);
  ASSERT_TRUE(live.has_value() && live->has_value());
  std::memcpy((**live).ptr, "live bytes here", 16);
  const auto blocks_before = stat_of(path).st_blocks;
  const std::uint64_t free_before = alloc.free_bytes();

  // The failing backer is injected for the next allocation only, up to the reset below.
  alloc.set_back_pages(&half_then_full);
  auto big = alloc.allocate(2 * kMiB, 16);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), IoErrorKind::StorageFull);
  // After the failure, the disk blocks and free bytes are as before, so the reserved half was
  // given back. The live block on the shared first page keeps its bytes.
  EXPECT_EQ(stat_of(path).st_blocks, blocks_before) << "the failed allocation kept disk blocks";
  EXPECT_EQ(alloc.free_bytes(), free_before);
  EXPECT_STREQ(reinterpret_cast<const char*>((**live).ptr), "live bytes here");

  // With the real `posix_fallocate` restored, the same 2 MiB allocation succeeds and the file's
  // disk blocks grow.
  alloc.set_back_pages(&::posix_fallocate);
  auto again = alloc.allocate(2 * kMiB, 16);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_GT(stat_of(path).st_blocks, blocks_before);
}

TEST(WalDirs, DirectoryNames) {
  // `TMPDIR` is set for this test's scope, so `temp_dir` and the default WAL directory follow it.
  testing::ScopedEnv tmp("TMPDIR", "/scratch/t");
  EXPECT_EQ(temp_dir(), "/scratch/t");
  EXPECT_EQ(default_wal_dir(), "/scratch/t/vornfs-wal");

  struct Case {
    std::string_view name;
    std::filesystem::path configured;
    std::optional<std::filesystem::path> disk_cache;
    std::filesystem::path want;
  };
  // A configured path that names the default directory becomes "wal" under the disk cache. Paths
  // are compared by component, ignoring a trailing separator and "." but not resolving "..". Any
  // other path is kept as configured.
  const Case cases[] = {
      {"default without disk cache", "/scratch/t/vornfs-wal", std::nullopt, "/scratch/t/vornfs-wal"},
      {"default with disk cache", "/scratch/t/vornfs-wal", "/cache", "/cache/wal"},
      {"default compared by component", "/scratch//t/vornfs-wal", "/cache", "/cache/wal"},
      // Regression: these name the default directory too, but compared unequal.
      {"default with a trailing separator", "/scratch/t/vornfs-wal/", "/cache", "/cache/wal"},
      {"default through a dot component", "/scratch/t/./vornfs-wal/.", "/cache", "/cache/wal"},
      {"dot-dot is not resolved", "/scratch/t/x/../vornfs-wal", "/cache", "/scratch/t/x/../vornfs-wal"},
      {"a longer name is another directory", "/scratch/t/vornfs-wal2", "/cache", "/scratch/t/vornfs-wal2"},
      {"a parent is another directory", "/scratch/t", "/cache", "/scratch/t"},
      {"configured dir kept", "/data/wal", "/cache", "/data/wal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_wal_dir(c.configured, c.disk_cache), c.want);
  }
}

TEST(WalDirs, UniqueTempDirsShareOneCounterAcrossPrefixes) {
  testing::ScopedEnv tmp("TMPDIR", "/scratch/t");
  // Names are prefix, pid and a sequence number. One process-wide counter serves every prefix, so
  // the second call's number is the first's plus one.
  const auto a = unique_temp_dir("vornfs-wal").filename().string();
  const auto b = unique_temp_dir("vornfs-ephemeral").filename().string();
  const std::string pid = std::to_string(::getpid());
  ASSERT_EQ(a.rfind("vornfs-wal-" + pid + "-", 0), 0u) << a;
  ASSERT_EQ(b.rfind("vornfs-ephemeral-" + pid + "-", 0), 0u) << b;
  const auto seq_a = std::stoull(a.substr(a.rfind('-') + 1));
  const auto seq_b = std::stoull(b.substr(b.rfind('-') + 1));
  EXPECT_EQ(seq_b, seq_a + 1);
}

TEST(WalDirs, TempDirFallsBackWhenTmpdirIsUnsetOrEmpty) {
  // Both an unset and an empty `TMPDIR` fall back to "/tmp".
  for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    testing::ScopedEnv tmp("TMPDIR", value);
    EXPECT_EQ(temp_dir(), "/tmp");
  }
}

}  // namespace
}  // namespace vorn::core
