/*
 * Tests the configuration records: the defaults field by field, value-initialisation matching
 * defaults(), TMPDIR being read when a record is built and not later, the "conflicts" cache sizes
 * for each memory and disk alternative with edge values, the whole-list replacement of set_orgs
 * and the access mode's debug names. TmpdirOverride scopes each TMPDIR change to one test because
 * the write-buffer directory depends on it.
 */
#include "vorn_core/config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "platform/debug/debug.hpp"

namespace vorn::core {
namespace {

using platform::debug::debug_text;

// Sets TMPDIR for one test and restores the previous value.
class TmpdirOverride {
 public:
  // Saves the current TMPDIR before changing it. A null value unsets the variable instead of
  // setting it.
  explicit TmpdirOverride(const char* value) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (value)
      ::setenv("TMPDIR", value, 1);
    else
      ::unsetenv("TMPDIR");
  }
  // Restores the saved value, or unsets TMPDIR when it was unset at construction.
  ~TmpdirOverride() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  // Empty when TMPDIR was unset, so the destructor unsets rather than setting an empty string.
  std::optional<std::string> old_;
};

TEST(VornFsConfigDefaults, EveryFieldHasItsDefault) {
  // TMPDIR is pinned so the expected write-buffer directory is known: /var/tmp/vorn-cfg joined
  // with vornfs-wal.
  TmpdirOverride tmp("/var/tmp/vorn-cfg");
  const VornFsConfig c = VornFsConfig::defaults();
  EXPECT_EQ(c.prefetch_max_depth, std::nullopt);
  EXPECT_EQ(c.prefetch_concurrency, 8u);
  EXPECT_EQ(c.prefetch_fill_threshold, 0.8);
  EXPECT_TRUE(c.prefetch_enabled);
  EXPECT_TRUE(std::holds_alternative<CacheMemoryConfig::Auto>(c.cache_memory.variant()));
  EXPECT_TRUE(std::holds_alternative<DiskCacheConfig::Disabled>(c.disk_cache.variant()));
  EXPECT_TRUE(c.orgs.empty());
  EXPECT_EQ(c.wal.dir, std::filesystem::path("/var/tmp/vorn-cfg/vornfs-wal"));
  EXPECT_EQ(c.wal.flush_idle, std::chrono::milliseconds(500));
  EXPECT_EQ(c.wal.flush_max_age, std::chrono::milliseconds(500));
  EXPECT_EQ(c.wal.sweep_interval, std::chrono::milliseconds(100));
  // 64 MiB is 64 * 1024 * 1024 = 67'108'864.
  EXPECT_EQ(c.wal.heap_chunk_size, 67'108'864u);
  EXPECT_EQ(c.api_base_url, "https://api.vorn.invalid");
  EXPECT_EQ(c.vcs_url, "https://vcs.vorn.invalid");
  EXPECT_EQ(c.uid, ::getuid());
  EXPECT_EQ(c.gid, ::getgid());
  EXPECT_EQ(c.access_mode, AccessMode::ReadWrite);
  // The defaults leave the "conflicts" cache 16 MiB of memory and no disk part.
  EXPECT_EQ(c.cache_memory.conflicts_memory_bytes(), 16'777'216u);
  EXPECT_EQ(c.disk_cache.conflicts_disk().has_value(), false);
  EXPECT_EQ(c.disk_cache.path(), std::nullopt);
}

// Regression: a value-initialised record had uid and gid 0, no endpoints and
// an empty write-buffer directory, unlike the defaults.
TEST(VornFsConfigDefaults, ValueInitialisedRecordIsTheDefaults) {
  TmpdirOverride tmp("/var/tmp/vorn-cfg");
  const VornFsConfig d = VornFsConfig::defaults();
  // Value-initialisation runs the default member initialisers, which read TMPDIR and the IDs just
  // as defaults() does.
  const VornFsConfig v{};
  EXPECT_EQ(v.prefetch_max_depth, d.prefetch_max_depth);
  EXPECT_EQ(v.prefetch_concurrency, d.prefetch_concurrency);
  EXPECT_EQ(v.prefetch_fill_threshold, d.prefetch_fill_threshold);
  EXPECT_EQ(v.prefetch_enabled, d.prefetch_enabled);
  // The cache variants are compared by alternative index only, since the defaults carry no
  // payload.
  EXPECT_EQ(v.cache_memory.variant().index(), d.cache_memory.variant().index());
  EXPECT_EQ(v.disk_cache.variant().index(), d.disk_cache.variant().index());
  EXPECT_EQ(v.orgs.size(), d.orgs.size());
  EXPECT_EQ(v.wal.dir, std::filesystem::path("/var/tmp/vorn-cfg/vornfs-wal"));
  EXPECT_EQ(v.wal.dir, d.wal.dir);
  EXPECT_EQ(WalConfig{}.dir, WalConfig::defaults().dir);
  EXPECT_EQ(v.wal.flush_idle, d.wal.flush_idle);
  EXPECT_EQ(v.wal.flush_max_age, d.wal.flush_max_age);
  EXPECT_EQ(v.wal.sweep_interval, d.wal.sweep_interval);
  EXPECT_EQ(v.wal.heap_chunk_size, d.wal.heap_chunk_size);
  EXPECT_EQ(v.api_base_url, d.api_base_url);
  EXPECT_EQ(v.vcs_url, d.vcs_url);
  EXPECT_EQ(v.uid, ::getuid());
  EXPECT_EQ(v.gid, ::getgid());
  EXPECT_EQ(v.access_mode, d.access_mode);
}

TEST(VornFsConfigDefaults, TemporaryDirectoryIsReadWhenTheDefaultsAreBuilt) {
  struct Case {
    const char* tmpdir;
    std::string wal_dir;
  };
  // Each case sets TMPDIR, or unsets it for nullptr, only while the defaults are built. An empty
  // value falls back to /tmp exactly like an unset one.
  const Case cases[] = {
      {"/srv/scratch", "/srv/scratch/vornfs-wal"},
      {"", "/tmp/vornfs-wal"},  // empty counts as unset
      {nullptr, "/tmp/vornfs-wal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wal_dir);
    // The lambda confines the override to building the record; its destructor has restored TMPDIR
    // before the later override is installed.
    VornFsConfig cfg = [&] {
      TmpdirOverride tmp(c.tmpdir);
      return VornFsConfig::defaults();
    }();
    // A later change of TMPDIR does not reach a record already built.
    TmpdirOverride later("/elsewhere");
    EXPECT_EQ(cfg.wal.dir, std::filesystem::path(c.wal_dir));
    // clone copies dir as stored, so it also keeps the build-time value.
    EXPECT_EQ(cfg.wal.clone().dir, std::filesystem::path(c.wal_dir));
  }
}

TEST(CacheMemoryConfigSizes, ConflictsMemoryCapacity) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    CacheMemoryConfig config;
    std::uint64_t conflicts;
  };
  // Disabled and Auto both give the fixed 16 MiB, and Bytes removes one fifth and then divides by
  // 16. The kMax case checks the subtraction order: n - n/5 stays below n, so no step wraps.
  const Case cases[] = {
      {CacheMemoryConfig::Disabled{}, 16'777'216},
      {CacheMemoryConfig::Auto{}, 16'777'216},
      {CacheMemoryConfig::Bytes{1'000}, 50},  // (1000 - 200) / 16
      {CacheMemoryConfig::Bytes{1'000'000'000}, 50'000'000},
      {CacheMemoryConfig::Bytes{0}, 0},
      {CacheMemoryConfig::Bytes{4}, 0},   // 4/5 = 0: (4 - 0) / 16 = 0
      {CacheMemoryConfig::Bytes{99}, 5},  // (99 - 19) / 16, integer divisions
      {CacheMemoryConfig::Bytes{kMax}, (kMax - kMax / 5) / 16},  // no overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conflicts);
    EXPECT_EQ(c.config.conflicts_memory_bytes(), c.conflicts);
  }
}

TEST(DiskCacheConfigSizes, PathAndConflictsDiskPart) {
  struct Case {
    DiskCacheConfig config;
    std::optional<std::string> path;
    std::optional<std::string> conflicts_dir;
    std::uint64_t conflicts_bytes;
  };
  // Disabled has no path and no disk part, so its 0 bytes is never compared. Auto takes 128 MiB =
  // 134'217'728. "/cache/" joins to "/cache/conflicts" without a doubled separator, and a relative
  // path stays relative.
  const Case cases[] = {
      {DiskCacheConfig::Disabled{}, std::nullopt, std::nullopt, 0},
      {DiskCacheConfig::Enabled{"/cache", 1'000'000'000}, "/cache", "/cache/conflicts", 50'000'000},
      {DiskCacheConfig::Enabled{"/cache/", 1'000}, "/cache/", "/cache/conflicts", 50},
      {DiskCacheConfig::Enabled{"rel", 0}, "rel", "rel/conflicts", 0},
      {DiskCacheConfig::Auto{"/cache"}, "/cache", "/cache/conflicts", 134'217'728},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value_or("(none)"));
    const auto path = c.config.path();
    // ASSERT ends the case before dereferencing when presence differs.
    ASSERT_EQ(path.has_value(), c.path.has_value());
    if (path) {
      EXPECT_EQ(*path, std::filesystem::path(*c.path));
    }
    const auto disk = c.config.conflicts_disk();
    ASSERT_EQ(disk.has_value(), c.conflicts_dir.has_value());
    if (disk) {
      EXPECT_EQ(disk->dir, std::filesystem::path(*c.conflicts_dir));
      EXPECT_EQ(disk->bytes, c.conflicts_bytes);
    }
  }
}

TEST(VornFsConfigOrgs, SetOrgsReplacesTheWholeList) {
  // Builds an organisation with one repository "site" and the key "key"; only the name varies.
  auto org = [](std::string name) {
    return OrgConfig{std::move(name), platform::trace::Secret<std::string>("key"), {{"site", std::nullopt}},
                     std::nullopt};
  };
  VornFsConfig c = VornFsConfig::defaults();
  c.set_orgs({org("a"), org("b")});
  ASSERT_EQ(c.orgs.size(), 2u);
  // The second call drops a and b rather than appending to them.
  c.set_orgs({org("c")});
  ASSERT_EQ(c.orgs.size(), 1u);
  EXPECT_EQ(c.orgs[0].name, "c");
  EXPECT_EQ(c.orgs[0].api_key.expose(), "key");
  // Exercises the rvalue overload on a temporary, then moves the result into a const record.
  const VornFsConfig moved = VornFsConfig::defaults().set_orgs({});
  EXPECT_TRUE(moved.orgs.empty());
}

TEST(AccessModeText, DebugNames) {
  EXPECT_EQ(debug_text(AccessMode::ReadOnly), "ReadOnly");
  EXPECT_EQ(debug_text(AccessMode::ReadWrite), "ReadWrite");
}

}  // namespace
}  // namespace vorn::core
