#include "vorn_core/prefetch/prefetch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/tests/eventually.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/time.hpp"
#include "platform/rt/watch.hpp"
#include "platform/trace/capture_layer.hpp"
#include "vorn/vcs.pb.h"
#include "vorn_core/vorn_data/tests/vorn_data_test_support.hpp"

namespace vorn::core::testing {
namespace {

namespace asio = boost::asio;
namespace rt = platform::rt;
namespace trace = platform::trace;
using platform::debug::display_text;
using platform::testing::eventually;
using namespace std::chrono_literals;

// More distinct IDs than oid(n) gives: n in the first four bytes.
sdk::CommitId id(std::uint32_t n) {
  sdk::CommitId::Bytes b{};
  b.fill(0x77);
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return sdk::CommitId(b);
}

TreeItem file(std::string name, sdk::CommitId blob, std::uint64_t size) {
  return TreeItem{std::move(name), TreeItemTarget::Blob{blob}, size, 100644, TreeItemKind::File};
}
TreeItem dir(std::string name, sdk::CommitId tree) {
  return TreeItem{std::move(name), TreeItemTarget::Tree{tree}, 0, 40000, TreeItemKind::Directory};
}

// A gate that tasks on any thread wait at while it is closed.
class ThreadGate {
 public:
  ThreadGate() {
    auto [tx, rx] = rt::make_watch<bool>(false);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  void open() { tx_->send_replace(true); }
  asio::awaitable<void> pass() {
    rt::WatchReceiver<bool> rx = *rx_;
    while (!rx.borrow_and_update()) {
      if (!(co_await rx.changed())) co_return;
    }
  }

 private:
  std::optional<rt::WatchSender<bool>> tx_;
  std::optional<rt::WatchReceiver<bool>> rx_;
};

// A repository whose listings and blob reads are counted per ID, may be
// held at a gate, fail once, and are safe from any thread. The trees,
// blobs and gates are set up before a walk starts and only read after.
class WalkBackend : public FakeBackend {
 public:
  std::map<sdk::CommitId, std::shared_ptr<ThreadGate>> tree_gates;
  std::shared_ptr<ThreadGate> blob_gate;  // every blob read waits here when set

  void fail_blob_once(const sdk::CommitId& blob) {
    std::lock_guard lock(mu_);
    failing_blobs_.insert(blob);
  }
  void fail_tree_once(const sdk::CommitId& tree) {
    std::lock_guard lock(mu_);
    failing_trees_.insert(tree);
  }

  int tree_calls(const sdk::CommitId& tree) const { return count(tree_calls_, tree); }
  int blob_calls(const sdk::CommitId& blob) const { return count(blob_calls_, blob); }
  int total_blob_calls() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [_, c] : blob_calls_) n += c;
    return n;
  }
  int in_flight() const {
    std::lock_guard lock(mu_);
    return in_flight_;
  }
  int max_in_flight() const {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }

  Op<std::vector<TreeItem>> list_tree(sdk::CommitId tree) override {
    bool fail;
    {
      std::lock_guard lock(mu_);
      ++tree_calls_[tree];
      fail = failing_trees_.erase(tree) > 0;
    }
    if (auto g = tree_gates.find(tree); g != tree_gates.end()) co_await g->second->pass();
    if (fail) co_return Err(backend_failure("list_tree", display_text(tree), "unavailable"));
    auto it = trees.find(tree);
    if (it == trees.end()) co_return Err(backend_failure("list_tree", display_text(tree), "tree not found"));
    co_return it->second;
  }

  Op<Bytes> get_blob(sdk::CommitId blob, std::uint64_t, std::uint64_t) override {
    bool fail;
    {
      std::lock_guard lock(mu_);
      ++blob_calls_[blob];
      fail = failing_blobs_.erase(blob) > 0;
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    }
    if (blob_gate) co_await blob_gate->pass();
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    if (fail) co_return Err(backend_failure("get_blob", display_text(blob), "boom"));
    auto it = blobs.find(blob);
    if (it == blobs.end()) co_return Err(backend_failure("get_blob", display_text(blob), "blob not found"));
    co_return it->second;
  }

 private:
  int count(const std::map<sdk::CommitId, int>& calls, const sdk::CommitId& key) const {
    std::lock_guard lock(mu_);
    auto it = calls.find(key);
    return it == calls.end() ? 0 : it->second;
  }

  mutable std::mutex mu_;
  std::map<sdk::CommitId, int> tree_calls_;   // guarded by mu_
  std::map<sdk::CommitId, int> blob_calls_;   // guarded by mu_
  std::set<sdk::CommitId> failing_trees_;     // guarded by mu_
  std::set<sdk::CommitId> failing_blobs_;     // guarded by mu_
  int in_flight_ = 0;                         // guarded by mu_
  int max_in_flight_ = 0;                     // guarded by mu_
};

// A VornData over one WalkBackend ("acme"/"site") whose listings are not
// cached, so every walk of a tree shows as a backend call. Walks run on a
// runtime of `threads()` threads: one makes the order of task steps fixed.
class PrefetchTest : public DataFixture {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<WalkBackend>();
    backend_->revs = [](const sdk::Rev&) { return std::make_pair(cid(1), oid(1)); };
    backend_->trees_cacheable = false;
    repos_["site"] = backend_;
    build();
    ensure("site");
    runtime_ = std::make_unique<rt::Runtime>("prefetch-test", threads());
    capture_ = trace::install_test_capture();
    ASSERT_NE(capture_, nullptr);
    capture_->clear();
  }

  void TearDown() override {
    if (prefetcher_) settle();
    prefetcher_.reset();
    runtime_.reset();
  }

  virtual std::size_t threads() const { return 1; }

  // A fresh data layer, backend, runtime and log for the next case of a table.
  void restart() {
    TearDown();
    SetUp();
  }

  void make(PrefetchSettings settings = {}, std::uint64_t budget = std::uint64_t{1} << 40) {
    prefetcher_ = Prefetcher::create(data_, settings, budget, *runtime_);
  }
  void start(const sdk::CommitId& tree) { prefetcher_->start("acme", "site", tree); }

  // Waits until no walk runs (bounded).
  void settle() {
    auto idle = runtime_->block_on(rt::timeout(10s, prefetcher_->wait_idle()));
    ASSERT_TRUE(idle.has_value()) << "runtime: " << display_text(idle.error());
    EXPECT_TRUE(idle->has_value()) << "walks still running";
  }

  // A blob of `size` bytes under `blob`.
  void add_blob(const sdk::CommitId& blob, std::size_t size) {
    backend_->blobs[blob] = Bytes(size, static_cast<std::uint8_t>(size));
  }
  std::shared_ptr<ThreadGate> gate_tree(const sdk::CommitId& tree) {
    auto gate = std::make_shared<ThreadGate>();
    backend_->tree_gates[tree] = gate;
    return gate;
  }
  bool cached(const sdk::CommitId& blob) const { return data_->caches().blobs()->in_memory(object_key(blob)); }

  std::vector<trace::CapturedEvent> prefetch_events() const { return capture_->events_for(kPrefetchTarget); }

  std::shared_ptr<WalkBackend> backend_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<Prefetcher> prefetcher_;
  std::shared_ptr<trace::CaptureLayer> capture_;
};

TEST_F(PrefetchTest, SettingsComeFromTheConfigurationAndTheThresholdIsClamped) {
  VornFsConfig config = VornFsConfig::defaults();
  config.prefetch_max_depth = 3;
  config.prefetch_concurrency = 2;
  config.prefetch_fill_threshold = 0.4;
  PrefetchSettings s = PrefetchSettings::from_config(config);
  EXPECT_EQ(s.max_depth, std::optional<std::uint64_t>(3));
  EXPECT_EQ(s.concurrency, 2u);
  EXPECT_EQ(s.fill_threshold, 0.4);

  struct Case {
    double given;
    double used;
  };
  for (const Case& c : {Case{-0.5, 0.0}, Case{0.0, 0.0}, Case{0.3, 0.3}, Case{1.0, 1.0}, Case{1.5, 1.0}}) {
    SCOPED_TRACE(c.given);
    make(PrefetchSettings{std::nullopt, 8, c.given});
    EXPECT_EQ(prefetcher_->fill_threshold(), c.used);
  }
}

TEST_F(PrefetchTest, BudgetIsTheBlobCacheMemoryPlusDiskBytes) {
  // 1 MiB configured: "blobs" holds what "trees" (a fifth) leaves; no disk tier.
  EXPECT_EQ(data_->caches().blobs()->memory_capacity(), 1048576u - 1048576u / 5);
  EXPECT_EQ(Prefetcher::budget_for(*data_), 1048576u - 1048576u / 5);
}

TEST_F(PrefetchTest, EachTreeIsWalkedOnceAcrossStartsAndPlaces) {
  // r1 holds the shared tree twice, r2 once more; r1 is started twice.
  const auto r1 = id(1), r2 = id(2), shared = id(3), inner = id(10);
  backend_->trees[r1] = {dir("a", shared), dir("b", shared)};
  backend_->trees[r2] = {dir("c", shared)};
  backend_->trees[shared] = {file("inner.txt", inner, 5)};
  add_blob(inner, 5);
  make();
  start(r1);
  start(r1);
  start(r2);
  settle();
  EXPECT_EQ(backend_->tree_calls(r1), 1);
  EXPECT_EQ(backend_->tree_calls(r2), 1);
  EXPECT_EQ(backend_->tree_calls(shared), 1);
  EXPECT_EQ(backend_->blob_calls(inner), 1);
}

TEST_F(PrefetchTest, DepthLimitBoundsHowManyLevelsOfSubdirectoriesAreWalked) {
  // root: f0, d1/ { f1, d2/ { f2 } }
  const auto root = id(1), d1 = id(2), d2 = id(3), f0 = id(10), f1 = id(11), f2 = id(12);
  struct Case {
    std::optional<std::uint64_t> max_depth;
    std::vector<int> fetched;  // calls for f0, f1, f2
    std::vector<int> listed;   // calls for root, d1, d2
  };
  const Case cases[] = {
      {0, {1, 0, 0}, {1, 0, 0}},
      {1, {1, 1, 0}, {1, 1, 0}},
      {std::nullopt, {1, 1, 1}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_depth ? std::to_string(*c.max_depth) : "none");
    restart();
    backend_->trees[root] = {file("f0", f0, 4), dir("d1", d1)};
    backend_->trees[d1] = {file("f1", f1, 4), dir("d2", d2)};
    backend_->trees[d2] = {file("f2", f2, 4)};
    for (auto b : {f0, f1, f2}) add_blob(b, 4);
    make(PrefetchSettings{c.max_depth, 8, 0.8});
    start(root);
    settle();
    EXPECT_EQ((std::vector<int>{backend_->blob_calls(f0), backend_->blob_calls(f1), backend_->blob_calls(f2)}),
              c.fetched);
    EXPECT_EQ((std::vector<int>{backend_->tree_calls(root), backend_->tree_calls(d1), backend_->tree_calls(d2)}),
              c.listed);
  }
}

TEST_F(PrefetchTest, AtMostEightFetchesAreInFlightForADirectoryOfAHundredFiles) {
  const auto root = id(1);
  TreeList items;
  for (std::uint32_t i = 0; i < 100; ++i) {
    items.push_back(file("f" + std::to_string(i), id(1000 + i), 3));
    add_blob(id(1000 + i), 3);
  }
  backend_->trees[root] = items;
  backend_->blob_gate = std::make_shared<ThreadGate>();
  make();  // 8 permits by default
  start(root);
  // Every fetch waits at the gate: the ninth would have entered before the
  // gate opens, since the one runtime thread runs queued work in order.
  ASSERT_TRUE(eventually([&] { return backend_->in_flight() == 8; }));
  backend_->blob_gate->open();
  settle();
  EXPECT_EQ(backend_->max_in_flight(), 8);
  EXPECT_EQ(backend_->total_blob_calls(), 100);
}

TEST_F(PrefetchTest, ReachingTheBudgetStopsNewFetchesWhileScheduledOnesComplete) {
  // Budget 100: f1 and f2 (60 bytes each) are scheduled together and both
  // complete (120 bytes); the subdirectory, listed only afterwards, then
  // schedules nothing.
  const auto root = id(1), sub = id(2), deeper = id(3), f1 = id(10), f2 = id(11), g = id(12), h = id(13);
  backend_->trees[root] = {file("f1", f1, 60), file("f2", f2, 60), dir("sub", sub)};
  backend_->trees[sub] = {file("g", g, 60), dir("deeper", deeper)};
  backend_->trees[deeper] = {file("h", h, 60)};
  for (auto b : {f1, f2, g, h}) add_blob(b, 60);
  auto sub_gate = gate_tree(sub);
  make(PrefetchSettings{}, 100);
  start(root);
  // Both fetches have ended (and counted their bytes) before the listing goes on.
  ASSERT_TRUE(eventually([&] {
    return backend_->tree_calls(sub) == 1 && cached(f1) && cached(f2) &&
           prefetcher_->free_permits() == PrefetchSettings{}.concurrency;
  }));
  sub_gate->open();
  settle();
  EXPECT_EQ(backend_->blob_calls(f1), 1);
  EXPECT_EQ(backend_->blob_calls(f2), 1);
  EXPECT_EQ(backend_->blob_calls(g), 0);
  EXPECT_EQ(backend_->tree_calls(deeper), 0);
  EXPECT_EQ(backend_->blob_calls(h), 0);
}

TEST_F(PrefetchTest, BlobsAlreadyCachedAreNotFetchedAndDoNotCountTowardTheBudget) {
  // Budget 50: "big" (80 bytes) is in the cache already, so the walk has
  // fetched nothing when the subdirectory is listed.
  const auto root = id(1), sub = id(2), big = id(10), g = id(11);
  backend_->trees[root] = {file("big", big, 80), dir("sub", sub)};
  backend_->trees[sub] = {file("g", g, 5)};
  add_blob(big, 80);
  add_blob(g, 5);
  data_->caches().blobs()->insert(object_key(big), std::make_shared<const BlobBytes>(80, 1));
  auto sub_gate = gate_tree(sub);
  make(PrefetchSettings{}, 50);
  start(root);
  ASSERT_TRUE(eventually([&] { return backend_->tree_calls(sub) == 1; }));
  // Let the cache hit of "big" finish before the listing goes on (the one
  // runtime thread runs queued work in order).
  for (int i = 0; i < 20; ++i) {
    auto hop = []() -> asio::awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    };
    ASSERT_TRUE(runtime_->block_on(hop()).has_value());
  }
  sub_gate->open();
  settle();
  EXPECT_EQ(backend_->blob_calls(big), 0);
  EXPECT_EQ(backend_->blob_calls(g), 1);
}

TEST_F(PrefetchTest, FillThresholdStopsSubdirectoriesOnlyWhenTheWalkStartedBelowIt) {
  // The cache's fill is set before the start and while the root listing is
  // held; threshold 0.5.
  struct Case {
    const char* name;
    std::uint64_t capacity;
    std::size_t before_start;  // bytes in the cache when the walk starts
    std::size_t during_walk;   // bytes added while the root is being listed
    bool sub_walked;
  };
  const Case cases[] = {
      {"below at the start and stays below", 1000, 0, 100, true},
      {"below at the start, then over the threshold", 1000, 0, 600, false},
      {"below at the start, then exactly at the threshold", 1000, 0, 500, false},
      {"at or over the threshold at the start: the fill is not looked at", 1000, 600, 300, true},
      {"capacity 0 never stops the walk", 0, 0, 600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    const auto root = id(1), sub = id(2), f = id(10), g = id(11);
    backend_->trees[root] = {file("f", f, 1), dir("sub", sub)};
    backend_->trees[sub] = {file("g", g, 1)};
    add_blob(f, 1);
    add_blob(g, 1);
    auto root_gate = gate_tree(root);
    auto& blobs = *data_->caches().blobs();
    ASSERT_TRUE(blobs.resize(c.capacity).has_value());
    if (c.before_start > 0) blobs.insert(object_key(id(900)), std::make_shared<const BlobBytes>(c.before_start, 0));
    make(PrefetchSettings{std::nullopt, 8, 0.5});
    start(root);
    ASSERT_TRUE(eventually([&] { return backend_->tree_calls(root) == 1; }));
    blobs.insert(object_key(id(901)), std::make_shared<const BlobBytes>(c.during_walk, 0));
    root_gate->open();
    settle();
    EXPECT_EQ(backend_->tree_calls(sub), c.sub_walked ? 1 : 0);
    EXPECT_EQ(backend_->blob_calls(f), 1);
  }
}

TEST_F(PrefetchTest, FilesConflictTermsAndLinksAreFetchedButEmptyFilesAreNot) {
  const auto root = id(1), empty = id(10), text = id(11), link = id(12), ours = id(13), theirs = id(14), base = id(15);
  backend_->trees[root] = {
      file("empty", empty, 0),
      file("text", text, 3),
      TreeItem{"link", TreeItemTarget::Blob{link}, 6, 120000, TreeItemKind::Symlink},
      TreeItem{"both", TreeItemTarget::Conflict{{ours, theirs}, {base}}, 9, 100644, TreeItemKind::File},
  };
  for (auto b : {empty, text, link, ours, theirs, base}) add_blob(b, 3);
  make();
  start(root);
  settle();
  EXPECT_EQ(backend_->blob_calls(empty), 0);
  for (auto b : {text, link, ours, theirs, base}) {
    SCOPED_TRACE(display_text(b));
    EXPECT_EQ(backend_->blob_calls(b), 1);
    EXPECT_TRUE(cached(b));
  }
}

TEST_F(PrefetchTest, FailedBlobIsNotTriedAgainButAReadStillFetchesIt) {
  // The failing blob is a file in r1, and again a file and a conflict term
  // in r2; the second walk does not try it again.
  const auto r1 = id(1), r2 = id(2), bad = id(10), good = id(11);
  backend_->trees[r1] = {file("bad.txt", bad, 4), file("good.txt", good, 4)};
  backend_->trees[r2] = {file("copy.txt", bad, 4),
                         TreeItem{"merged.txt", TreeItemTarget::Conflict{{bad}, {}}, 4, 100644, TreeItemKind::File}};
  add_blob(bad, 4);
  add_blob(good, 4);
  backend_->fail_blob_once(bad);
  make();
  start(r1);
  settle();
  start(r2);
  settle();
  EXPECT_EQ(backend_->blob_calls(bad), 1);
  EXPECT_EQ(backend_->blob_calls(good), 1);
  EXPECT_FALSE(cached(bad));

  auto events = prefetch_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, trace::Level::Debug);
  EXPECT_EQ(events[0].message, "prefetch blob failed (skipping)");
  const DataError want(backend_failure("get_blob", display_text(bad), "boom"));
  EXPECT_EQ(events[0].fields, (std::vector<trace::Field>{trace::field("name", "bad.txt"),
                                                         trace::display_field("error", want)}));

  auto read = runtime_->block_on(data_->read_blob("acme", "site", bad, 0, 0));
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->has_value()) << display_text(read->error());
  EXPECT_EQ(**read, Bytes(4, 4));
  EXPECT_EQ(backend_->blob_calls(bad), 2);
}

TEST_F(PrefetchTest, FailedConflictTermIsLoggedWithTheConflictedEntrysName) {
  const auto root = id(1), ours = id(10), theirs = id(11);
  backend_->trees[root] = {TreeItem{"merged.txt", TreeItemTarget::Conflict{{ours}, {theirs}}, 4, 100644,
                                    TreeItemKind::File}};
  add_blob(ours, 4);
  add_blob(theirs, 4);
  backend_->fail_blob_once(theirs);
  make();
  start(root);
  settle();
  EXPECT_TRUE(cached(ours));
  auto events = prefetch_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "prefetch conflict blob failed (skipping)");
  const DataError want(backend_failure("get_blob", display_text(theirs), "boom"));
  EXPECT_EQ(events[0].fields, (std::vector<trace::Field>{trace::field("name", "merged.txt"),
                                                         trace::display_field("error", want)}));
}

TEST_F(PrefetchTest, FailedListingEndsOnlyThatSubtree) {
  const auto root = id(1), broken = id(2), fine = id(3), inside_broken = id(10), inside_fine = id(11);
  backend_->trees[root] = {dir("broken", broken), dir("fine", fine)};
  backend_->trees[broken] = {file("x", inside_broken, 2)};
  backend_->trees[fine] = {file("y", inside_fine, 2)};
  add_blob(inside_broken, 2);
  add_blob(inside_fine, 2);
  backend_->fail_tree_once(broken);
  make();
  start(root);
  settle();
  EXPECT_EQ(backend_->blob_calls(inside_broken), 0);
  EXPECT_EQ(backend_->blob_calls(inside_fine), 1);
  auto events = prefetch_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, trace::Level::Debug);
  EXPECT_EQ(events[0].message, "prefetch: list_tree failed (skipping subtree)");
  const DataError want(backend_failure("list_tree", display_text(broken), "unavailable"));
  EXPECT_EQ(events[0].fields, (std::vector<trace::Field>{trace::display_field("error", want)}));
}

TEST_F(PrefetchTest, ReadsOfPrefetchedFilesNeedNoFurtherBackendCalls) {
  const auto root = id(1), sub = id(2), a = id(10), b = id(11);
  backend_->trees[root] = {file("a", a, 7), dir("sub", sub)};
  backend_->trees[sub] = {file("b", b, 9)};
  add_blob(a, 7);
  add_blob(b, 9);
  make();
  start(root);
  settle();
  for (auto [blob, size] : {std::pair{a, std::size_t{7}}, std::pair{b, std::size_t{9}}}) {
    SCOPED_TRACE(display_text(blob));
    auto read = runtime_->block_on(data_->read_blob("acme", "site", blob, 0, 0));
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(**read, Bytes(size, static_cast<std::uint8_t>(size)));
    EXPECT_EQ(backend_->blob_calls(blob), 1);
  }
}

TEST_F(PrefetchTest, DroppingTheDataLayerEndsTheWalk) {
  // One permit: the first fetch is held while the file system goes; the
  // other 99 files are never fetched and later starts do nothing.
  const auto root = id(1), other = id(2);
  TreeList items;
  for (std::uint32_t i = 0; i < 100; ++i) {
    items.push_back(file("f" + std::to_string(i), id(1000 + i), 3));
    add_blob(id(1000 + i), 3);
  }
  backend_->trees[root] = items;
  backend_->trees[other] = {file("o", id(2000), 3)};
  add_blob(id(2000), 3);
  backend_->blob_gate = std::make_shared<ThreadGate>();
  make(PrefetchSettings{std::nullopt, 1, 0.8});
  start(root);
  ASSERT_TRUE(eventually([&] { return backend_->in_flight() == 1; }));
  data_.reset();
  backend_->blob_gate->open();
  settle();
  EXPECT_EQ(backend_->total_blob_calls(), 1);
  start(other);
  settle();
  EXPECT_EQ(backend_->tree_calls(other), 0);
}

// Walks on several threads at once, over trees that share subdirectories
// and files.
class ParallelPrefetchTest : public PrefetchTest {
 protected:
  std::size_t threads() const override { return 4; }
};

// Cold reads of one blob racing the prefetcher's fetch of it: the first miss
// starts the one backend call (held at the gate until every caller has
// joined), either the prefetcher's or a reader's.
class SharedFetchTest : public ParallelPrefetchTest {
 protected:
  static constexpr int kReaders = 32;

  using Read = rt::JoinHandle<Result<Bytes, DataError>>;

  // Readers at spread offsets, each asking for up to 4 KiB.
  std::vector<Read> spawn_readers(const sdk::CommitId& blob) {
    std::vector<Read> reads;
    for (int i = 0; i < kReaders; ++i) {
      const std::uint64_t offset = static_cast<std::uint64_t>(i) * 20000;
      reads.push_back(runtime_->spawn(data_->read_blob("acme", "site", blob, offset, 4096)));
    }
    return reads;
  }
  std::size_t callers(const sdk::CommitId& blob) const {
    return data_->caches().blobs()->fetch_callers(object_key(blob));
  }
};

TEST_F(SharedFetchTest, ColdReadersAndThePrefetcherMakeOneBackendCall) {
  Bytes content(600 * 1024);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  for (const bool prefetch_first : {true, false}) {
    SCOPED_TRACE(prefetch_first ? "the prefetcher leads" : "a reader leads");
    restart();
    const auto root = id(1), blob = id(10);
    backend_->trees[root] = {file("big.bin", blob, content.size())};
    backend_->blobs[blob] = content;
    backend_->blob_gate = std::make_shared<ThreadGate>();
    make();
    std::vector<Read> reads;
    if (prefetch_first) {
      start(root);
      ASSERT_TRUE(eventually([&] { return backend_->in_flight() == 1; }));
      reads = spawn_readers(blob);
    } else {
      reads = spawn_readers(blob);
      ASSERT_TRUE(eventually([&] { return callers(blob) == kReaders; }));
      start(root);
    }
    ASSERT_TRUE(eventually([&] { return callers(blob) == kReaders + 1; })) << callers(blob);
    // The leader joins the flight before its call reaches the backend.
    ASSERT_TRUE(eventually([&] { return backend_->in_flight() == 1; }));
    backend_->blob_gate->open();
    settle();
    for (int i = 0; i < kReaders; ++i) {
      auto read = runtime_->block_on(std::move(reads[static_cast<std::size_t>(i)]).join());
      ASSERT_TRUE(read.has_value() && read->has_value() && (*read)->has_value());
      const std::size_t offset = std::min(content.size(), static_cast<std::size_t>(i) * 20000);
      const std::size_t end = std::min(content.size(), offset + 4096);
      EXPECT_EQ(***read, Bytes(content.begin() + offset, content.begin() + end)) << i;
    }
    EXPECT_EQ(backend_->total_blob_calls(), 1);
    EXPECT_TRUE(cached(blob));
    // Each reader missed and was served fetched bytes, as if it had fetched.
    EXPECT_EQ(data_->counters().blob_misses, static_cast<std::uint64_t>(kReaders));
    EXPECT_EQ(data_->counters().blob_bytes_fetched, kReaders * content.size());
  }
}

TEST_F(SharedFetchTest, AFailedSharedFetchReachesEveryCallerAndCachesNothing) {
  const auto root = id(1), blob = id(10);
  backend_->trees[root] = {file("bad.bin", blob, 64)};
  add_blob(blob, 64);
  backend_->fail_blob_once(blob);
  backend_->blob_gate = std::make_shared<ThreadGate>();
  make();
  std::vector<Read> reads = spawn_readers(blob);
  ASSERT_TRUE(eventually([&] { return callers(blob) == kReaders; }));
  start(root);
  ASSERT_TRUE(eventually([&] { return callers(blob) == kReaders + 1; })) << callers(blob);
  backend_->blob_gate->open();
  settle();

  const DataError want(backend_failure("get_blob", display_text(blob), "boom"));
  EXPECT_EQ(backend_->total_blob_calls(), 1);
  for (auto& r : reads) {
    auto read = runtime_->block_on(std::move(r).join());
    ASSERT_TRUE(read.has_value() && read->has_value());
    ASSERT_FALSE((*read)->has_value());
    EXPECT_EQ(display_text((*read)->error()), display_text(want));
  }
  auto events = prefetch_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].fields, (std::vector<trace::Field>{trace::field("name", "bad.bin"),
                                                         trace::display_field("error", want)}));
  EXPECT_EQ(backend_->total_blob_calls(), 1);
  EXPECT_FALSE(cached(blob));
  EXPECT_EQ(data_->counters().blob_bytes_fetched, 0u);

  // Nothing was kept: the next read asks again and succeeds.
  auto again = runtime_->block_on(data_->read_blob("acme", "site", blob, 0, 0));
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(**again, Bytes(64, 64));
  EXPECT_EQ(backend_->total_blob_calls(), 2);
}

TEST_F(SharedFetchTest, SeededRacesOfReadersAndPrefetchesFetchEachBlobOnce) {
  // Small blobs that all stay cached; readers and prefetches of random
  // blobs race without a gate. However they interleave, each blob is asked
  // for once and every range is right.
  constexpr std::uint32_t kBlobs = 12;
  for (std::uint32_t seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE(seed);
    restart();
    std::mt19937 rng(seed);
    TreeList items;
    for (std::uint32_t b = 0; b < kBlobs; ++b) {
      Bytes content(100 + rng() % 4000);
      for (auto& c : content) c = static_cast<std::uint8_t>(rng());
      backend_->blobs[id(100 + b)] = content;
      items.push_back(file("f" + std::to_string(b), id(100 + b), content.size()));
    }
    backend_->trees[id(1)] = items;
    make();
    struct Ask {
      sdk::CommitId blob;
      std::uint64_t offset, length;
    };
    std::vector<Ask> asks;
    std::vector<Read> reads;
    std::vector<rt::JoinHandle<Result<BlobPrefetch, DataError>>> prefetches;
    for (int i = 0; i < 64; ++i) {
      Ask a{id(100 + rng() % kBlobs), rng() % 5000, rng() % 3 == 0 ? 0 : rng() % 2000};
      if (i == 20) start(id(1));
      if (rng() % 4 == 0) {
        prefetches.push_back(runtime_->spawn(data_->prefetch_blob("acme", "site", a.blob)));
        continue;
      }
      asks.push_back(a);
      reads.push_back(runtime_->spawn(data_->read_blob("acme", "site", a.blob, a.offset, a.length)));
    }
    for (std::size_t i = 0; i < reads.size(); ++i) {
      auto read = runtime_->block_on(std::move(reads[i]).join());
      ASSERT_TRUE(read.has_value() && read->has_value() && (*read)->has_value());
      const Bytes& content = backend_->blobs.at(asks[i].blob);
      const std::size_t from = std::min<std::size_t>(asks[i].offset, content.size());
      const std::size_t to = asks[i].length == 0 ? content.size()
                                                 : std::min<std::size_t>(content.size(), from + asks[i].length);
      EXPECT_EQ(***read, Bytes(content.begin() + from, content.begin() + to)) << i;
    }
    for (auto& p : prefetches) {
      auto done = runtime_->block_on(std::move(p).join());
      ASSERT_TRUE(done.has_value() && done->has_value() && (*done)->has_value());
    }
    settle();
    for (std::uint32_t b = 0; b < kBlobs; ++b) EXPECT_LE(backend_->blob_calls(id(100 + b)), 1) << b;
  }
}

TEST_F(ParallelPrefetchTest, ConcurrentWalksOverSharedTreesListAndFetchEachObjectOnce) {
  // Roots 1..4 each hold directories 100..109; each directory holds ten
  // files of its own and one file common to all.
  const auto common = id(5000);
  add_blob(common, 8);
  for (std::uint32_t d = 0; d < 10; ++d) {
    TreeList items{file("common", common, 8)};
    for (std::uint32_t f = 0; f < 10; ++f) {
      items.push_back(file("f" + std::to_string(f), id(1000 + 10 * d + f), 8));
      add_blob(id(1000 + 10 * d + f), 8);
    }
    backend_->trees[id(100 + d)] = items;
  }
  for (std::uint32_t r = 1; r <= 4; ++r) {
    TreeList dirs;
    for (std::uint32_t d = 0; d < 10; ++d) dirs.push_back(dir("d" + std::to_string(d), id(100 + d)));
    backend_->trees[id(r)] = dirs;
  }
  make();
  for (std::uint32_t r = 1; r <= 4; ++r) start(id(r));
  settle();
  for (std::uint32_t d = 0; d < 10; ++d) EXPECT_EQ(backend_->tree_calls(id(100 + d)), 1) << d;
  EXPECT_EQ(backend_->blob_calls(common), 1);
  EXPECT_EQ(backend_->total_blob_calls(), 101);
  EXPECT_LE(backend_->max_in_flight(), 8);
}

}  // namespace
}  // namespace vorn::core::testing
