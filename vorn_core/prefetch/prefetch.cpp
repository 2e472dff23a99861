/*
 * Walks a repository's trees in the background and fetches blob contents ahead of reads. start
 * marks the root tree and spawns one detached walk. Each walk lists a tree through VornData,
 * spawns a task for each unseen subtree, non-empty blob and conflict term, then waits for all of
 * them. The visited sets are members, so they are shared by every walk. A per-walk WalkBudget
 * stops spawning once fetched bytes reach budget_, and a semaphore caps blob fetches in flight.
 * VornData is held weakly and re-locked at each step, so work stops once it is gone; wait_idle
 * waits until no walk runs.
 */
#include "vorn_core/prefetch/prefetch.hpp"

#include <algorithm>
#include <concepts>
#include <utility>

#include "platform/debug/display.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/task_set.hpp"
#include "platform/trace/trace.hpp"
#include "vorn_core/vorn_data/ignore_tracker.hpp"
#include "vorn_core/vorn_data/vorn_data.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

// Shared by every task of one walk.
struct Prefetcher::WalkBudget {
  explicit WalkBudget(double fill) : start_fill(fill) {}
  // When this is already at or above fill_threshold_, walk does not check the current fill before
  // descending into subtrees.
  const double start_fill;                // the blob cache's fill ratio when the walk started
  // Atomic because fetches of one walk finish concurrently. It is only summed and compared with
  // budget_, so relaxed ordering is used.
  std::atomic<std::uint64_t> fetched{0};  // bytes the walk's finished fetches took from the service
};

PrefetchSettings PrefetchSettings::from_config(const VornFsConfig& config) {
  // Aggregate order: max depth, concurrency, fill threshold.
  return PrefetchSettings{config.prefetch_max_depth, config.prefetch_concurrency, config.prefetch_fill_threshold};
}

std::size_t Prefetcher::IdHash::operator()(const sdk::CommitId& id) const {
  const auto& b = id.bytes();
  // Hashes the id's raw bytes viewed as a string.
  return KeyedHash{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::shared_ptr<Prefetcher> Prefetcher::create(const std::shared_ptr<VornData>& data, PrefetchSettings settings,
                                               std::uint64_t budget, platform::rt::Runtime& runtime) {
  // Owned by a shared_ptr because walk and start call shared_from_this to keep the prefetcher
  // alive in spawned tasks.
  return std::shared_ptr<Prefetcher>(new Prefetcher(data, settings, budget, runtime));
}

Prefetcher::Prefetcher(std::weak_ptr<VornData> data, PrefetchSettings settings, std::uint64_t budget,
                       platform::rt::Runtime& runtime)
    : data_(std::move(data)),
      max_depth_(settings.max_depth),
      budget_(budget),
      // std::clamp keeps a NaN; it then never stops a walk on fill.
      fill_threshold_(std::clamp(settings.fill_threshold, 0.0, 1.0)),
      runtime_(runtime),
      permits_(static_cast<std::size_t>(settings.concurrency)) {}

std::uint64_t Prefetcher::budget_for(const VornData& data) {
  // Default byte budget per walk: memory capacity plus disk bytes. For example, 256 MiB plus 1 GiB
  // allows 1.25 GiB of fetching.
  return data.caches().blobs()->memory_capacity() + data.caches().blobs_disk_bytes();
}

double Prefetcher::fill_ratio(const VornData& data) {
  const auto& blobs = *data.caches().blobs();
  const std::uint64_t capacity = blobs.memory_capacity();
  // A zero-capacity cache counts as full rather than dividing by zero. Otherwise 300 used of 400
  // gives 0.75.
  if (capacity == 0) return 1.0;
  return static_cast<double>(blobs.memory_usage()) / static_cast<double>(capacity);
}

bool Prefetcher::mark(IdSet& set, const sdk::CommitId& id) {
  // True only when the id was absent and the insert reports no earlier entry.
  return !set.contains(id) && !set.insert(id, std::monostate{}).has_value();
}

bool Prefetcher::over_budget(const WalkBudget& walk) const {
  // At 1000 of 1000 bytes no further child is spawned; fetches already running still finish.
  return walk.fetched.load(std::memory_order_relaxed) >= budget_;
}

void Prefetcher::start(std::string_view org, std::string_view repo, const sdk::CommitId& tree) {
  // A tree already walked, as a root or as a subtree, starts no new walk.
  if (!mark(visited_trees_, tree)) return;
  std::shared_ptr<VornData> data = data_.lock();
  if (!data) return;
  auto budget = std::make_shared<WalkBudget>(fill_ratio(*data));
  // Dropped before spawning so the walk does not keep VornData alive.
  data.reset();
  // Counted before the spawn so wait_idle cannot see zero between start and the task's first step.
  walk_started();
  // Detached: the walk ends by itself; nothing waits for it but wait_idle.
  auto task = prefetch_root_task(shared_from_this(), std::move(budget), std::string(org), std::string(repo), tree);
  (void)runtime_.spawn(std::move(task));
}

asio::awaitable<void> Prefetcher::wait_idle() {
  bool woken = false;
  // Re-checked after each wake, since a new walk may have started meanwhile.
  while (running_walks_.load(std::memory_order_acquire) != 0) {
    co_await idle_.notified();
    woken = true;
  }
  // One notification wakes one waiter: hand it on to the next.
  if (woken) idle_.notify_one();
}

void Prefetcher::walk_started() { running_walks_.fetch_add(1, std::memory_order_acq_rel); }

void Prefetcher::walk_ended() {
  // Only the walk that takes the count from 1 to 0 notifies.
  if (running_walks_.fetch_sub(1, std::memory_order_acq_rel) == 1) idle_.notify_one();
}

asio::awaitable<void> Prefetcher::walk(std::shared_ptr<WalkBudget> budget, std::string org, std::string repo,
                                       sdk::CommitId tree, std::uint64_t depth) {
  // Assigned inside the lock scope below; the initial empty list is never read as a result.
  Result<TreeList, DataError> listed = TreeList{};
  {
    std::shared_ptr<VornData> data = data_.lock();
    if (!data) co_return;
    // VornData is held only for the listing; the block ends before any child is spawned.
    listed = co_await data->list_tree(org, repo, tree);
  }
  // A failed listing is logged, and only this subtree is skipped.
  if (!listed) {
    trace::event(trace::Level::Debug, kPrefetchTarget, "prefetch: list_tree failed (skipping subtree)",
                 {trace::display_field("error", listed.error())});
    co_return;
  }

  auto self = shared_from_this();
  platform::rt::TaskSet<void> tasks(runtime_);
  for (const TreeItem& item : *listed) {
    // Checked per item: stops once the file system is gone or the walk's byte budget is spent.
    if (data_.expired() || over_budget(*budget)) break;
    const auto& target = item.target.variant();
    if (const auto* dir = std::get_if<TreeItemTarget::Tree>(&target)) {
      // The root is depth 0. With max depth 2, trees at depths 1 and 2 are walked, and a depth-2
      // tree spawns no subtrees.
      if (max_depth_ && depth >= *max_depth_) continue;
      // Fill is re-read only when the walk started below the threshold. For example, with
      // threshold 0.8, start 0.5 and current 0.85, the subtree is skipped.
      if (budget->start_fill < fill_threshold_) {
        std::shared_ptr<VornData> data = data_.lock();
        if (!data) break;
        if (fill_ratio(*data) >= fill_threshold_) continue;
      }
      if (!mark(visited_trees_, dir->id)) continue;
      tasks.spawn(prefetch_subtree_task(self, budget, org, repo, dir->id, depth + 1));
    } else if (const auto* blob = std::get_if<TreeItemTarget::Blob>(&target)) {
      // An empty file has nothing to fetch.
      if (item.size == 0) continue;
      if (!mark(visited_blobs_, blob->id)) continue;
      tasks.spawn(prefetch_blob_task(self, budget, org, repo, blob->id, item.name));
    } else if (const auto* conflict = std::get_if<TreeItemTarget::Conflict>(&target)) {
      // The first list's terms before the second's; the budget is checked per term.
      auto visit_terms = [&](const auto& ids) {
        for (const sdk::CommitId& id : ids) {
          if (over_budget(*budget)) return false;
          if (!mark(visited_blobs_, id)) continue;
          tasks.spawn(prefetch_conflict_blob_task(self, budget, org, repo, id, item.name));
        }
        return true;
      };
      // Removes are visited only when the adds ran without hitting the budget.
      if (visit_terms(conflict->adds)) visit_terms(conflict->removes);
    }
  }

  // Drains every child before returning, so a root walk counts as running until its whole subtree
  // is done.
  while (auto finished = co_await tasks.next()) {
    // A failed task is only logged; the remaining tasks keep running.
    if (!*finished) {
      trace::event(trace::Level::Debug, kPrefetchTarget, "prefetch task panicked",
                   {trace::display_field("error", finished->error())});
    }
  }
}

asio::awaitable<void> Prefetcher::prefetch_root_task(std::shared_ptr<Prefetcher> self,
                                                     std::shared_ptr<WalkBudget> budget, std::string org,
                                                     std::string repo, sdk::CommitId tree) {
  // Counts the walk as ended however the task ends (an abort included).
  struct Running {
    Prefetcher* prefetcher;
    // Runs when the coroutine frame is destroyed, whether the walk returned or was aborted.
    ~Running() { prefetcher->walk_ended(); }
  } running{self.get()};
  co_await self->walk(std::move(budget), std::move(org), std::move(repo), tree, 0);
}

asio::awaitable<void> Prefetcher::prefetch_subtree_task(std::shared_ptr<Prefetcher> self,
                                                        std::shared_ptr<WalkBudget> budget, std::string org,
                                                        std::string repo, sdk::CommitId tree, std::uint64_t depth) {
  co_await self->walk(std::move(budget), std::move(org), std::move(repo), tree, depth);
}

asio::awaitable<void> Prefetcher::prefetch_blob_task(std::shared_ptr<Prefetcher> self,
                                                     std::shared_ptr<WalkBudget> budget, std::string org,
                                                     std::string repo, sdk::CommitId blob, std::string name) {
  co_await fetch_blob(std::move(self), std::move(budget), std::move(org), std::move(repo), blob, std::move(name),
                      BlobRole::kFile);
}

asio::awaitable<void> Prefetcher::prefetch_conflict_blob_task(std::shared_ptr<Prefetcher> self,
                                                              std::shared_ptr<WalkBudget> budget, std::string org,
                                                              std::string repo, sdk::CommitId blob,
                                                              std::string name) {
  co_await fetch_blob(std::move(self), std::move(budget), std::move(org), std::move(repo), blob, std::move(name),
                      BlobRole::kConflictTerm);
}

asio::awaitable<void> Prefetcher::fetch_blob(std::shared_ptr<Prefetcher> self, std::shared_ptr<WalkBudget> budget,
                                             std::string org, std::string repo, sdk::CommitId blob,
                                             std::string name, BlobRole role) {
  Result<BlobPrefetch, DataError> done = BlobPrefetch{};
  {
    // The permit covers the fetch and the budget update and is released at the end of this block.
    platform::rt::SemaphorePermit permit = co_await self->permits_.acquire();
    // The file system went while this fetch waited for its turn.
    std::shared_ptr<VornData> data = self->data_.lock();
    if (!data) co_return;
    // The org and repo copies are moved in here because this task does not use them again.
    done = co_await data->prefetch_blob(std::move(org), std::move(repo), blob);
    // Counted before the permit goes, so a fetch that no longer holds one
    // has its bytes in the budget.
    if (done && done->fetched) budget->fetched.fetch_add(done->size, std::memory_order_relaxed);
  }
  // Success ends quietly, whether or not bytes were fetched.
  if (done) co_return;
  const std::string_view message =
      role == BlobRole::kFile ? "prefetch blob failed (skipping)" : "prefetch conflict blob failed (skipping)";
  trace::event(trace::Level::Debug, kPrefetchTarget, message,
               {trace::field("name", name), trace::display_field("error", done.error())});
}

}  // namespace vorn::core
