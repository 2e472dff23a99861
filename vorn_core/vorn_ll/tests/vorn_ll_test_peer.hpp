// The test peer of the inode layer: what tests read and change inside a
// `VornLL`, its shared state (layer_state.hpp) and its parts, which
// production code reaches only through the layer's operations. A peer is a
// view of one layer and lives no longer than the caller's handle of it:
// `peer(ll_).table()`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

class VornLL::TestPeer {
 public:
  explicit TestPeer(VornLL& ll) : ll_(ll) {}

  // ---- the shared state (layer_state.hpp)

  InodeTable& table() const { return ll_.state_.table; }
  const VornFsConfig& config() const { return ll_.state_.config; }
  EphemeralHeap& ephemeral() const { return *ll_.state_.ephemeral; }
  const std::shared_ptr<VornData>& vorn_data() const { return ll_.state_.data; }
  const std::shared_ptr<ConflictCache>& conflicts() const { return ll_.state_.conflicts; }
  platform::concurrent::ShardedMap<std::uint64_t, std::string>& local_contents() const {
    return ll_.state_.local_contents;
  }
  platform::concurrent::ShardedMap<std::string, SystemTime, KeyedHash>& repo_mtimes() const {
    return ll_.state_.repo_mtimes;
  }
  platform::concurrent::ShardedMap<RepoKey, std::monostate, KeyedHash>& mp_repos() const { return ll_.state_.mp_repos; }
  // The write-buffer store, made with the layer.
  const std::shared_ptr<WriteWal>& file_wal() const { return ll_.state_.wal; }
  const std::shared_ptr<Prefetcher>& prefetcher() const { return ll_.state_.prefetcher; }
  const std::shared_ptr<KernelCacheNotifier>& notifier() const { return ll_.state_.notifier; }
  const std::filesystem::path& ephemeral_dir() const { return ll_.state_.ephemeral_dir; }
  // The write journal (`WriteSites` owns it).
  WriteJournal& journal() const { return ll_.sites_.journal(); }

  // ---- the parts

  Places& places() const { return ll_.places_; }
  Inodes& inodes() const { return ll_.inodes_; }
  WriteSites& sites() const { return ll_.sites_; }
  Content& content() const { return ll_.content_; }
  Changes& changes() const { return ll_.changes_; }

 private:
  VornLL& ll_;
};

namespace testing {

inline VornLL::TestPeer peer(VornLL& ll) { return VornLL::TestPeer(ll); }
inline VornLL::TestPeer peer(const std::shared_ptr<VornLL>& ll) { return VornLL::TestPeer(*ll); }

}  // namespace testing

}  // namespace vorn::core
