// Lookups racing on several threads: cold and warm names, releases and
// lookups again, failures of the listing they share.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/rt/runtime.hpp"
#include "platform/rt/time.hpp"
#include "vorn_core/vorn_ll/tests/lookup_test_support.hpp"
#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core::testing {
namespace {

namespace asio = boost::asio;

// Listings take a little while (and can be held or made to fail), so racing
// lookups overlap inside them.
class SlowTrees : public LiveBackend {
 public:
  // Every listing waits here first, so a test can close the gate to hold all listings and open it
  // to release them together.
  Gate tree_gate;
  // Read only after the gate and the pause, so setting it while listings are held makes every
  // listing then released fail.
  std::atomic<bool> trees_down{false};

  // Only listings are slowed; all other backend calls go straight to LiveBackend. The order of
  // gate, pause, failure check and real listing lets a held listing be made to fail without
  // changing the stored trees.
  Op<std::vector<TreeItem>> list_tree(sdk::CommitId tree) override {
    co_await tree_gate.pass();
    // The pause widens the window in which racing lookups of one directory arrive while its
    // listing is still in flight.
    co_await platform::rt::sleep(std::chrono::microseconds(300));
    // With trees_down set, the listing reports this failure; the second test expects each racer to
    // see it as "list_tree on res: " followed by the Internal status text.
    if (trees_down) fail("list_tree", "tree store down");
    co_return co_await LiveBackend::list_tree(tree);
  }
};

class LookupRace : public TreeFixture {
 protected:
  // Each repository is walked by only one round of the first test, so its call counts start from
  // zero.
  static constexpr int kRepos = 8;

  // Repositories r0..r7, each with the tree of "site" under its own tree IDs
  // (the tree cache is keyed by ID alone), so each starts cold.
  LookupRace() {
    for (int k = 0; k < kRepos; ++k) {
      const std::string name = "r" + std::to_string(k);
      auto backend = std::make_shared<SlowTrees>();
      // Tree IDs differ per repository: r3, for example, gets root oid(0x83) and docs oid(0xA3),
      // so no listing of one repository is served from another's cache entry.
      const sdk::CommitId root = oid(static_cast<std::uint8_t>(0x80 + k));
      const sdk::CommitId docs = oid(static_cast<std::uint8_t>(0xA0 + k));
      // Every revision resolves to the same change and commit, oid(1), whose tree is this
      // repository's own root.
      backend->revs = [](const sdk::Rev&) { return std::make_optional(std::make_pair(cid(1), oid(1))); };
      backend->commit_trees[oid(1)] = root;
      // The root listing is copied from the shared site data, then its docs entry is pointed at
      // this repository's own docs ID.
      backend->trees[root] = site_->trees[kRootTree];
      for (TreeItem& item : backend->trees[root]) {
        if (item.name == "docs") item.target = TreeItemTarget(TreeItemTarget::Tree{docs});
      }
      backend->trees[docs] = site_->trees[kDocsTree];
      backend->blobs = site_->blobs;
      repos_[name] = backend;
      // Kept with the concrete type so the tests can read counts and use the gate and failure
      // switch of repository k as slow_[k].
      slow_.push_back(backend);
      listing_.push_back(RepoEntry{name, "main"});
    }
  }

  // Without the prefetcher, whose background listings would race the counts.
  void build() {
    VornFsConfig cfg = config({org_config("acme")});
    cfg.prefetch_enabled = false;
    auto built = create(std::move(cfg));
    ASSERT_TRUE(built.has_value()) << display_text(built.error());
    ll_ = std::move(*built);
  }

  // Looks up the repository root, then `names` one below the other; every
  // pin, number and error is recorded under the mutex.
  asio::awaitable<void> walk(std::string repo, std::vector<std::string> names, bool drop_and_again) {
    // Each walk starts from the organisation, so every walk also races on resolving the repository
    // root.
    auto root = co_await ll_->lookup(kAcme, repo);
    record(repo, root);
    if (!root) co_return;
    std::uint64_t at = root->first.addr();
    std::string path = repo;
      for (const std::string& name : names) {
      path += "/" + name;
      auto found = co_await ll_->lookup(at, name);
      // Only the last name is dropped and looked up again. The pins on earlier names keep the
      // path's directories in the table, and the second lookup must give the same number, which
      // numbers_ checks.
      if (found && drop_and_again && name == names.back()) {
        found->first.reset();  // evicted unless another walker holds it
        found = co_await ll_->lookup(at, name);
      }
      record(path, found);
      if (!found) co_return;
      at = found->first.addr();
    }
  }

  // Takes the result by reference so the pin can be moved into held_, which keeps every successful
  // lookup's entry pinned until the test clears it. A failure is recorded as "path: message".
  void record(const std::string& path, Result<std::pair<InodeRef, InodeAttr>, LlError>& found) {
    std::lock_guard lock(mu_);
    if (!found) {
      errors_.push_back(path + ": " + display_text(found.error()));
      return;
    }
    numbers_[path].insert(found->first.addr());
    // The number in the attributes must be the pinned entry's own number.
    EXPECT_EQ(found->second.addr, found->first.addr()) << path;
    held_.push_back(std::move(found->first));
  }

  std::vector<std::shared_ptr<SlowTrees>> slow_;
  std::mutex mu_;
  // All numbers each path received; a set larger than one means two inodes for one name.
  std::map<std::string, std::set<std::uint64_t>> numbers_;  // GUARDED_BY(mu_)
  // Pins kept alive so each entry's refcount can be compared with how many walks reached it.
  std::vector<InodeRef> held_;                              // GUARDED_BY(mu_)
  std::vector<std::string> errors_;                         // GUARDED_BY(mu_)
};

TEST_F(LookupRace, ConcurrentLookupsOfOneNameStillGiveOneInodeAndOneListingPerDirectory) {
  build();
  // Only the pair docs then b.md goes below docs, so only a walk given it makes a second directory
  // listing necessary.
  const std::vector<std::vector<std::string>> paths = {
      {}, {"a.txt"}, {"docs"}, {"docs", "b.md"}, {"run.sh"}, {"link"}, {"debug.log"},
  };
  platform::rt::Runtime callers("race", 4);
  for (int k = 0; k < kRepos; ++k) {
    SCOPED_TRACE("seed " + std::to_string(k));
    const std::string repo = "r" + std::to_string(k);
    // A fixed seed per repository makes each round's choice of walks repeatable.
    std::mt19937 rng(static_cast<std::uint32_t>(1000 + k));
    bool below_docs = false;
    std::vector<platform::rt::JoinHandle<void>> tasks;
    for (int t = 0; t < 32; ++t) {
      const auto& names = paths[rng() % paths.size()];
      below_docs |= names.size() == 2;
      // About one walk in three drops its last pin and looks the name up again.
      tasks.push_back(callers.spawn(walk(repo, names, rng() % 3 == 0)));
    }
    for (auto& task : tasks) ASSERT_TRUE(callers.block_on(task.join()).has_value());

    std::lock_guard lock(mu_);
    EXPECT_EQ(errors_, std::vector<std::string>{});
    for (const auto& [path, numbers] : numbers_)
      EXPECT_EQ(numbers.size(), 1u) << path << " got more than one inode number";
    // Every pin counted on the one entry of its number.
    std::map<std::uint64_t, std::uint64_t> pins;
    for (const InodeRef& pin : held_) ++pins[pin.addr()];
    for (const auto& [addr, count] : pins) EXPECT_EQ(refcount(addr), count) << "inode " << addr;
    // All 32 walks resolved the repository root, yet only one commit was fetched.
    EXPECT_EQ(slow_[k]->count("get_commit"), 1);
    // One listing of the root serves every lookup below it; a second one happens only if some walk
    // reached b.md through docs.
    EXPECT_EQ(slow_[k]->count("list_tree"), below_docs ? 2 : 1) << "one listing per directory";
    // Cleared between rounds so each repository's numbers and pins are checked on their own;
    // errors_ stays, since it must already be empty.
    held_.clear();
    numbers_.clear();
  }
}

TEST_F(LookupRace, AFailedListingReachesEveryRacerAndTheNextLookupResolvesAfresh) {
  build();
  auto& backend = *slow_[0];
  // The root is resolved before listings are held, so all racers below wait on the listing of the
  // root tree oid(0x80).
  auto root = must_lookup(kAcme, "r0");
  const ObjectKey key = object_key(oid(0x80));
  const auto& trees = peer(ll_).vorn_data()->caches().trees();
  backend.trees_down = true;
  backend.tree_gate.close();

  platform::rt::Runtime callers("race", 4);
  constexpr int kRacers = 16;
  std::vector<platform::rt::JoinHandle<void>> tasks;
  const std::vector<std::string> names = {"a.txt", "docs", "run.sh", "nope"};
  // Sixteen racers over four names, one of them absent, all need the same root listing.
  for (int t = 0; t < kRacers; ++t) tasks.push_back(callers.spawn(walk("r0", {names[t % names.size()]}, false)));
  Loop loop;
  // Releasing only once all 16 racers are attached to the one pending fetch ensures that none
  // starts a listing of its own afterwards.
  ASSERT_TRUE(poll_until(loop, [&] { return trees->fetch_callers(key) == kRacers; }));
  backend.tree_gate.open();
  for (auto& task : tasks) ASSERT_TRUE(callers.block_on(task.join()).has_value());

  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(errors_.size(), static_cast<std::size_t>(kRacers));
    for (const std::string& e : errors_) {
      // Drops the "path: " prefix that record puts in front of each message.
      const std::string text = e.substr(e.find(": ") + 2);
      EXPECT_EQ(text, "list_tree on res: " +
                          display_text(sdk::Status{sdk::Status::Code::Internal, "tree store down"}))
          << e;
    }
    EXPECT_EQ(backend.count("list_tree"), 1) << "the racers shared one request";
    // held_ still holds the racers' pins on the root of r0, since their root lookups succeeded;
    // clearing releases them while the local root pin keeps that entry.
    held_.clear();
    errors_.clear();
  }
  // A failed listing binds no name under the root.
  for (const std::string& name : names) EXPECT_FALSE(peer(ll_).table().bound_addr(root.first.addr(), name).has_value());

  backend.trees_down = false;
  auto again = lookup(root.first.addr(), "a.txt");
  ASSERT_TRUE(again.has_value()) << display_text(again.error());
  // A second listing proves the failure was not cached.
  EXPECT_EQ(backend.count("list_tree"), 2);
}

}  // namespace
}  // namespace vorn::core::testing
