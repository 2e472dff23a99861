/*
 * Tests the registry that splits one memory budget among cache claims and hands out disk pools by
 * mount. It runs on a fake machine whose memory size, path devices and free space come from
 * FakeSystem's probes. Each test builds a registry with make(), then reads the results from three
 * places: the returned grants, the resizer callbacks the registry calls as shares change, and the
 * Warn events logged under kTarget. The last tests call parent_path and the real system-call
 * wrappers directly.
 */
#include "vorn_core/vorn_data/cache/cache_registry.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/trace/capture_layer.hpp"

namespace vorn::core {
namespace {

namespace trace = platform::trace;
// Trace target the registry logs under; warnings() and the budget test keep only events with this
// target.
constexpr std::string_view kTarget = "vorn_core::vorn_data::cache::registry";
constexpr std::uint64_t kGiB = 1ull << 30;

// A fake machine: its memory, and the paths that exist with their device and
// free space.
struct FakeSystem {
  // Physical memory reported to the registry; nullopt and zero are both logged as 8 GiB of total
  // RAM.
  std::optional<std::uint64_t> memory;
  struct Disk {
    dev_t dev;
    std::uint64_t free;
  };
  // Exact-match map from path to disk. Any path not listed fails with ENOENT, which makes the
  // registry walk up to an existing ancestor.
  std::map<std::string, Disk> paths;

  SystemProbes probes() const {
    SystemProbes p;
    p.physical_memory = [m = memory] { return m; };
    // The lambda captures a copy of paths, so later changes to sys_ do not reach a registry
    // already built; tests therefore set paths before make().
    p.stat = [paths = paths](const std::string& path, struct stat* out) {
      auto it = paths.find(path);
      if (it == paths.end()) return ENOENT;
      *out = {};
      out->st_dev = it->second.dev;
      return 0;
    };
    p.statvfs = [paths = paths](const std::string& path, struct statvfs* out) {
      auto it = paths.find(path);
      if (it == paths.end()) return ENOENT;
      *out = {};
      // With a fragment size of 1, f_bavail is itself the free byte count, so `free` is read as
      // bytes.
      out->f_frsize = 1;
      out->f_bavail = it->second.free;
      return 0;
    };
    return p;
  }
};

// Accepts the field whether it was logged signed or unsigned. A missing field fails the test and
// returns 0, so the checks after it still run.
std::uint64_t u64_field(const trace::CapturedEvent& e, std::string_view name) {
  for (const auto& f : e.fields)
    if (f.name == name) {
      if (const auto* v = std::get_if<std::uint64_t>(&f.value)) return *v;
      if (const auto* v = std::get_if<std::int64_t>(&f.value)) return static_cast<std::uint64_t>(*v);
    }
  ADD_FAILURE() << "no numeric field " << name;
  return 0;
}
std::string text_field(const trace::CapturedEvent& e, std::string_view name) {
  for (const auto& f : e.fields)
    if (f.name == name)
      if (const auto* v = std::get_if<std::string>(&f.value)) return *v;
  ADD_FAILURE() << "no text field " << name;
  return {};
}

class CacheRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = trace::install_test_capture();
    ASSERT_NE(capture_, nullptr);
    sys_.memory = 16 * kGiB;
    // Root is device 1 with 50 GiB free; /data is device 2 and /other is device 3, each with 20
    // GiB. Paths not listed resolve through their ancestors.
    sys_.paths = {{"/", {1, 50 * kGiB}}, {"/data", {2, 20 * kGiB}}, {"/other", {3, 20 * kGiB}}};
  }
  std::unique_ptr<CacheRegistry> make() {
    auto r = std::make_unique<CacheRegistry>(sys_.probes());
    // Building the registry logs an info event; clearing afterwards leaves only the events caused
    // by the test's own calls.
    capture_->clear();
    return r;
  }
  std::vector<trace::CapturedEvent> warnings() {
    std::vector<trace::CapturedEvent> out;
    for (auto& e : capture_->events_for(kTarget))
      if (e.level == trace::Level::Warn) out.push_back(e);
    return out;
  }

  std::shared_ptr<trace::CaptureLayer> capture_;
  FakeSystem sys_;
};

const DiskCacheConfig kNoDisk = DiskCacheConfig::Disabled{};

TEST_F(CacheRegistryTest, BudgetFollowsPhysicalMemory) {
  struct Case {
    std::optional<std::uint64_t> memory;
    std::uint64_t budget;
  };
  // The cases fit a budget of one thirty-second of memory with a 320 MiB floor. 16 GiB gives 512
  // MiB and 64 GiB gives 2 GiB, while 4 GiB, 512 MiB, unknown and zero memory all give 320 MiB.
  const Case cases[] = {{16 * kGiB, 512ull << 20}, {64 * kGiB, 2 * kGiB}, {4 * kGiB, 320ull << 20},
                        {512ull << 20, 320ull << 20}, {std::nullopt, 320ull << 20}, {0, 320ull << 20}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.memory.value_or(0));
    sys_.memory = tc.memory;
    capture_->clear();
    CacheRegistry r(sys_.probes());
    EXPECT_EQ(r.memory_budget(), tc.budget);
    auto ev = capture_->events_for(kTarget);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, trace::Level::Info);
    EXPECT_EQ(ev[0].message, "cache registry initialized");
    // Unknown or zero memory is reported in the event as 8 GiB of RAM.
    EXPECT_EQ(u64_field(ev[0], "total_ram"), tc.memory.value_or(0) == 0 ? 8 * kGiB : *tc.memory);
    EXPECT_EQ(u64_field(ev[0], "memory_budget"), tc.budget);
  }
}

TEST_F(CacheRegistryTest, SecondAutomaticClaimHalvesTheFirstBeforeClaimReturns) {
  auto r = make();
  std::vector<std::uint64_t> first_calls, second_calls;
  auto a = r->claim(true, 0, kNoDisk);
  EXPECT_EQ(a.memory_bytes, 536870912u);
  // set_resizer calls the new callback at once with the claim's current share, so 512 MiB arrives
  // before any second claim exists.
  r->set_resizer(a.id, [&](std::uint64_t s) { first_calls.push_back(s); });
  EXPECT_EQ(first_calls, std::vector<std::uint64_t>{536870912});
  // The second claim re-sizes the first to half before claim returns, which is why first_calls
  // already holds 256 MiB on the next line.
  auto b = r->claim(true, 0, kNoDisk);
  EXPECT_EQ(b.memory_bytes, 268435456u);
  EXPECT_EQ(first_calls, (std::vector<std::uint64_t>{536870912, 268435456}));
  r->set_resizer(b.id, [&](std::uint64_t s) { second_calls.push_back(s); });
  EXPECT_EQ(second_calls, std::vector<std::uint64_t>{268435456});
  // Releasing a gives its share back: b is re-sized to the whole 512 MiB, and a's callback is not
  // called again.
  r->release(a.id);
  EXPECT_EQ(second_calls, (std::vector<std::uint64_t>{268435456, 536870912}));
  EXPECT_EQ(first_calls.size(), 3u);  // the re-size of b's set_resizer; nothing after release
}

TEST_F(CacheRegistryTest, TwentyOneAutomaticClaimsExhaustTheBudget) {
  sys_.memory = 4 * kGiB;  // 320 MiB budget
  auto r = make();
  std::vector<std::uint64_t> last(21, 99);
  for (int i = 0; i < 20; ++i) {
    auto g = r->claim(true, 0, kNoDisk);
    // Claim i (counting from zero) gets the budget split i+1 ways, e.g. 335544320 / 3 = 111848106
    // for the third claim. Each earlier claim is re-sized to the same share.
    EXPECT_EQ(g.memory_bytes, 335544320u / static_cast<std::uint64_t>(i + 1));
    r->set_resizer(g.id, [&last, i](std::uint64_t s) { last[i] = s; });
  }
  EXPECT_TRUE(warnings().empty());
  // After twenty claims each share is 335544320 / 20 = 16777216, exactly 16 MiB, and it is still
  // granted.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(last[i], 16777216u);

  auto g21 = r->claim(true, 0, kNoDisk);
  // A 21st claim would make each share 335544320 / 21 = 15978300. Instead of that smaller share,
  // every automatic claim, new and old, gets zero, and the warning logs 15978300 as per_auto.
  EXPECT_EQ(g21.memory_bytes, 0u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(last[i], 0u) << i;
  auto w = warnings();
  ASSERT_EQ(w.size(), 2u);  // the new claim's share, then the re-size
  for (const auto& e : w) {
    EXPECT_EQ(e.message, "cache memory budget exhausted — auto-sized caches will be minimal");
    EXPECT_EQ(u64_field(e, "memory_budget"), 335544320u);
    EXPECT_EQ(u64_field(e, "explicit_claimed"), 0u);
    EXPECT_EQ(u64_field(e, "auto_count"), 21u);
    EXPECT_EQ(u64_field(e, "per_auto"), 15978300u);
  }
}

TEST_F(CacheRegistryTest, ExplicitClaimsOverBudgetLeaveAutomaticClaimsNothing) {
  auto r = make();  // 512 MiB
  // Explicit claims get the bytes they ask for and log nothing, even though together they exceed
  // the 512 MiB budget.
  auto e1 = r->claim(false, 400ull << 20, kNoDisk);
  auto e2 = r->claim(false, 200ull << 20, kNoDisk);
  EXPECT_EQ(e1.memory_bytes, 400ull << 20);
  EXPECT_EQ(e2.memory_bytes, 200ull << 20);
  EXPECT_TRUE(warnings().empty());  // only explicit claims: nothing computed
  std::vector<std::uint64_t> explicit_calls;
  r->set_resizer(e1.id, [&](std::uint64_t s) { explicit_calls.push_back(s); });
  // Automatic claims share only what explicit claims leave. 512 MiB minus 600 MiB leaves nothing,
  // so per_auto is zero.
  auto a = r->claim(true, 0, kNoDisk);
  EXPECT_EQ(a.memory_bytes, 0u);
  auto w = warnings();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(u64_field(w[0], "explicit_claimed"), 600ull << 20);
  EXPECT_EQ(u64_field(w[0], "per_auto"), 0u);
  EXPECT_TRUE(explicit_calls.empty());  // explicit claims are never re-sized
}

TEST_F(CacheRegistryTest, DiskPoolAtTheFreeSpaceBoundary) {
  struct Case {
    std::uint64_t free;
    std::uint64_t disk_bytes;
    bool warned;
    std::uint64_t warned_pool;
  };
  // The pool is a tenth of free space. 1048576000 / 10 = 104857600 (100 MiB) is accepted. One byte
  // less gives 104857599, which is under the minimum, so the disk is disabled and the warning
  // reports that pool.
  const Case cases[] = {{1048576000, 104857600, false, 0}, {1048575999, 0, true, 104857599}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.free);
    sys_.paths["/data"].free = tc.free;
    auto r = make();
    auto g = r->claim(true, 0, DiskCacheConfig::Auto{"/data/cache"});
    EXPECT_EQ(g.disk_bytes, tc.disk_bytes);
    EXPECT_EQ(g.disk_path.has_value(), !tc.warned);
    auto w = warnings();
    ASSERT_EQ(w.size(), tc.warned ? 1u : 0u);
    if (tc.warned) {
      EXPECT_EQ(w[0].message, "disk cache pool below minimum bundle size — disk disabled");
      EXPECT_EQ(u64_field(w[0], "disk_free"), tc.free);
      EXPECT_EQ(u64_field(w[0], "pool"), tc.warned_pool);
      EXPECT_EQ(text_field(w[0], "path"), "/data/cache");
    }
  }
}

TEST_F(CacheRegistryTest, MissingPathUsesItsNearestExistingAncestor) {
  auto r = make();
  // mount_id walks up from a missing path to its nearest existing ancestor, so /data/not/yet/made
  // resolves to /data's device 2.
  EXPECT_EQ(r->mount_id("/data/not/yet/made"), 2);
  EXPECT_EQ(r->mount_id("/nowhere"), 1);  // falls back to the root
  auto g = r->claim(true, 0, DiskCacheConfig::Auto{"/data/not/yet/made"});
  EXPECT_EQ(g.disk_bytes, 2 * kGiB);  // 20 GiB free on /data, a tenth
  // The grant keeps the requested path even though it does not exist yet.
  EXPECT_EQ(g.disk_path, "/data/not/yet/made");
}

TEST_F(CacheRegistryTest, UnknownMountDisablesTheDisk) {
  // With no path known, not even the root, the walk up finds no device at all.
  sys_.paths.clear();
  auto r = make();
  auto g = r->claim(true, 0, DiskCacheConfig::Auto{"/data/cache"});
  EXPECT_EQ(g.disk_bytes, 0u);
  EXPECT_FALSE(g.disk_path.has_value());
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message, "could not determine mount id for disk cache path — disk disabled");
  EXPECT_EQ(text_field(w[0], "path"), "/data/cache");
}

TEST_F(CacheRegistryTest, FirstAutomaticClaimantPerDiskWins) {
  auto r = make();
  auto first = r->claim(true, 0, DiskCacheConfig::Auto{"/data/a"});
  EXPECT_TRUE(first.disk_path.has_value());
  // /data/b is on the same device 2 as /data/a, so first-wins applies per mount id, not per path.
  auto second = r->claim(true, 0, DiskCacheConfig::Auto{"/data/b"});
  EXPECT_FALSE(second.disk_path.has_value());
  EXPECT_EQ(second.disk_bytes, 0u);
  auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].message,
            "disk cache pool already claimed by another VornFileSystem on this mount — new bundle will run "
            "memory-only. Set DiskCacheConfig::Enabled { max_size_bytes } to opt out of the first-wins rule.");
  EXPECT_EQ(text_field(w[0], "path"), "/data/b");
  EXPECT_EQ(u64_field(w[0], "mount_id"), 2u);

  // /other is device 3, a mount no claim holds yet, so this claim gets a pool.
  auto other_disk = r->claim(true, 0, DiskCacheConfig::Auto{"/other/c"});
  EXPECT_TRUE(other_disk.disk_path.has_value());

  // The refused claim (pool 0) does not block; releasing the winner frees the disk.
  r->release(first.id);
  auto third = r->claim(true, 0, DiskCacheConfig::Auto{"/data/c"});
  EXPECT_EQ(third.disk_path, "/data/c");
  EXPECT_EQ(third.disk_bytes, 2 * kGiB);
}

TEST_F(CacheRegistryTest, ExplicitDiskClaimBlocksLaterAutomaticOnesOnlyInThatOrder) {
  {
    auto r = make();
    // The explicit claim takes its stated path and size and holds the mount, so the automatic
    // claim after it gets no disk.
    auto e = r->claim(false, 0, DiskCacheConfig::Enabled{"/data/e", 5000});
    EXPECT_EQ(e.disk_path, "/data/e");
    EXPECT_EQ(e.disk_bytes, 5000u);
    auto a = r->claim(true, 0, DiskCacheConfig::Auto{"/data/a"});
    EXPECT_FALSE(a.disk_path.has_value());
  }
  {
    auto r = make();
    auto a = r->claim(true, 0, DiskCacheConfig::Auto{"/data/a"});
    // In this order the explicit claim is not refused: the first-wins refusal applies only to
    // automatic claims.
    auto e = r->claim(false, 0, DiskCacheConfig::Enabled{"/data/e", 5000});
    EXPECT_TRUE(a.disk_path.has_value());
    EXPECT_TRUE(e.disk_path.has_value());
  }
}

TEST_F(CacheRegistryTest, ExplicitDiskOfZeroBytesKeepsItsPath) {
  auto r = make();
  // An explicit size of zero still keeps the path, whereas an automatic pool under the minimum
  // loses it.
  auto g = r->claim(false, 0, DiskCacheConfig::Enabled{"/data/e", 0});
  EXPECT_EQ(g.disk_path, "/data/e");
  EXPECT_EQ(g.disk_bytes, 0u);
}

TEST_F(CacheRegistryTest, ClaimIdsCountUpAcrossReleases) {
  auto r = make();
  // Automatic and explicit claims draw ids from one counter, and released ids are not reused.
  EXPECT_EQ(r->claim(true, 0, kNoDisk).id, 0u);
  EXPECT_EQ(r->claim(false, 5, kNoDisk).id, 1u);
  r->release(0);
  r->release(1);
  r->release(77);  // unknown: only re-sizes
  EXPECT_EQ(r->claim(true, 0, kNoDisk).id, 2u);
}

TEST_F(CacheRegistryTest, ResizerForUnknownIdIsDroppedUncalled) {
  auto r = make();
  (void)r->claim(true, 0, kNoDisk);
  bool called = false;
  auto token = std::make_shared<int>(0);
  // The lambda holds a copy of token, so a use count back at 1 shows the registry destroyed the
  // callback instead of storing it.
  r->set_resizer(42, [&called, token](std::uint64_t) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(token.use_count(), 1);  // not kept
}

TEST_F(CacheRegistryTest, ReleaseDropsTheCallbackAndWhatItHolds) {
  auto r = make();
  auto g = r->claim(true, 0, kNoDisk);
  auto held = std::make_shared<int>(0);
  // The lambda's copy of held raises the count to 2 while the registry keeps the callback; release
  // must destroy the callback, not merely stop calling it.
  r->set_resizer(g.id, [held](std::uint64_t) {});
  EXPECT_EQ(held.use_count(), 2);
  r->release(g.id);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(ParentPath, Table) {
  struct Case {
    std::string_view path;
    std::optional<std::string> parent;
  };
  // Trailing slashes are ignored, and the root and the empty string have no parent. A bare
  // relative name has the empty string as its parent. In //x//y the slashes before the last part
  // are dropped but the leading // stays.
  const Case cases[] = {{"/a/b", "/a"},  {"/a/b/", "/a"}, {"/a", "/"},          {"/", std::nullopt},
                        {"a", ""},       {"a/b", "a"},    {"", std::nullopt},   {"//x//y", "//x"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    EXPECT_EQ(parent_path(tc.path), tc.parent);
  }
}

TEST(SystemCalls, PathWithNulIsRefusedWithoutACall) {
  struct stat st{};
  struct statvfs vfs{};
  // The explicit length of 6 keeps the embedded NUL. Passed as a C string the path would become
  // /tmp, so both wrappers return EINVAL instead.
  const std::string bad("/tmp\0x", 6);
  EXPECT_EQ(stat_path(bad, &st), EINVAL);
  EXPECT_EQ(statvfs_path(bad, &vfs), EINVAL);
  // A plain path still reaches the real stat, which shows the EINVAL above comes from the NUL
  // check.
  EXPECT_EQ(stat_path("/", &st), 0);
}

TEST(SystemCalls, RealMountIdOfAMissingPathIsItsAncestorsDevice) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "vorn-registry-XXXXXX").string();
  // mkdtemp makes a real, uniquely named directory; its device number is the expected mount id for
  // anything missing below it.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  struct stat st{};
  ASSERT_EQ(::stat(tmpl.c_str(), &st), 0);
  CacheRegistry r(SystemProbes::real());
  EXPECT_EQ(r.mount_id(tmpl + "/not/there"), static_cast<std::int64_t>(st.st_dev));
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace vorn::core
