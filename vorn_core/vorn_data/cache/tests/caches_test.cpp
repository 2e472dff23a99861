/*
 * Tests how cache bundles size and build their tree, blob and conflict caches. Table tests check
 * the sizing functions: the weighers, bundle_sizes and conflict_sizes. The fixture then builds
 * real caches in a scratch directory on a two-thread runtime, and run() waits for each awaitable
 * to finish. A CacheRegistry on a fake machine reports 16 GiB of memory, the real stat and zero
 * free disk, so claims share a 512 MiB budget and automatic disk pools are refused.
 */
#include "vorn_core/vorn_data/cache/caches.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/debug/display.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/base/tests/scratch_dir.hpp"

namespace vorn::core {
namespace {

namespace fs = std::filesystem;
using platform::debug::display_text;

// Every byte of the id is set to b, so distinct small numbers give distinct ids.
sdk::CommitId id_of(std::uint8_t b) {
  sdk::CommitId::Bytes raw{};
  raw.fill(b);
  return sdk::CommitId(raw);
}

TreeItem file(std::string name, std::uint8_t id) {
  return TreeItem{std::move(name), TreeItemTarget::Blob{id_of(id)}, 10, 100644, TreeItemKind::File};
}

TEST(Weighers, Table) {
  TreeItemTarget::Conflict conflict;
  conflict.adds = {id_of(1), id_of(2)};
  conflict.removes = {id_of(3)};
  struct Case {
    const char* name;
    TreeList items;
    std::uint64_t weight;
  };
  // The first three weights fit 148 per entry plus the name's length: 2 × 148 + 5 + 6 = 307 for
  // the two files, and 148 + 1 = 149 for the directory.
  const Case cases[] = {
      {"empty listing", {}, 0},
      {"two files of 5 and 6 bytes", {file("abcde", 1), file("abcdef", 2)}, 307},
      {"a directory", {TreeItem{"d", TreeItemTarget::Tree{id_of(4)}, 0, 40000, TreeItemKind::Directory}}, 149},
      {"conflict with two adds and one remove", {TreeItem{"c", conflict, 0, 100644, TreeItemKind::File}}, 189},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tree_weigher(object_key(id_of(9)), tc.items), tc.weight);
  }
  EXPECT_EQ(blob_weigher(object_key(id_of(9)), BlobBytes{}), 0u);
  // A blob weighs its byte length alone, whatever the key type.
  EXPECT_EQ(blob_weigher(std::uint64_t{7}, Bytes(12, 1)), 12u);
  EXPECT_EQ(object_key(id_of(5)).size(), 20u);
}

TEST(BundleSizes, SplitsMemoryAndDisk) {
  struct Case {
    ClaimGrant grant;
    BundleSizes want;
  };
  // Memory and disk each give trees a fifth, rounded down, and blobs the rest: 1000 gives 200/800,
  // 4 gives 0/4 and 12 gives 2/10. A disk path yields trees and blobs subdirectories even with
  // zero bytes.
  const Case cases[] = {
      {{std::nullopt, 0, 0, 1000}, {200, 800, std::nullopt, std::nullopt, 0, 0}},
      {{std::nullopt, 0, 0, 4}, {0, 4, std::nullopt, std::nullopt, 0, 0}},
      {{"/p", 1000000000, 0, 0}, {0, 0, fs::path("/p/trees"), fs::path("/p/blobs"), 200000000, 800000000}},
      {{"/p", 12, 0, 0}, {0, 0, fs::path("/p/trees"), fs::path("/p/blobs"), 2, 10}},
      {{"/p", 0, 0, 0}, {0, 0, fs::path("/p/trees"), fs::path("/p/blobs"), 0, 0}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.grant.memory_bytes);
    SCOPED_TRACE(tc.grant.disk_bytes);
    const BundleSizes got = bundle_sizes(tc.grant);
    EXPECT_EQ(got.trees_memory, tc.want.trees_memory);
    EXPECT_EQ(got.blobs_memory, tc.want.blobs_memory);
    EXPECT_EQ(got.trees_dir, tc.want.trees_dir);
    EXPECT_EQ(got.blobs_dir, tc.want.blobs_dir);
    EXPECT_EQ(got.trees_disk, tc.want.trees_disk);
    EXPECT_EQ(got.blobs_disk, tc.want.blobs_disk);
  }
}

TEST(ConflictSizes, FromConfigurationAlone) {
  struct Case {
    const char* name;
    CacheMemoryConfig memory;
    DiskCacheConfig disk;
    ConflictSizes want;
  };
  // Conflict memory is 16 MiB, even with memory disabled, unless explicit Bytes give it a
  // twentieth (1000 → 50). An explicit disk gets a twentieth of its size (1e9 → 5e7) and an
  // automatic one a fixed 128 MiB, both under a conflicts subdirectory.
  const Case cases[] = {
      {"defaults", CacheMemoryConfig::Auto{}, DiskCacheConfig::Disabled{}, {16777216, std::nullopt, 0}},
      {"memory disabled", CacheMemoryConfig::Disabled{}, DiskCacheConfig::Disabled{}, {16777216, std::nullopt, 0}},
      {"bytes 1000", CacheMemoryConfig::Bytes{1000}, DiskCacheConfig::Disabled{}, {50, std::nullopt, 0}},
      {"enabled 1e9", CacheMemoryConfig::Auto{}, DiskCacheConfig::Enabled{"/q", 1000000000},
       {16777216, fs::path("/q/conflicts"), 50000000}},
      {"auto", CacheMemoryConfig::Auto{}, DiskCacheConfig::Auto{"/q"}, {16777216, fs::path("/q/conflicts"), 134217728}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const ConflictSizes got = conflict_sizes(tc.memory, tc.disk);
    EXPECT_EQ(got.memory, tc.want.memory);
    EXPECT_EQ(got.dir, tc.want.dir);
    EXPECT_EQ(got.disk, tc.want.disk);
  }
}

class CachesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto r = runtime_.block_on(std::move(task));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // A registry on a fake machine with 16 GiB (a 512 MiB budget) whose disks
  // all have plenty of room.
  static SystemProbes probes() {
    SystemProbes p;
    // 16 GiB gives the registry its 512 MiB budget.
    p.physical_memory = []() -> std::optional<std::uint64_t> { return 16ull << 30; };
    // stat goes to the real file system, so mount ids come from the scratch directory's actual
    // device.
    p.stat = [](const std::string& path, struct stat* out) { return stat_path(path, out); };
    p.statvfs = [](const std::string&, struct statvfs* out) {
      *out = {};
      out->f_frsize = 1;
      out->f_bavail = 0;  // no room: automatic pools are refused
      return 0;
    };
    return p;
  }

  platform::rt::Runtime runtime_{"caches-test", 2};
  platform::testing::ScratchDir scratch_{"vorn-caches-test"};
  fs::path root_ = scratch_.path();
};

TEST_F(CachesTest, DirectoryBelowARegularFileFailsWithASystemFault) {
  // A regular file where a directory is needed makes directory creation fail with ENOTDIR (error
  // 20), which surfaces as a System fault.
  std::ofstream(root_ / "file") << "x";
  auto built = run(build_blob_cache(nullptr, root_ / "file" / "blobs", 1000, 1000));
  ASSERT_FALSE(built.has_value());
  const Fault* fault = built.error().get_if<Fault>();
  ASSERT_NE(fault, nullptr);
  EXPECT_EQ(fault->kind(), Fault::Kind::System);
  EXPECT_EQ(display_text(built.error()), "system error: Not a directory (os error 20)");
}

TEST_F(CachesTest, TreeListingsSurviveTheDiskTier) {
  TreeItemTarget::Conflict conflict;
  conflict.adds = {id_of(1), id_of(2)};
  conflict.removes = {id_of(3)};
  const TreeList listing{file("a.txt", 7), TreeItem{"sub", TreeItemTarget::Tree{id_of(8)}, 0, 40000,
                                                   TreeItemKind::Directory},
                         TreeItem{"both", conflict, 3, 100755, TreeItemKind::Symlink}};
  // Disk capacity is 1 MiB and memory is 10 bytes, so any real listing outweighs the memory tier.
  auto trees = run(build_tree_cache(nullptr, root_ / "trees", 1 << 20, 10));
  ASSERT_TRUE(trees.has_value());
  (*trees)->insert(object_key(id_of(1)), std::make_shared<const TreeList>(listing));  // too heavy: straight to disk
  (*trees)->flush_disk();
  // The listing was flushed to disk before this read, so equality shows the conflict target, the
  // symlink kind and the mode all survive the disk tier.
  auto got = run((*trees)->get(object_key(id_of(1))));
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ(**got, listing);
}

TEST_F(CachesTest, BundleWithExplicitZeroDiskMakesBothDirectories) {
  CacheRegistry registry(probes());
  auto store = std::make_shared<CacheMetricsStore>();
  auto bundle = run(CacheBundle::build(&registry, CacheMemoryConfig::Bytes{1000},
                                       DiskCacheConfig::Enabled{(root_ / "dc").string(), 0}, store));
  ASSERT_TRUE(bundle.has_value());
  EXPECT_TRUE(fs::is_directory(root_ / "dc" / "trees"));
  EXPECT_TRUE(fs::is_directory(root_ / "dc" / "blobs"));
  struct stat st{};
  ASSERT_EQ(::stat((root_ / "dc").c_str(), &st), 0);
  // The created disk directory is private to its owner, mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(bundle->trees()->memory_capacity(), 200u);
  EXPECT_EQ(bundle->blobs()->memory_capacity(), 800u);
  // An explicit disk of zero gives the blobs cache a disk but no capacity, and the bundle's total
  // is zero.
  EXPECT_EQ(bundle->trees()->disk_capacity(), 0u);
  EXPECT_TRUE(bundle->blobs()->has_disk());
  EXPECT_EQ(bundle->total_disk_bytes(), 0u);
}

TEST_F(CachesTest, BundleDiskSizesAndResize) {
  CacheRegistry registry(probes());
  auto bundle = run(CacheBundle::build(&registry, CacheMemoryConfig::Bytes{1000},
                                       DiskCacheConfig::Enabled{root_.string(), 12}, nullptr));
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(bundle->trees()->disk_capacity(), 2u);
  EXPECT_EQ(bundle->blobs()->disk_capacity(), 10u);
  EXPECT_EQ(bundle->blobs_disk_bytes(), 10u);
  EXPECT_EQ(bundle->total_disk_bytes(), 12u);
  // Re-sizing to 999 gives trees 999 / 5 = 199 and blobs the remaining 800.
  CacheBundle::resize(*bundle->trees(), *bundle->blobs(), 999);
  EXPECT_EQ(bundle->trees()->memory_capacity(), 199u);
  EXPECT_EQ(bundle->blobs()->memory_capacity(), 800u);
}

TEST_F(CachesTest, AutomaticBundlesShareTheBudgetAndReleaseOnDrop) {
  CacheRegistry registry(probes());  // 512 MiB
  auto first = run(CacheBundle::build(&registry, CacheMemoryConfig::Auto{}, DiskCacheConfig::Disabled{}, nullptr));
  ASSERT_TRUE(first.has_value());
  const std::uint64_t whole = 536870912;
  // A lone automatic bundle takes the whole 512 MiB, a fifth of it for trees.
  EXPECT_EQ(first->trees()->memory_capacity(), whole / 5);
  EXPECT_EQ(first->blobs()->memory_capacity(), whole - whole / 5);
  {
    auto second = run(CacheBundle::build(&registry, CacheMemoryConfig::Auto{}, DiskCacheConfig::Disabled{}, nullptr));
    ASSERT_TRUE(second.has_value());
    const std::uint64_t half = whole / 2;
    // Building the second bundle halved the first bundle's claim through the registry's resizer;
    // each half is split the same way.
    EXPECT_EQ(first->trees()->memory_capacity(), half / 5);
    EXPECT_EQ(first->blobs()->memory_capacity(), half - half / 5);
    EXPECT_EQ(second->blobs()->memory_capacity(), half - half / 5);
  }
  // Dropping the second bundle released its claim, and the first was re-sized back to the whole
  // budget.
  EXPECT_EQ(first->blobs()->memory_capacity(), whole - whole / 5);
  // A moved bundle releases once, from its new owner.
  CacheBundle moved = std::move(*first);
  EXPECT_EQ(moved.trees()->memory_capacity(), whole / 5);
}

TEST_F(CachesTest, RefusedAutomaticPoolGivesMemoryOnlyBundleButConflictsKeepTheirDisk) {
  CacheRegistry registry(probes());  // every disk reports no free space
  const DiskCacheConfig disk = DiskCacheConfig::Auto{root_.string()};
  // Zero free space makes the automatic pool fall under the minimum, so the bundle runs
  // memory-only.
  auto bundle = run(CacheBundle::build(&registry, CacheMemoryConfig::Auto{}, disk, nullptr));
  ASSERT_TRUE(bundle.has_value());
  EXPECT_FALSE(bundle->trees()->has_disk());
  EXPECT_FALSE(bundle->blobs()->has_disk());
  EXPECT_EQ(bundle->total_disk_bytes(), 0u);

  const ConflictSizes sizes = conflict_sizes(CacheMemoryConfig::Auto{}, disk);
  // conflict_sizes reads only the configuration, so the conflict cache still gets its fixed 128
  // MiB automatic disk under root_/conflicts.
  auto conflicts = run(build_conflict_cache(nullptr, sizes.dir, sizes.disk, sizes.memory));
  ASSERT_TRUE(conflicts.has_value());
  EXPECT_TRUE((*conflicts)->has_disk());
  EXPECT_EQ((*conflicts)->disk_capacity(), 134217728u);
  EXPECT_EQ((*conflicts)->memory_capacity(), 16777216u);
  EXPECT_EQ((*conflicts)->disk_directory().parent_path(), root_ / "conflicts");
}

TEST_F(CachesTest, FailedBuildReleasesTheClaim) {
  CacheRegistry registry(probes());
  std::ofstream(root_ / "file") << "x";
  auto bundle = run(CacheBundle::build(&registry, CacheMemoryConfig::Auto{},
                                       DiskCacheConfig::Enabled{(root_ / "file").string(), 100}, nullptr));
  // The failed build must not leave its claim in the registry; otherwise the budget check below
  // would see the budget split.
  ASSERT_FALSE(bundle.has_value());
  EXPECT_EQ(display_text(bundle.error()), "system error: Not a directory (os error 20)");
  // The failed claim is gone: a new automatic claim gets the whole budget.
  EXPECT_EQ(registry.per_auto_budget(1), 536870912u);
}

TEST_F(CachesTest, MetricsOfBothCachesLandInOneStore) {
  CacheRegistry registry(probes());
  auto store = std::make_shared<CacheMetricsStore>();
  auto bundle = run(CacheBundle::build(&registry, CacheMemoryConfig::Bytes{1000}, DiskCacheConfig::Disabled{}, store));
  ASSERT_TRUE(bundle.has_value());
  // Inserting a 30-byte blob sets the shared store's blobs/memory usage gauge to 30. The trees
  // capacity gauge shows the 200-byte fifth of Bytes{1000}.
  bundle->blobs()->insert(object_key(id_of(1)), std::make_shared<const BlobBytes>(30, 1));
  const std::string text = platform::debug::debug_text(*store);
  EXPECT_NE(text.find(R"(GaugeKey { name: "vorn_cache_usage_bytes", labels: ["blobs", "memory"] }: 30)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(GaugeKey { name: "vorn_cache_capacity_bytes", labels: ["trees", "memory"] }: 200)"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace vorn::core
