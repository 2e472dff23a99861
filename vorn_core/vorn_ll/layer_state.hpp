// `LayerState`: what every part of the inode layer reads (vorn_ll.hpp names
// the parts), and `LayerLife`, the one handle on the layer's lifetime.
//
// Only data lives here; behaviour lives in the parts. Every member is either
// constant once `VornLL::create` has returned the layer or synchronises
// itself (the table's buckets, the gates, the sharded maps), so the state
// takes no lock of its own.
//
// The lock order, for the path layer above as for this one (every other
// place that takes these locks points here). Outermost first. A call waits
// for a lock only when it comes after every lock the call holds; one that
// comes before a lock it holds is only tried, and the call does without it
// or lets its own go and starts again. A lock the call holds is used
// again, never waited for.
//  1. The repositories' write gates (repo_gates.hpp), two in the order of
//     their (org, repo) keys: held across awaits for a whole path operation.
//  2. The path layer's write locks, one per inode number (`InodeLocks`,
//     vorn_fs/inode_locks.hpp), held across awaits: files' in number order
//     (a copy holds its source's and its destination's), then at most one
//     directory's (the creation of a file in it, the removal of a directory
//     a failed write made); under it no file's lock is waited for.
//  3. A repository's write slot (the data layer's write handle, taken by a
//     write's `begin_write`), held across awaits until the write's
//     directories are re-pointed.
//  4. The inode table's view (`InodeTable::hold_view` shared, `publish`
//     exclusive), never held twice by one thread nor across an await.
//  5. At most one of the short locks (a table's bucket, the organisation
//     maps, the walk memo, the journal's lock, the listeners' lock of
//     `RemoteUpdates`, which alone is held around one read of the data
//     layer's state map), each held for a few steps and never across an
//     await.
// No pin is dropped nor the notifier called while a short lock is held (a
// release may evict, and eviction takes the caches' and the store's locks);
// both may happen under the view.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <variant>

#include "platform/base/keyed_hash.hpp"
#include "platform/concurrent/sharded_map.hpp"
#include "vorn_core/config/config.hpp"
#include "vorn_core/storage/ephemeral_heap.hpp"
#include "vorn_core/storage/write_wal.hpp"
#include "vorn_core/vorn_data/vorn_data.hpp"
#include "vorn_core/vorn_ll/inode_table.hpp"
#include "vorn_core/vorn_ll/kernel_cache_notifier.hpp"
#include "vorn_core/vorn_ll/repo_gates.hpp"

namespace vorn::platform::rt {
class Runtime;
}  // namespace vorn::platform::rt

namespace vorn::core {

class Prefetcher;

// The layer's one control block, as its parts share it: a task that must
// keep the layer alive while it runs holds it (`hold`), one that waits
// watches it (`watch`). Both alias the layer's own count, never a count of
// a part of their own, so a part is freed only with the whole layer.
class LayerLife {
 public:
  explicit LayerLife(std::weak_ptr<void> owner) : owner_(std::move(owner)) {}

  // `part` kept alive with the layer; empty once the layer is going.
  template <class P>
  std::shared_ptr<P> hold(P& part) const {
    std::shared_ptr<void> owner = owner_.lock();
    if (!owner) return nullptr;
    return std::shared_ptr<P>(std::move(owner), &part);
  }
  // `part` for as long as the layer lives.
  template <class P>
  std::weak_ptr<P> watch(P& part) const {
    return hold(part);
  }

 private:
  const std::weak_ptr<void> owner_;
};

struct LayerState {
  // The store over `wal_heap` reaches `wal_backend` (weakly) for what it
  // uploads; the rest is filled in by `VornLL::create`.
  LayerState(std::weak_ptr<void> owner, VornFsConfig config_in, std::shared_ptr<VornData> data_in,
             std::shared_ptr<KernelCacheNotifier> notifier_in, platform::rt::Runtime& runtime_in,
             std::unique_ptr<MmapHeap> wal_heap, std::weak_ptr<WalBackend> wal_backend)
      : life(std::move(owner)),
        config(std::move(config_in)),
        data(std::move(data_in)),
        notifier(std::move(notifier_in)),
        runtime(runtime_in),
        wal(WriteWal::create(std::move(wal_heap), config.wal.clone(), std::move(wal_backend))) {}
  LayerState(const LayerState&) = delete;
  LayerState& operator=(const LayerState&) = delete;

  // Made first, dropped last: every other member may reach them until it goes.
  InodeTable table;
  RepoGates gates;

  const LayerLife life;
  const VornFsConfig config;
  const std::shared_ptr<VornData> data;
  const std::shared_ptr<KernelCacheNotifier> notifier;
  platform::rt::Runtime& runtime;

  // Set by `VornLL::create` before it hands out the layer.
  std::shared_ptr<ConflictCache> conflicts;
  std::shared_ptr<Prefetcher> prefetcher;
  std::filesystem::path ephemeral_dir;
  bool owns_ephemeral_dir = false;  // a private directory, removed with the layer
  std::unique_ptr<EphemeralHeap> ephemeral;

  // Bytes held in memory per inode number: the content of a `Bare` file,
  // the target of a symlink made in the ephemeral heap.
  platform::concurrent::ShardedMap<std::uint64_t, std::string> local_contents;
  platform::concurrent::ShardedMap<std::string, SystemTime, KeyedHash> repo_mtimes;
  platform::concurrent::ShardedMap<RepoKey, std::monostate, KeyedHash> mp_repos;
  // Per repository, the root tree that what is cached below its root shows
  // (besides this instance's own writes since): what `catch_up` compares.
  platform::concurrent::ShardedMap<RepoKey, sdk::CommitId, KeyedHash> shown_roots;
  // When a catch-up last showed another writer's change of an inode, or of
  // a name in a directory (under the directory's number): a call that began
  // before may have decided on what it showed before.
  platform::concurrent::ShardedMap<std::uint64_t, std::chrono::steady_clock::time_point> caught_up;
  // The write-buffer store. Its sweeper holds it weakly; it holds its
  // backend (a part of this layer) weakly.
  const std::shared_ptr<WriteWal> wal;
};

}  // namespace vorn::core
