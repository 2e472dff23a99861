// Whole-file reads against the fake service, and the multiplayer event door.
#include "vorn_core/vorn_fs/vorn_fs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn_core/vorn_fs/tests/vorn_fs_test_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::display_text;

// Each test calls the filesystem's coroutines through this wrapper, which passes the awaitable to
// run_awaitable and returns whatever that yields.
class FileReadsTest : public FsFixture {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_awaitable(std::move(task));
  }
};

TEST_F(FileReadsTest, ATenMebibyteFileReadsWhole) {
  // Fills 10 MiB with letters from (i * 31 + i / 4093) % 26, so the byte pattern changes every
  // 4093 bytes and a piece returned at the wrong offset fails the comparison. For example, i = 0
  // gives 'a' and i = 1 gives 'f'.
  std::string big(10 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 31 + i / 4093) % 26);
  // The link l_big makes the same whole read also go through a symlink to the same blob.
  ASSERT_TRUE(start({{"big.bin", big}, {"l_big", {{"symlink", "big.bin"}}}}));
  for (const std::string path : {"/acme/site/big.bin", "/acme/site/l_big"}) {
    SCOPED_TRACE(path);
    auto bytes = run(fs_->read(path));
    ASSERT_TRUE(bytes.has_value()) << display_text(bytes.error());
    ASSERT_EQ(bytes->size(), big.size());
    EXPECT_TRUE(std::equal(bytes->begin(), bytes->end(), big.begin()));
    // Requires the returned vector to carry no spare capacity beyond the file's bytes.
    EXPECT_EQ(bytes->capacity(), bytes->size());
  }
}

// A whole-file read asks for a 10 MiB file in three pieces; its blob is
// fetched once whether the "blobs" cache keeps it or not.
TEST_F(FileReadsTest, AWholeFileReadFetchesItsBlobOnceWhateverTheCacheKeeps) {
  std::string big(10 * 1024 * 1024, '\0');
  // Uses a different multiplier and divisor from the previous test, so the two files' bytes
  // differ.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 29 + i / 4099) % 26);
  struct Case {
    const char* name;
    CacheMemoryConfig memory;
    // The number of GetBlob calls a second read adds after the first read has finished.
    int fetches_again;  // GetBlob of a second read after the first ended
  };
  // 64 << 20 is 64 MiB, which holds the 10 MiB blob. 1 << 20 is 1 MiB, which does not. The last
  // case has no memory cache at all.
  const std::vector<Case> cases = {
      {"the cache keeps it", CacheMemoryConfig::Bytes{64 << 20}, 0},
      {"heavier than the cache", CacheMemoryConfig::Bytes{1 << 20}, 1},
      {"no cache memory", CacheMemoryConfig::Disabled{}, 1},
  };
  // Counts GetBlob calls across the whole log of the service currently set up by serve.
  auto get_blobs = [this] {
    int n = 0;
    for (const auto& call : svc_->log()) n += call["method"] == "GetBlob" ? 1 : 0;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous filesystem before serve sets the service up again. Each case expects its
    // first read to count exactly one GetBlob, so the log starts over with each case.
    fs_.reset();
    serve({{"big.bin", big}});
    VornFsConfig cfg = config();
    cfg.cache_memory = c.memory;
    cfg.prefetch_enabled = false;  // only the reads fetch
    auto built = create(std::move(cfg));
    ASSERT_TRUE(built.has_value()) << display_text(built.error());
    fs_ = std::move(*built);
    // Expected running totals. For "the cache keeps it" they are {1, 1}, so the second read
    // fetches nothing. For the other two cases they are {1, 2}.
    for (int fetches : {1, 1 + c.fetches_again}) {
      auto bytes = run(fs_->read("/acme/site/big.bin"));
      ASSERT_TRUE(bytes.has_value()) << display_text(bytes.error());
      EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == big);
      EXPECT_EQ(get_blobs(), fetches);
    }
  }
}

TEST_F(FileReadsTest, SmallAndEmptyFilesAndReadErrors) {
  ASSERT_TRUE(start({{"a.txt", "alpha\n"}, {"empty", ""}, {"d/f.txt", "f"}, {"dangling", {{"symlink", "nowhere"}}}}));
  struct Case {
    std::string path;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"/acme/site/a.txt", "alpha\n"},
      {"/acme/site/./d/../a.txt/", "alpha\n"},
      {"/acme/site/empty", ""},
      {"/", "error: path is a directory: /"},
      {"/acme", "error: path is a directory: /acme"},
      {"/acme/site/d/", "error: path is a directory: /acme/site/d/"},
      {"/acme/site/missing", "error: path not found: /acme/site/missing"},
      {"/acme/site/dangling", "error: path not found: /acme/site/nowhere"},
      {"a.txt", "error: invalid argument: path must be absolute, got 'a.txt'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Errors are rendered as "error: " plus their display text, so a file's content and a failure
    // compare against one string. Note that the dangling link reports the target path it names.
    auto bytes = run(fs_->read_file(c.path));
    EXPECT_EQ(bytes ? std::string(bytes->begin(), bytes->end()) : "error: " + display_text(bytes.error()),
              c.outcome);
  }
}

// After the read, the only reference counted on the file is the pin held by the later resolve.
TEST_F(FileReadsTest, AReadLeavesNoPinOfTheFile) {
  ASSERT_TRUE(start({{"a.txt", "alpha\n"}}));
  ASSERT_TRUE(run(fs_->read("/acme/site/a.txt")).has_value());
  auto again = run(fs_->resolve("/acme/site/a.txt"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(refcount(again->pin.addr()), 1u);
}

// mp_events gives nothing while no multiplayer session exists. This holds before any state is
// loaded, after a stat, and for another repository or owner.
TEST_F(FileReadsTest, MultiplayerEventsNeedASession) {
  ASSERT_TRUE(start({{"f.txt", "f"}}));
  EXPECT_FALSE(fs_->mp_events("acme", "site").has_value());  // no state yet, and none is made
  ASSERT_TRUE(run(fs_->stat("/acme/site/f.txt")).has_value());
  EXPECT_FALSE(fs_->mp_events("acme", "site").has_value());  // single-player
  EXPECT_FALSE(fs_->mp_events("acme", "other").has_value());
  EXPECT_FALSE(fs_->mp_events("nobody", "site").has_value());
}

}  // namespace
}  // namespace vorn::core::testing
