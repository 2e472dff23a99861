// Test support for the inode layer: a fixture that builds a VornLL over the
// data layer's fake doors (vorn_data_test_support.hpp), with its working
// directories in a private TMPDIR and its sweeper on a runtime of its own,
// helpers that enter inodes directly into the table, and a notifier double
// that records its calls and can hold pins for the owner.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/tests/scoped_env.hpp"
#include "platform/base/tests/scratch_dir.hpp"
#include "platform/debug/display.hpp"
#include "platform/rt/runtime.hpp"
#include "vorn_core/vorn_data/tests/vorn_data_test_support.hpp"
#include "vorn_core/vorn_ll/tests/vorn_ll_test_peer.hpp"
#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core::testing {

// Records every call; `hold` gives it a pin that `forget_inode` releases, as
// the path layer's pin map does.
class RecordingNotifier : public KernelCacheNotifier {
 public:
  struct Forget {
    std::uint64_t addr;
    std::optional<std::uint64_t> refcount_seen;  // of the entry when called; none when absent
  };

  void attach(std::weak_ptr<VornLL> ll) { ll_ = std::move(ll); }
  void hold(InodeRef pin) {
    std::lock_guard lock(mu_);
    held_.insert_or_assign(pin.addr(), std::move(pin));
  }
  std::vector<Forget> forgets() const {
    std::lock_guard lock(mu_);
    return forgets_;
  }
  std::vector<InvalidationTarget> invalidations() const {
    std::lock_guard lock(mu_);
    return invalidated_;
  }

  void invalidate(InvalidationTarget target) override {
    std::lock_guard lock(mu_);
    invalidated_.push_back(std::move(target));
  }
  void forget_inode(std::uint64_t addr) override {
    std::optional<std::uint64_t> seen;
    if (auto ll = ll_.lock())
      if (auto e = peer(ll).table().entry(addr)) seen = e->refcount;
    InodeRef dropped;  // released after the lock, as an owner must
    std::lock_guard lock(mu_);
    forgets_.push_back({addr, seen});
    if (auto it = held_.find(addr); it != held_.end()) {
      dropped = std::move(it->second);
      held_.erase(it);
    }
  }
  struct RemoteChange {
    std::string org;
    std::string repo;
    std::vector<FileChange> changes;
    friend bool operator==(const RemoteChange&, const RemoteChange&) = default;
  };
  std::vector<RemoteChange> remote_changes() const {
    std::lock_guard lock(mu_);
    return remote_;
  }
  void remote_repo_changed(std::string org, std::string repo, std::vector<FileChange> changes) override {
    std::lock_guard lock(mu_);
    remote_.push_back({std::move(org), std::move(repo), std::move(changes)});
  }

 private:
  mutable std::mutex mu_;
  std::weak_ptr<VornLL> ll_;
  std::vector<Forget> forgets_;
  std::vector<InvalidationTarget> invalidated_;
  std::map<std::uint64_t, InodeRef> held_;
  std::vector<RemoteChange> remote_;
};

inline OrgConfig org_config(std::string name, std::string key = "key",
                            std::optional<std::set<std::string>> mounted = std::nullopt) {
  return OrgConfig{std::move(name), platform::trace::Secret<std::string>(std::move(key)), {}, std::move(mounted)};
}

class LlFixture : public DataFixture {
 protected:
  LlFixture() : tmpdir_env_("TMPDIR", tmp_.path().string()) {}
  ~LlFixture() override {
    // The layer first, then the runtime (which ends the sweeper).
    ll_.reset();
    runtime_.reset();
  }

  VornFsConfig config(std::vector<OrgConfig> orgs = {}) const {
    VornFsConfig cfg = VornFsConfig::defaults();
    cfg.cache_memory = CacheMemoryConfig::Bytes{1 << 20};
    cfg.set_orgs(std::move(orgs));
    return cfg;
  }

  Result<std::shared_ptr<VornLL>, LlError> create(VornFsConfig cfg,
                                                  std::shared_ptr<KernelCacheNotifier> notifier = nullptr) {
    VornLL::Options options;
    options.data.registry = &registry_;
    options.data.config_env = ConfigEnv{std::nullopt, std::nullopt, "/nonexistent"};
    options.data.services = services();
    options.data.clock = [this] { return now_; };
    options.runtime = runtime_.get();
    return run_awaitable(VornLL::create(std::move(cfg), std::move(notifier), std::move(options)));
  }

  // Builds `ll_` with organisation "acme" (number 2) and a notifier double.
  void build_ll(std::vector<OrgConfig> orgs = {org_config("acme")}) {
    notifier_ = std::make_shared<RecordingNotifier>();
    auto built = create(config(std::move(orgs)), notifier_);
    ASSERT_TRUE(built.has_value()) << platform::debug::display_text(built.error());
    ll_ = std::move(*built);
    notifier_->attach(ll_);
  }

  InodeEntry make_entry(std::uint64_t parent, std::uint64_t addr, std::string name, InodeType itype,
                        InodeBacking backing) const {
    InodeEntry e;
    e.parent = parent;
    e.crtime = e.mtime = std::chrono::system_clock::now();
    e.addr = addr;
    e.perm = itype == InodeType::Directory ? 0755 : 0644;
    e.itype = itype;
    e.name = std::move(name);
    e.backing = std::move(backing);
    return e;
  }

  // Binds (parent, name) and enters an unpinned entry under its number.
  std::uint64_t add(std::uint64_t parent, const std::string& name, InodeType itype, InodeBacking backing) {
    const std::uint64_t addr = peer(ll_).table().bind_addr(parent, name);
    InodeEntry e = make_entry(parent, addr, name, itype, std::move(backing));
    peer(ll_).table().entry_slot(addr).emplace(std::move(e));
    return addr;
  }
  std::uint64_t add_dir(std::uint64_t parent, const std::string& name, std::uint8_t tree = 0x10) {
    return add(parent, name, InodeType::Directory, InodeBacking::Stored{StoredObject::Tree{oid(tree)}});
  }
  std::uint64_t add_file(std::uint64_t parent, const std::string& name, std::uint8_t blob = 0x20) {
    return add(parent, name, InodeType::File, InodeBacking::Stored{StoredObject::Blob{oid(blob)}});
  }

  std::uint64_t refcount(std::uint64_t addr) const {
    auto e = peer(ll_).table().entry(addr);
    EXPECT_TRUE(e.has_value()) << "no entry " << addr;
    return e ? e->refcount : 0;
  }

  platform::testing::ScratchDir tmp_{"vorn-ll-test"};
  platform::testing::ScopedEnv tmpdir_env_;
  std::unique_ptr<platform::rt::Runtime> runtime_ = std::make_unique<platform::rt::Runtime>("ll-test", 2);
  std::shared_ptr<RecordingNotifier> notifier_;
  std::shared_ptr<VornLL> ll_;
};

}  // namespace vorn::core::testing
