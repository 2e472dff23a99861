// `Places`: where an inode lies: its repository context, by walking parents
// (repo_context.cpp keeps the walk memo of the table), whether it lies within
// a directory or is a directory made here only, the per-repository
// modification time and mounted-repository filter, the ignore rules of a
// parent, the local parent directories in the ephemeral heap, and the root
// tree what is cached below a repository root shows (places.cpp).
//
// A part of `VornLL`, which owns it; it reads only the layer's shared state
// (`LayerState`, layer_state.hpp). Thread-safe: it takes no lock of its own,
// only the table's, the walk memo's and the sharded maps' short ones.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/result.hpp"
#include "vorn_core/errors/ll_error.hpp"
#include "vorn_core/vorn_ll/inode.hpp"
#include "vorn_core/vorn_ll/inode_table.hpp"
#include "vorn_core/vorn_ll/layer_state.hpp"
#include "vorn_core/vorn_ll/repo_context.hpp"

namespace vorn::core {

class Places {
 public:
  Places(LayerState& state) : state_(state) {}
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  // (organisation, repository, repository-relative path) of the inode, by
  // walking parents; never waits. Errors: OutsideRepoInterior for the root
  // or an organisation; Stale when an ancestor has gone; faults (internal)
  // "itable lookup failed on active inode" (the inode's own entry is
  // missing), "walk-up reached None parent on repo-interior inode" (a broken
  // chain), "parent chain exceeded MAX_PARENT_WALK_DEPTH for inode {}" (after
  // an ERROR event).
  [[nodiscard]] Result<RepoContext, LlError> walk_to_repo_root(std::uint64_t addr);
  // Why a walk up from `addr` that ended at `end` found no repository root:
  // the one mapping of every walk's failures (after an ERROR event for a
  // chain too deep).
  LlError walk_failure(std::uint64_t addr, InodeTable::WalkEnded end) const;
  // The walk's (organisation, repository); errors unchanged.
  [[nodiscard]] Result<std::pair<std::string, std::string>, LlError> inode_repo(std::uint64_t addr);
  // The walk's context; none outside any repository, and none (after a DEBUG
  // event) when the walk fails.
  std::optional<RepoContext> repo_relative_path(std::uint64_t addr);
  // The repository's stored modification time, or now.
  SystemTime repo_mtime(std::string_view org, std::string_view repo) const;
  // Makes sure the data layer holds the ignore rules of the directory
  // `parent` (at `parent_path` in the repository) before a name in it is
  // tested. Only directories backed by a repository tree have rules to load;
  // a failed listing or load is dropped (the rules are then missing, never
  // wrong), so this never fails.
  [[nodiscard]] boost::asio::awaitable<void> parent_ignore_context(std::string org, std::string repo,
                                                                   std::string parent_path, std::uint64_t parent);
  // Whether the data layer's mounted-repository filter lets the repository in
  // (an organisation without an entry mounts everything).
  bool is_repo_mounted(const std::string& org, const std::string& repo) const;
  // Whether `dir` is `addr` or one of the directories above it.
  bool is_within(std::uint64_t addr, std::uint64_t dir) const;
  // Whether `addr` is a directory made here that no tree holds yet.
  bool is_local_dir(std::uint64_t addr) const;
  // Makes every missing directory (mode 0o755) of `path` in the repository's
  // ephemeral tree and returns the last one (the ephemeral root for ""). Empty
  // pieces are skipped. Error: the heap's error (as `LlError::from_heap_error`)
  // when an insertion fails, e.g. below an existing file.
  [[nodiscard]] Result<EphemeralNodeRef, LlError> ensure_ephemeral_parents(std::string_view org, std::string_view repo,
                                                                           std::string_view path);
  // `node` when present, otherwise `ensure_ephemeral_parents`.
  [[nodiscard]] Result<EphemeralNodeRef, LlError> ensure_ephemeral_parents_or(EphemeralNodeRef node,
                                                                              std::string_view org,
                                                                              std::string_view repo,
                                                                              std::string_view path);
  // Records `root_tree` as the tree all that is cached below the
  // repository's root shows (a mount, a reset); `only_first`: unless one is
  // recorded already.
  void shown_root(const std::string& org, const std::string& repo, sdk::CommitId root_tree, bool only_first);

 private:
  LayerState& state_;
};

}  // namespace vorn::core
