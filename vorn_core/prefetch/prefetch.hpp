// `Prefetcher`: warms the "blobs" cache ahead of reads. `start` hands it the
// tree ID of a directory the inode layer has just resolved; it walks that
// tree in the background, recursively, and brings the contents of its files
// into the cache through the data layer. Each tree is walked and each blob
// fetched at most once per prefetcher, failed ones included. A walk is
// bounded by a byte budget, an optional depth limit and a fill threshold of
// the blob cache; at most `concurrency` blob fetches of one prefetcher run at
// a time.
//
// Held by `std::shared_ptr` (`Prefetcher::create`); every walk task holds one
// too. It reaches the data layer only through a weak handle, so once the
// `VornData` is gone a walk schedules nothing more and ends. Walk tasks run
// on the runtime given at construction. Thread-safe. Failures are logged at
// DEBUG under the target `vorn_core::prefetch` and never reach the caller.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/concurrent/sharded_map.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/semaphore.hpp"
#include "sdk/ids.hpp"
#include "vorn_core/config/config.hpp"

namespace vorn::platform::rt {
class Runtime;
}  // namespace vorn::platform::rt

namespace vorn::core {

class VornData;

inline constexpr std::string_view kPrefetchTarget = "vorn_core::prefetch";

// The prefetch settings of the core configuration.
struct PrefetchSettings {
  std::optional<std::uint64_t> max_depth;  // none: no depth limit
  std::uint64_t concurrency = 8;           // blob fetches in flight at most
  double fill_threshold = 0.8;             // clamped to [0, 1] by the prefetcher

  static PrefetchSettings from_config(const VornFsConfig& config);
};

class Prefetcher : public std::enable_shared_from_this<Prefetcher> {
 public:
  // REQUIRES: `concurrency` >= 1 (with 0 permits no blob is ever fetched and
  // walks never end); `runtime` outlives the prefetcher's walks (destroying
  // it aborts them). Keeps only a weak handle to `data`.
  static std::shared_ptr<Prefetcher> create(const std::shared_ptr<VornData>& data, PrefetchSettings settings,
                                            std::uint64_t budget, platform::rt::Runtime& runtime);

  // The byte budget of a file system's prefetcher: the "blobs" cache's
  // memory capacity plus its disk bytes.
  static std::uint64_t budget_for(const VornData& data);
  // The "blobs" cache's memory usage over its memory capacity (both as its
  // weigher counts them); 1.0 for a capacity of 0. Read without a lock.
  static double fill_ratio(const VornData& data);

  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;

  // Starts a walk of `tree` unless the tree was walked, or is being walked,
  // already; returns at once. Nothing is started once the data layer is gone.
  void start(std::string_view org, std::string_view repo, const sdk::CommitId& tree);

  // Completes once no walk is running (at once when none is). For shutdown
  // and tests; a walk started meanwhile is waited for too.
  [[nodiscard]] boost::asio::awaitable<void> wait_idle();

  // Fetch permits not held: every fetch started has ended when it equals
  // the concurrency. For tests.
  std::size_t free_permits() const { return permits_.available(); }

  std::optional<std::uint64_t> max_depth() const { return max_depth_; }
  std::uint64_t budget() const { return budget_; }
  double fill_threshold() const { return fill_threshold_; }

 private:
  struct WalkBudget;
  enum class BlobRole { kFile, kConflictTerm };
  // Hashes IDs with the per-process random key of the data layer's maps.
  struct IdHash {
    std::size_t operator()(const sdk::CommitId& id) const;
  };
  using IdSet = platform::concurrent::ShardedMap<sdk::CommitId, std::monostate, IdHash>;

  Prefetcher(std::weak_ptr<VornData> data, PrefetchSettings settings, std::uint64_t budget,
             platform::rt::Runtime& runtime);

  // Adds `id` to `set`; true when it was not there (exactly one of two
  // racing callers gets true). One already there costs a shared lock only.
  static bool mark(IdSet& set, const sdk::CommitId& id);
  bool over_budget(const WalkBudget& walk) const;

  // The walk of `tree` at `depth`: lists it, schedules its subtrees and
  // blobs as tasks of their own and waits for all of them.
  boost::asio::awaitable<void> walk(std::shared_ptr<WalkBudget> budget, std::string org, std::string repo,
                                    sdk::CommitId tree, std::uint64_t depth);

  static boost::asio::awaitable<void> prefetch_root_task(std::shared_ptr<Prefetcher> self,
                                                         std::shared_ptr<WalkBudget> budget, std::string org,
                                                         std::string repo, sdk::CommitId tree);
  static boost::asio::awaitable<void> prefetch_subtree_task(std::shared_ptr<Prefetcher> self,
                                                            std::shared_ptr<WalkBudget> budget, std::string org,
                                                            std::string repo, sdk::CommitId tree,
                                                            std::uint64_t depth);
  static boost::asio::awaitable<void> prefetch_blob_task(std::shared_ptr<Prefetcher> self,
                                                         std::shared_ptr<WalkBudget> budget, std::string org,
                                                         std::string repo, sdk::CommitId blob, std::string name);
  static boost::asio::awaitable<void> prefetch_conflict_blob_task(std::shared_ptr<Prefetcher> self,
                                                                  std::shared_ptr<WalkBudget> budget,
                                                                  std::string org, std::string repo,
                                                                  sdk::CommitId blob, std::string name);
  // The body of both blob tasks: one permit, one prefetch, the bytes counted.
  static boost::asio::awaitable<void> fetch_blob(std::shared_ptr<Prefetcher> self,
                                                 std::shared_ptr<WalkBudget> budget, std::string org,
                                                 std::string repo, sdk::CommitId blob, std::string name,
                                                 BlobRole role);

  void walk_started();
  void walk_ended();

  // Constant after construction.
  const std::weak_ptr<VornData> data_;
  const std::optional<std::uint64_t> max_depth_;
  const std::uint64_t budget_;
  const double fill_threshold_;
  platform::rt::Runtime& runtime_;

  // Both sets only grow.
  IdSet visited_trees_;
  IdSet visited_blobs_;
  platform::rt::Semaphore permits_;  // one permit per blob fetch in flight

  std::atomic<std::uint64_t> running_walks_{0};
  platform::rt::Notify idle_;  // notified when running_walks_ drops to 0
};

}  // namespace vorn::core
