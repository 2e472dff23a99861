/*
 * Tests VornLL::create: the starting inode table and how organisations take numbers, refusal of
 * API keys that cannot be sent, organisations whose client fails to build, the prefetcher switch
 * and conflict-cache sizes, and the write-buffer store's weak hold on the layer. It also checks
 * where both heaps put their working directories, that those directories stay unmapped and empty
 * until a first local write, and that they are removed with the layer or after a failed
 * construction. The helpers below inspect the disk and this process's mappings directly, instead
 * of asking the layer.
 */
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/trace/capture_layer.hpp"
#include "vorn_core/vorn_ll/tests/vorn_ll_test_support.hpp"

namespace vorn::core::testing {
namespace {

namespace fs = std::filesystem;
using platform::debug::debug_text;
using platform::debug::display_text;
namespace trace = platform::trace;

// Every regular file below `dir`, relative to it, sorted.
std::vector<std::string> files_below(const fs::path& dir) {
  // Both the constructor and increment take an error_code, so a failure ends the walk instead of
  // throwing, and a missing directory yields an empty list.
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Lists the names of the immediate entries of dir, files and directories alike, sorted; a missing
// directory yields an empty list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A chunk file that takes (almost) no disk blocks for its length.
void expect_sparse(const fs::path& file) {
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  EXPECT_GT(st.st_size, 0) << file;
  // st_blocks counts 512-byte units, so this requires less than half of the file's length to be
  // allocated on disk.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, static_cast<std::uint64_t>(st.st_size) / 2) << file;
}

// Whether this process maps any file below `dir`.
bool maps_below(const fs::path& dir) {
  // Each line of /proc/self/maps ends with the mapped file's path. Matching dir plus a slash
  // excludes sibling directories that merely share the prefix.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(dir.string() + "/") != std::string::npos) return true;
  return false;
}

class ConstructionTest : public LlFixture {
 protected:
  // Each test gets an emptied capture, so the events and spans it checks come only from its own
  // constructions.
  void SetUp() override {
    capture_ = trace::install_test_capture();
    capture_->clear();
  }
  // Drops the layer and ends the sweeper, so nothing holds the store.
  void drop_layer() {
    // Same order as the fixture's destructor: the layer first, then the runtime that runs the
    // sweeper.
    ll_.reset();
    runtime_.reset();
  }
  // A local file: the first write that needs the ephemeral heap.
  void write_to_heaps(VornLL& layer) {
    auto local = peer(layer).ephemeral().new_file(std::vector<std::uint8_t>{'l', 'o', 'c'}, 0644);
    ASSERT_TRUE(local.has_value());
    // The new file is kept in locals_ for the rest of the test.
    locals_.push_back(std::move(*local));
  }
  // An idle layer has made and mapped no chunk of either heap.
  void expect_no_heap_mapped(VornLL& layer) {
    EXPECT_EQ(files_below(peer(layer).ephemeral_dir()), std::vector<std::string>{});
    EXPECT_EQ(files_below(peer(layer).file_wal()->heap().dir()), std::vector<std::string>{});
    EXPECT_FALSE(maps_below(peer(layer).ephemeral_dir()));
    EXPECT_FALSE(maps_below(peer(layer).file_wal()->heap().dir()));
  }

  std::shared_ptr<trace::CaptureLayer> capture_;
  std::vector<EphemeralNodeRef> locals_;
};

// With no organisations the table holds just the root entry, owned by the configured uid and gid,
// with Bare backing and no pins.
TEST_F(ConstructionTest, WithoutOrganisationsOnlyTheRootExists) {
  VornFsConfig cfg = config();
  cfg.uid = 501;
  cfg.gid = 20;
  auto built = create(std::move(cfg));
  ASSERT_TRUE(built.has_value()) << display_text(built.error());
  ll_ = std::move(*built);
  std::size_t entries = 0;
  peer(ll_).table().for_each_entry([&](std::uint64_t, const InodeEntry&) { ++entries; });
  EXPECT_EQ(entries, 1u);
  auto root = peer(ll_).table().entry(kRootIno);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->parent, std::nullopt);
  EXPECT_EQ(root->addr, kRootIno);
  EXPECT_EQ(root->name, "");
  EXPECT_EQ(root->perm, 0755);
  EXPECT_EQ(root->itype, InodeType::Directory);
  EXPECT_EQ(root->uid, 501u);
  EXPECT_EQ(root->gid, 20u);
  EXPECT_EQ(root->size, 0u);
  EXPECT_EQ(root->refcount, 0u);
  EXPECT_FALSE(root->detached || root->multiplayer);
  EXPECT_NE(root->backing.get_if<InodeBacking::Bare>(), nullptr);
  // A fresh name draws the next number, 2 here, directly after the root's.
  EXPECT_EQ(peer(ll_).table().bind_addr(kRootIno, "x"), 2u);
  EXPECT_NE(peer(ll_).file_wal(), nullptr);
  // The first file handle drawn from a new table is 0.
  EXPECT_EQ(peer(ll_).table().draw_fh(), 0u);
}

// A key that can never be sent in a request header is the caller's
// mistake: refused at construction, never shown, rather than mounted as an
// organisation whose every path reads "not found".
TEST_F(ConstructionTest, AnUnsendableApiKeyIsRefusedWithoutShowingIt) {
  auto built = create(config({org_config("A"), org_config("B", "bad\nkey")}));
  ASSERT_FALSE(built.has_value());
  const std::string text = display_text(built.error());
  EXPECT_EQ(text, fmt::format("invalid argument: {}", kUnsendableApiKey));
  EXPECT_EQ(text.find("bad"), std::string::npos);
}

// An organisation whose client cannot be built is skipped, but every call
// that names it says why instead of "not found"; a name never configured
// still reads as not found.
TEST_F(ConstructionTest, AnOrganisationThatFailedToMountGivesItsCauseToCallsBelowIt) {
  VornFsConfig cfg = config({org_config("acme")});
  // A base URL without a scheme makes the client for acme fail to build. The layer is still
  // created, but acme gets no number, and exactly one error event is logged.
  cfg.api_base_url = "no scheme here";
  auto built = create(std::move(cfg));
  ASSERT_TRUE(built.has_value()) << display_text(built.error());
  ll_ = std::move(*built);
  EXPECT_FALSE(peer(ll_).table().org_number("acme").has_value());
  const auto errors = capture_->events_for("vorn_core::vorn_ll");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "failed to create a vorn client for org acme. skipping...");

  // The stored cause is the URL parse error. Each call that names acme (lookup, org_inode,
  // list_bookmarks, ls_repos) returns it wrapped in the same message.
  auto cause = peer(ll_).vorn_data()->org_failure("acme");
  ASSERT_TRUE(cause.has_value());
  EXPECT_TRUE(cause->starts_with("parsing base url: ")) << *cause;
  const std::string unavailable = fmt::format("org 'acme' could not be mounted: {}", *cause);

  auto looked_up = run_awaitable(ll_->lookup(kRootIno, "acme"));
  ASSERT_FALSE(looked_up.has_value());
  EXPECT_EQ(display_text(looked_up.error()), unavailable);
  auto pinned = peer(ll_).inodes().org_inode("acme");
  ASSERT_FALSE(pinned.has_value());
  EXPECT_EQ(display_text(pinned.error()), unavailable);
  auto bookmarks = run_awaitable(ll_->list_bookmarks("acme", "site"));
  ASSERT_FALSE(bookmarks.has_value());
  EXPECT_EQ(display_text(bookmarks.error()), unavailable);
  auto listed = run_awaitable(peer(ll_).vorn_data()->ls_repos("acme"));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(display_text(listed.error()), unavailable);

  // A name that was never configured keeps the plain PathNotFound error, with no mount failure
  // attached.
  auto unknown = run_awaitable(ll_->lookup(kRootIno, "other"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(debug_text(unknown.error()), R"(PathNotFound { parent: 1, name: "other" })");
  EXPECT_EQ(display_text(peer(ll_).vorn_data()->missing_org("other")), "org 'other' not found");
}

// Organisations take numbers in order, A as 2 and B as 3, so the first number bound afterwards is
// 4.
TEST_F(ConstructionTest, TwoOrganisationsMakeTheFirstHandedOutNumberFour) {
  auto built = create(config({org_config("A"), org_config("B")}));
  ASSERT_TRUE(built.has_value());
  ll_ = std::move(*built);
  EXPECT_EQ(peer(ll_).table().bind_addr(3, "repo"), 4u);
  EXPECT_TRUE(peer(ll_).table().is_org(2));
  EXPECT_TRUE(peer(ll_).table().is_org(3));
}

TEST_F(ConstructionTest, ARepeatedOrganisationNameKeepsTheLaterNumber) {
  // Both entries stay in the table, but the name now maps to 3, and only 3 counts as an
  // organisation; 2 remains as an entry that is no longer an org.
  auto built = create(config({org_config("A"), org_config("A")}));
  ASSERT_TRUE(built.has_value());
  ll_ = std::move(*built);
  EXPECT_TRUE(peer(ll_).table().entry(2).has_value());
  EXPECT_TRUE(peer(ll_).table().entry(3).has_value());
  EXPECT_EQ(peer(ll_).table().org_number("A"), std::optional<std::uint64_t>(3));
  EXPECT_FALSE(peer(ll_).table().is_org(2));
  EXPECT_TRUE(peer(ll_).table().is_org(3));
}

TEST_F(ConstructionTest, DataLayerSpanPrefetcherAndConflictSizes) {
  VornFsConfig cfg = config();
  // Prefetching switched off leaves no prefetcher. The read-only mode is expected as the only
  // field of the data layer's construction span.
  cfg.prefetch_enabled = false;
  cfg.access_mode = AccessMode::ReadOnly;
  auto built = create(std::move(cfg));
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(peer(*built).prefetcher(), nullptr);
  // (n - n/5) / 16 for an explicit memory size.
  EXPECT_EQ(peer(*built).conflicts()->memory_capacity(), ((1u << 20) - (1u << 20) / 5) / 16);
  EXPECT_FALSE(peer(*built).conflicts()->has_disk());
  // Every VornData::new span must carry the Debug level, the vorn_core::vorn_data target and
  // access_mode as its only field; at least one must be seen.
  bool span_seen = false;
  for (const auto& s : capture_->new_spans()) {
    if (s.name != "VornData::new") continue;
    span_seen = true;
    EXPECT_EQ(s.target, "vorn_core::vorn_data");
    EXPECT_EQ(s.level, trace::Level::Debug);
    EXPECT_EQ(debug_text(s.fields),
              debug_text(std::vector<trace::Field>{trace::debug_field("access_mode", AccessMode::ReadOnly)}));
  }
  EXPECT_TRUE(span_seen);

  VornFsConfig with = config();
  // Auto cache memory with default settings yields a prefetcher and a fixed conflict capacity of
  // 16 MiB.
  with.cache_memory = CacheMemoryConfig::Auto{};
  auto second = create(std::move(with));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(peer(*second).prefetcher(), nullptr);
  EXPECT_EQ(peer(*second).conflicts()->memory_capacity(), 16u * 1024 * 1024);
}

// The store is there from the start and holds the layer only weakly: once
// the layer goes, a store still held elsewhere (by its sweeper, an upload)
// reaches it no more.
TEST_F(ConstructionTest, TheStoreComesWithTheLayerAndHoldsItWeakly) {
  auto built = create(config());
  ASSERT_TRUE(built.has_value());
  // The test keeps its own shared handle on the store, so the store outlives the layer.
  std::shared_ptr<WriteWal> wal = peer(*built).file_wal();
  ASSERT_NE(wal, nullptr);
  std::weak_ptr<VornLL> layer = *built;
  // This drops the only owner of the layer, so the weak_ptr expires while the store lives on.
  built->reset();
  EXPECT_TRUE(layer.expired());
  // A store call that needs the layer now fails with an internal error; rfind at position 0 checks
  // that the text starts with the given prefix, and a location follows the prefix.
  auto seeded = run_awaitable(wal->ensure_buffer(1));
  ASSERT_FALSE(seeded.has_value());
  const LlError refused = seeded.error();
  EXPECT_EQ(display_text(refused).rfind("internal vorn bug: VornLL dropped before WAL backend call (at ", 0), 0u)
      << display_text(refused);
}

TEST_F(ConstructionTest, WorkingDirectoriesWithoutADiskCacheArePrivateAndGoWithTheLayer) {
  // Two layers without a disk cache each make an ephemeral directory and a WAL directory under
  // tmp_, which the fixture sets as TMPDIR. All four are named by kind, process id and a number.
  auto first = create(config());
  ASSERT_TRUE(first.has_value());
  auto second = create(config());
  ASSERT_TRUE(second.has_value());
  const std::string pid = std::to_string(::getpid());
  const std::regex name(R"((vornfs-ephemeral|vornfs-wal)-)" + pid + R"(-\d+)");
  const auto dirs = names_in(tmp_.path());
  ASSERT_EQ(dirs.size(), 4u) << ::testing::PrintToString(dirs);
  for (const auto& d : dirs) EXPECT_TRUE(std::regex_match(d, name)) << d;
  EXPECT_NE(peer(*first).ephemeral_dir(), peer(*second).ephemeral_dir());
  EXPECT_EQ(peer(*first).ephemeral_dir().parent_path(), tmp_.path());
  EXPECT_EQ(peer(*first).file_wal()->heap().dir().parent_path(), tmp_.path());
  EXPECT_NE(peer(*first).file_wal()->heap().dir(), peer(*second).file_wal()->heap().dir());
  // Each layer maps nothing until its first local file. That file creates a sparse chunk_0.bin in
  // the ephemeral heap only, while the WAL heap stays empty.
  for (const auto& layer : {*first, *second}) {
    expect_no_heap_mapped(*layer);
    write_to_heaps(*layer);
    EXPECT_EQ(files_below(peer(layer).ephemeral_dir()), std::vector<std::string>{"heap_chunks/chunk_0.bin"});
    EXPECT_EQ(files_below(peer(layer).file_wal()->heap().dir()), std::vector<std::string>{});
    expect_sparse(peer(layer).ephemeral_dir() / "heap_chunks" / "chunk_0.bin");
  }
  // The chunk's length is the full kEphemeralChunkSize, even though expect_sparse showed few
  // blocks allocated.
  EXPECT_EQ(fs::file_size(peer(*first).ephemeral_dir() / "heap_chunks" / "chunk_0.bin"), kEphemeralChunkSize);

  // first and second are the last handles of their layers, and drop_layer then ends the runtime;
  // tmp_ is checked for emptiness only after all of this.
  first->reset();
  second->reset();
  drop_layer();
  EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string>{});
}

TEST_F(ConstructionTest, WorkingDirectoriesUnderADiskCachePath) {
  // With a disk cache, the first layer uses cache/ephemeral and cache/wal, and the conflict
  // cache's disk directory sits under cache/conflicts.
  const fs::path cache = tmp_.path() / "cache";
  VornFsConfig cfg = config();
  cfg.disk_cache = DiskCacheConfig::Enabled{cache.string(), 64 * kMiB};
  auto built = create(cfg);
  ASSERT_TRUE(built.has_value()) << display_text(built.error());
  ll_ = std::move(*built);
  EXPECT_EQ(peer(ll_).ephemeral_dir(), cache / "ephemeral");
  EXPECT_EQ(peer(ll_).file_wal()->heap().dir(), cache / "wal");
  EXPECT_EQ(peer(ll_).conflicts()->disk_directory().parent_path(), cache / "conflicts");
  // With 64 MiB: 67108864 - 13421772 = 53687092, and dividing by 16 with integer division gives
  // 3355443.
  EXPECT_EQ(peer(ll_).conflicts()->disk_capacity(), (64 * kMiB - 64 * kMiB / 5) / 16);
  expect_no_heap_mapped(*ll_);
  write_to_heaps(*ll_);
  EXPECT_EQ(files_below(cache / "ephemeral"), std::vector<std::string>{"heap_chunks/chunk_0.bin"});
  EXPECT_EQ(files_below(cache / "wal"), std::vector<std::string>{});
  expect_sparse(cache / "ephemeral" / "heap_chunks" / "chunk_0.bin");

  // A second layer on the same path keeps its heaps in private directories.
  auto other = create(cfg);
  ASSERT_TRUE(other.has_value()) << display_text(other.error());
  // This is the heap directory itself, not the ephemeral directory, so a chunk made by a write
  // lands directly in it rather than under heap_chunks.
  const fs::path other_eph = peer(*other).ephemeral().heap().dir();
  const fs::path other_wal = peer(*other).file_wal()->heap().dir();
  EXPECT_NE(other_eph, cache / "ephemeral" / "heap_chunks");
  EXPECT_NE(other_wal, cache / "wal");
  // Its ephemeral directory is the first layer's; its heaps are its own.
  EXPECT_EQ(files_below(other_eph), std::vector<std::string>{});
  EXPECT_FALSE(maps_below(other_eph));
  EXPECT_FALSE(maps_below(other_wal));
  write_to_heaps(**other);
  EXPECT_EQ(files_below(other_eph), std::vector<std::string>{"chunk_0.bin"});
  EXPECT_EQ(files_below(other_wal), std::vector<std::string>{});

  // The second layer's ephemeral heap directory is gone as soon as that layer is reset. Its WAL
  // directory and the first layer's directories are checked only after drop_layer, and no regular
  // file is left below cache.
  other->reset();
  EXPECT_FALSE(fs::exists(other_eph));
  drop_layer();
  EXPECT_FALSE(fs::exists(other_wal));
  EXPECT_FALSE(fs::exists(cache / "wal"));
  EXPECT_FALSE(fs::exists(cache / "ephemeral" / "heap_chunks"));
  EXPECT_EQ(files_below(cache), std::vector<std::string>{});
}

TEST_F(ConstructionTest, AFailedWriteBufferHeapDropsTheEphemeralHeap) {
  // Placing the WAL directory below a regular file makes it fail with ENOTDIR. The ephemeral
  // directory is not left behind either, so only the file remains in tmp_.
  std::ofstream(tmp_.path() / "file") << "x";
  VornFsConfig cfg = config();
  cfg.wal.dir = tmp_.path() / "file" / "wal";  // below a regular file
  auto built = create(std::move(cfg));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(display_text(built.error()), "system error: Not a directory (os error 20)");
  EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string>{"file"});
}

// A disk cache path that is a regular file fails in the data layer. The error comes back as a
// DataError, and no working directory is left beside the file.
TEST_F(ConstructionTest, AFailedDataLayerEndsTheConstruction) {
  VornFsConfig cfg = config();
  std::ofstream(tmp_.path() / "file") << "x";
  cfg.disk_cache = DiskCacheConfig::Enabled{(tmp_.path() / "file").string(), 64 * kMiB};
  auto built = create(std::move(cfg));
  ASSERT_FALSE(built.has_value());
  ASSERT_NE(built.error().get_if<DataError>(), nullptr) << debug_text(built.error());
  EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string>{"file"});
}

}  // namespace
}  // namespace vorn::core::testing
