// `MoveEngine`: what `Names::rename` (names.hpp) builds on. It gathers the
// local content a move brings under names the ignore rules do not match and
// puts it into the change, uploads the buffers below a directory whose writes
// will stay local, binds the moved number to its new name, and brings the
// backings and a session's tree ids in line with where the content now
// lives.
//
// A view of the parts `Names` works on (name_parts.hpp), made by a rename
// for its own use; it holds nothing of its own. REQUIRES: the layer outlives
// the engine and its coroutines.
// Thread-safe as the layer is; coroutines complete on the awaiting
// coroutine's executor. Log target `vorn_core::vorn_ll`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "vorn_core/errors/ll_error.hpp"
#include "vorn_core/vorn_ll/content.hpp"
#include "vorn_core/vorn_ll/inodes.hpp"
#include "vorn_core/vorn_ll/layer_state.hpp"
#include "vorn_core/vorn_ll/lookups.hpp"
#include "vorn_core/vorn_ll/name_parts.hpp"
#include "vorn_core/vorn_ll/places.hpp"
#include "vorn_core/vorn_ll/repo_context.hpp"
#include "vorn_core/vorn_ll/write_journal.hpp"
#include "vorn_core/vorn_ll/write_sites.hpp"

namespace vorn::core {

// Local content a move brings under names the ignore rules do not match:
// by its path below the moved name ("" for the name itself).
struct MovedContent {
  std::string rel;
  InodeType kind = InodeType::File;
  Bytes bytes;  // a file's content, a link's target
  std::uint16_t perm = 0644;
  bool in_tree = false;  // a local copy of a file the move carries in the change
};

class MoveEngine : private NameParts {
 public:
  explicit MoveEngine(const NameParts& parts) : NameParts(parts) {}

  // The files and links below local node `node` (of `kind`) that are not
  // ignored once at `to_path`; an ignored directory is not entered.
  std::vector<MovedContent> content_to_track(const std::string& org, const std::string& repo, EphemeralNodeRef node,
                                             InodeType kind, const std::string& to_path);
  // Puts `items` into the change at `to_path` (a moved file's own bytes over
  // what a move in the change or a tracked destination left there); on a
  // failure the write's journal takes back what it made.
  [[nodiscard]] static boost::asio::awaitable<Result<void, LlError>> track_moved(
      ChangeWrite& write, const std::string& to_path, const std::vector<MovedContent>& items, bool moved_in_change,
      const std::optional<TreeItem>& at_dest);
  // Uploads every dirty buffer of a file below `at`.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> flush_below(const RepoContext& at);
  // Rebuilds the backing of `top` and of every entry below it from where
  // their content now lives, after a move changed it between local and
  // tracked.
  [[nodiscard]] boost::asio::awaitable<void> resettle_below(std::uint64_t top);
  // After a move in a session: the moved directory and those cached below
  // it take the tree ids of their new paths. Read here, before the move is
  // shown (`dest` reaches the new parent in the tree of `root_tree`); set
  // with the rest of the move. A directory whose trees cannot be read is
  // left out with a warning: the move has landed by then.
  [[nodiscard]] boost::asio::awaitable<std::vector<PathOids>> read_moved_dirs(
      std::uint64_t moved, PathOids dest, std::string new_name, sdk::CommitId root_tree);
  // Binds the number at (parent, name), if any, to (new_parent, new_name)
  // and records its new place in its entry, after forgetting the number
  // bound there (its write buffer dropped, its entry detached when pinned).
  // Inside a publication: nothing awaited.
  void rebind_moved(std::uint64_t parent, std::string name, std::uint64_t new_parent, std::string new_name);
  // Whether an upload of `ino`'s write buffer has taken its bytes and not
  // ended yet.
  bool upload_in_flight(std::uint64_t ino) const;
};

}  // namespace vorn::core
