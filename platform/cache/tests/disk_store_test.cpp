/*
 * Tests the disk tier on its own. Values offered to a DiskStore are written to block files in a
 * private directory on flush and found again through probe and read. Any damaged or truncated
 * record must read as a miss. Further tests cover byte capacity measured on the real files,
 * forgetting entries, the per-offer identity behind still_holds, and isolation between stores
 * sharing one root. They also cover cleanup of directories left by earlier processes, and the
 * permissions and errors of directory creation.
 */
#include "platform/cache/disk_store.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/cache/crc32c.hpp"
#include "platform/base/tests/scratch_dir.hpp"

namespace vorn::platform::cache {
namespace {

namespace fs = std::filesystem;
using Store = DiskStore<std::uint64_t, std::string>;

std::shared_ptr<const std::string> val(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Totals the size of every regular file below `dir`; the capacity tests compare this against the
// store's limit.
std::uint64_t dir_bytes(const fs::path& dir) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

class DiskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }

  // Opens a store under the scratch root; a failed open is reported and yields null.
  std::unique_ptr<Store> open(std::uint64_t capacity) {
    auto s = Store::open(DiskOptions{root_, capacity});
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }
  // Reads `key` back the way the cache does.
  std::shared_ptr<const std::string> read_back(Store& s, std::uint64_t key) {
    // probe separates three cases. An offered value still waiting to be written comes back
    // directly as `pending`, a written one has a `location` to read, and neither is a miss.
    auto p = s.probe(key);
    if (p.pending) return p.pending;
    if (!p.location) return nullptr;
    auto r = s.read(key, p);
    EXPECT_TRUE(r.has_value());
    return r ? *r : nullptr;
  }

  platform::testing::ScratchDir scratch_{"vorn-disk-test"};
  fs::path root_ = scratch_.path();
};

TEST(Crc32c, KnownCheckValue) {
  const std::string s = "123456789";
  // The check value of the standard test string for CRC-32C.
  EXPECT_EQ(crc32c({reinterpret_cast<const std::byte*>(s.data()), s.size()}), 0xE3069283u);
}

TEST_F(DiskStoreTest, WrittenEntryReadsBackFromAPrivateDirectory) {
  auto s = open(1 << 20);
  s->offer(7, val("seven"), 5);
  s->flush();
  auto p = s->probe(7);
  ASSERT_TRUE(p.location.has_value());
  // After the flush the value is no longer pending and is reachable only through its on-disk
  // location.
  EXPECT_EQ(p.pending, nullptr);
  auto v = s->read(7, p);
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(*v, nullptr);
  EXPECT_EQ(**v, "seven");

  EXPECT_EQ(s->directory().parent_path(), root_);
  struct stat st{};
  ASSERT_EQ(::stat(s->directory().c_str(), &st), 0);
  // The private directory is owner-only (0700), and each file in it is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(s->directory())) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  const fs::path dir = s->directory();
  s.reset();
  // Destroying the store deletes its directory along with everything in it.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(DiskStoreTest, DamagedRecordIsAMissNeverWrongBytes) {
  struct Case {
    const char* name;
    std::size_t offset;  // from the start of the record
  };
  // Header fields, key and value each get a flipped byte.
  const Case cases[] = {{"magic", 0}, {"checksum", 5}, {"key length", 8}, {"value length", 16},
                        {"key", kRecordHeaderSize + 2}, {"value", kRecordHeaderSize + 8 + 3}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = open(1 << 20);
    s->offer(1, val("payload-bytes"), 13);
    s->flush();
    auto p = s->probe(1);
    ASSERT_TRUE(p.location.has_value());
    {
      std::fstream f(p.location->block->path(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(p.location->offset + tc.offset));
      char c = 0;
      f.get(c);
      f.seekp(static_cast<std::streamoff>(p.location->offset + tc.offset));
      // XOR with a nonzero mask always changes the byte, whatever it held.
      f.put(static_cast<char>(c ^ 0x5A));
    }
    auto r = s->read(1, p);
    ASSERT_TRUE(r.has_value());
    // A damaged record is a successful read with a null value: a miss, not an error, and never the
    // altered bytes. The entry is also dropped from the index, so later probes skip it.
    EXPECT_EQ(*r, nullptr);
    EXPECT_FALSE(s->probe(1).found());  // dropped from the index
  }
}

TEST_F(DiskStoreTest, TruncatedBlockIsAMiss) {
  auto s = open(1 << 20);
  s->offer(1, val("some value"), 10);
  s->flush();
  auto p = s->probe(1);
  ASSERT_TRUE(p.location.has_value());
  // Cuts the block five bytes into the record, leaving the record incomplete.
  fs::resize_file(p.location->block->path(), p.location->offset + 5);
  auto r = s->read(1, p);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, nullptr);
}

TEST_F(DiskStoreTest, NeverExceedsCapacityAndReclaimsOldestFirst) {
  const std::uint64_t capacity = 64 * 1024;
  auto s = open(capacity);
  const std::string payload(1000, 'p');
  // Each value is 1000 bytes plus its key's digits. With 65536 bytes of capacity, the 100 newest
  // records (keys 400 to 499) cannot all stay, so key 400 must be reclaimed along with key 0 while
  // key 499 survives. The bound is checked after every 50 offers, not only at the end.
  for (std::uint64_t k = 0; k < 500; ++k) {
    s->offer(k, val(payload + std::to_string(k)), payload.size());
    if (k % 50 == 49) {
      s->flush();
      EXPECT_LE(dir_bytes(s->directory()), capacity);
    }
  }
  s->flush();
  EXPECT_LE(dir_bytes(s->directory()), capacity);
  // The store's own usage figure must match the space the files actually take.
  EXPECT_EQ(s->usage(), dir_bytes(s->directory()));
  EXPECT_FALSE(s->probe(0).found());
  EXPECT_FALSE(s->probe(400).found());
  auto newest = read_back(*s, 499);
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(*newest, payload + "499");
}

TEST_F(DiskStoreTest, CapacityEdgeCases) {
  struct Case {
    std::uint64_t capacity;
    std::size_t value_size;
    bool kept;
  };
  const std::size_t overhead = kRecordHeaderSize + 8;  // header + 8-byte key
  // A record is the header plus the 8-byte key plus the value. Capacity 0 rejects even an empty
  // value. With capacity 100, a value of 100 - overhead bytes makes a record of exactly 100 and is
  // kept, while one byte more makes 101 and is dropped.
  const Case cases[] = {{0, 0, false}, {100, 100 - overhead, true}, {100, 101 - overhead, false}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.capacity);
    SCOPED_TRACE(tc.value_size);
    auto s = open(tc.capacity);
    s->offer(1, val(std::string(tc.value_size, 'v')), tc.value_size);
    s->flush();
    EXPECT_EQ(s->probe(1).found(), tc.kept);
    EXPECT_LE(dir_bytes(s->directory()), tc.capacity);
  }
}

TEST_F(DiskStoreTest, ForgottenEntryIsNeitherWrittenNorFound) {
  auto s = open(1 << 20);
  s->offer(1, val("one"), 3);
  // Forgetting before the flush keeps the value from being written at all.
  s->forget(1);
  s->offer(2, val("two"), 3);
  s->flush();
  EXPECT_FALSE(s->probe(1).found());
  EXPECT_TRUE(s->probe(2).found());
  // Forgetting a written entry removes it from the index at once, without another flush.
  s->forget(2);
  EXPECT_FALSE(s->probe(2).found());
}

TEST_F(DiskStoreTest, StaleProbeIsNotStillHeld) {
  auto s = open(1 << 20);
  s->offer(1, val("one"), 3);
  auto before = s->probe(1);
  EXPECT_TRUE(s->still_holds(1, before));
  s->flush();
  // The probe still holds after the flush, because writing the pending value keeps the same offer.
  EXPECT_TRUE(s->still_holds(1, before));  // written since, same offer
  s->forget(1);
  s->offer(1, val("uno"), 3);
  // Same key but a new offer: the earlier probe no longer matches, so a caller holding it can tell
  // its read is stale.
  EXPECT_FALSE(s->still_holds(1, before));
}

TEST_F(DiskStoreTest, TwoStoresOnOneDirectoryDoNotSeeEachOther) {
  auto a = open(1 << 20);
  auto b = open(1 << 20);
  // Stores opened on one root get distinct private directories.
  ASSERT_NE(a->directory(), b->directory());
  a->offer(1, val("from a"), 6);
  a->flush();
  b->flush();
  EXPECT_TRUE(a->probe(1).found());
  EXPECT_FALSE(b->probe(1).found());
  const fs::path a_dir = a->directory();
  a.reset();
  EXPECT_FALSE(fs::exists(a_dir));
  // Destroying one store leaves the other store's directory in place.
  EXPECT_TRUE(fs::exists(b->directory()));
}

// Regression: the private directory of a process that crashed stayed on disk
// forever, outside every size limit.
TEST_F(DiskStoreTest, OpenRemovesAbandonedPrivateDirectoriesOnly) {
  // This live store's directory is locked, so the later open must leave it alone.
  auto live = open(1 << 20);
  const fs::path live_dir = live->directory();
  auto make_dir = [&](const std::string& name) {
    fs::create_directories(root_ / name);
    std::ofstream(root_ / name / "block_0") << "old records";
    return root_ / name;
  };
  // Only this directory should be removed: it has the store's prefix, a six-character suffix and
  // no lock. The others each differ in one way: locked, a longer suffix, another prefix, a plain
  // file, or a symlink.
  const fs::path crashed = make_dir("cache-Ab12yZ");
  const fs::path held = make_dir("cache-HELD00");
  const fs::path other_name = make_dir("cache-toolong1");
  const fs::path foreign = make_dir("mine-Ab12yZ");
  std::ofstream(root_ / "cache-FILE00") << "a file, not a directory";
  fs::create_directory_symlink(held, root_ / "cache-LINK00");
  // Another process's live log holds its directory locked.
  const int held_fd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held_fd, 0);
  // Takes the same kind of exclusive lock a running store holds on its directory.
  ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);

  auto fresh = open(1 << 20);
  EXPECT_FALSE(fs::exists(crashed)) << "an unlocked private directory is left from a crash";
  for (const fs::path& kept : {live_dir, held, other_name, foreign, root_ / "cache-FILE00",
                               root_ / "cache-LINK00", fresh->directory()}) {
    SCOPED_TRACE(kept.string());
    // symlink_status checks the entry itself, so the symlink must survive as a link, not just
    // through its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept)));
  }
  // The locked directory's contents are untouched as well.
  EXPECT_TRUE(fs::exists(held / "block_0"));
  ::close(held_fd);

  // The lock is held for the store's life and released with it.
  const int probe = ::open(fresh->directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  // A nonblocking exclusive flock from a second descriptor fails while the store is open, which
  // shows the store holds the lock on its own directory.
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
}

TEST_F(DiskStoreTest, OpenFailsWhenTheDirectoryCannotBeUsed) {
  std::ofstream(root_ / "file") << "x";
  auto s = Store::open(DiskOptions{root_ / "file", 1000});
  ASSERT_FALSE(s.has_value());
  // Opening under a path that is a file fails with ENOTDIR, and the error names both the operation
  // and the path.
  EXPECT_EQ(s.error().os_error, ENOTDIR);
  EXPECT_EQ(s.error().operation, "creating a private directory in " + (root_ / "file").string());
}

TEST_F(DiskStoreTest, CreatePrivateDirsMakesMissingLevels0700) {
  const fs::path deep = root_ / "a" / "b" / "c";
  // Creates every missing level, each with mode 0700.
  ASSERT_TRUE(create_private_dirs(deep).has_value());
  for (const fs::path& p : {root_ / "a", root_ / "a" / "b", deep}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // Calling it again on an existing path succeeds.
  ASSERT_TRUE(create_private_dirs(deep).has_value());  // existing: fine

  std::ofstream(root_ / "plain") << "x";
  auto r = create_private_dirs(root_ / "plain" / "sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_error, ENOTDIR);
  // A plain file in the middle of the path gives ENOTDIR. The reported operation names the full
  // requested path, not the component that failed.
  EXPECT_EQ(r.error().operation, "creating directory " + (root_ / "plain" / "sub").string());
}

}  // namespace
}  // namespace vorn::platform::cache
