// `FsCacheNotifier`: the path layer's `KernelCacheNotifier`. It shares the
// pin map of its `VornFs` (the pins the path layer keeps on directories it
// walked) and drops a pin when the inode layer detaches that inode or
// forgets it; directory entries and remote changes need nothing here. A
// directory that stays (a reset repository root, a directory whose entries
// a remote edit changed) keeps its pin: evicting it would leave the files
// below it that callers hold without a way up to their repository.
//
// Thread-safe (the map is a sharded concurrent map). A removed pin is
// released after the map's shard lock is let go, as releases must be.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/keyed_hash.hpp"
#include "platform/concurrent/guarded.hpp"
#include "platform/concurrent/sharded_map.hpp"
#include "vorn_core/vorn_ll/inode_ref.hpp"
#include "vorn_core/vorn_ll/kernel_cache_notifier.hpp"

namespace vorn::core {

class VornLL;

// Inode number to the one pin the path layer holds on it.
using PinMap = platform::concurrent::ShardedMap<std::uint64_t, InodeRef, KeyedHash>;

class FsCacheNotifier : public KernelCacheNotifier {
 public:
  explicit FsCacheNotifier(std::shared_ptr<PinMap> pins) : pins_(std::move(pins)) {}

  // The inode layer whose entries say which inodes are detached; until it
  // is set, every `Inode` target releases its pin.
  void attach(std::weak_ptr<const VornLL> ll);

  // An `Inode` target releases the map's pin of that number, if any, unless
  // the inode layer still holds the entry undetached; an `Entry` target
  // changes nothing.
  void invalidate(InvalidationTarget target) override;
  // Releases the map's pin of `addr`, if any.
  void forget_inode(std::uint64_t addr) override;
  // Nothing to drop.
  void remote_repo_changed(std::string org, std::string repo, std::vector<FileChange> changes) override;

 private:
  void release(std::uint64_t addr);

  const std::shared_ptr<PinMap> pins_;
  platform::concurrent::Guarded<std::weak_ptr<const VornLL>> ll_;
};

}  // namespace vorn::core
