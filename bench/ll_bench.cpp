// The inode layer's warm paths against an in-memory repository:
//   - a walk of /acme/site/a/b/c.txt (five lookups) with the directories
//     pinned, as the path layer keeps them, and the file released after each
//     walk, so its entry is rebuilt from the cached listing every time;
//   - the listing of a directory of 10,000 entries whose tree is cached.
// Built on the inode-layer test fakes (no service, no network).
#include <benchmark/benchmark.h>

#include <string>

#include "vorn_core/vorn_ll/tests/lookup_test_support.hpp"

namespace vorn::core::testing {
namespace {

const sdk::CommitId kTreeA = oid(0x41);
const sdk::CommitId kTreeB = oid(0x42);
const sdk::CommitId kBigTree = oid(0x43);
constexpr int kBigEntries = 10'000;

class LlBench : public TreeFixture {
 public:
  LlBench() {
    auto& trees = site_->trees;
    trees[kRootTree].push_back(
        TreeItem{"a", TreeItemTarget(TreeItemTarget::Tree{kTreeA}), 0, 40000, TreeItemKind::Directory});
    trees[kRootTree].push_back(
        TreeItem{"big", TreeItemTarget(TreeItemTarget::Tree{kBigTree}), 0, 40000, TreeItemKind::Directory});
    trees[kTreeA] = {TreeItem{"b", TreeItemTarget(TreeItemTarget::Tree{kTreeB}), 0, 40000, TreeItemKind::Directory}};
    trees[kTreeB] = {TreeItem{"c.txt", TreeItemTarget(TreeItemTarget::Blob{oid(0x20)}), 3, 100644,
                              TreeItemKind::File}};
    TreeList& big = trees[kBigTree];
    for (int i = 0; i < kBigEntries; ++i)
      big.push_back(TreeItem{"file-" + std::to_string(i) + ".txt", TreeItemTarget(TreeItemTarget::Blob{oid(0x20)}),
                             3, 100644, TreeItemKind::File});
    VornFsConfig cfg = config({org_config("acme")});
    cfg.cache_memory = CacheMemoryConfig::Bytes{256u << 20};
    cfg.prefetch_enabled = false;
    ll_ = *create(std::move(cfg));
  }
  void TestBody() override {}

  std::pair<InodeRef, InodeAttr> step(std::uint64_t parent, const char* name) {
    auto r = run_awaitable(ll_->lookup(parent, name));
    if (!r) throw std::runtime_error(display_text(r.error()));
    return std::move(*r);
  }
  std::shared_ptr<VornLL>& ll() { return ll_; }
};

void BM_WarmLookupDepth5(benchmark::State& state) {
  LlBench env;
  // What the path layer's pin map holds after a first walk.
  auto org = env.step(kRootIno, "acme");
  auto site = env.step(kAcme, "site");
  auto a = env.step(site.first.addr(), "a");
  auto b = env.step(a.first.addr(), "b");
  (void)env.step(b.first.addr(), "c.txt");
  for (auto _ : state) {
    auto p1 = env.step(kRootIno, "acme");
    auto p2 = env.step(p1.first.addr(), "site");
    auto p3 = env.step(p2.first.addr(), "a");
    auto p4 = env.step(p3.first.addr(), "b");
    auto p5 = env.step(p4.first.addr(), "c.txt");
    benchmark::DoNotOptimize(p5.second.size);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarmLookupDepth5)->Unit(benchmark::kMicrosecond);

void BM_WarmListing10k(benchmark::State& state) {
  LlBench env;
  auto site = env.step(kAcme, "site");
  auto big = env.step(site.first.addr(), "big");
  auto first = run_awaitable(env.ll()->readdir(big.first));
  if (!first || first->entries.size() != kBigEntries) throw std::runtime_error("unexpected listing");
  for (auto _ : state) {
    auto listing = run_awaitable(env.ll()->readdir(big.first));
    benchmark::DoNotOptimize(listing->entries.data());
  }
  state.SetItemsProcessed(state.iterations() * kBigEntries);
}
BENCHMARK(BM_WarmListing10k)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorn::core::testing

BENCHMARK_MAIN();
