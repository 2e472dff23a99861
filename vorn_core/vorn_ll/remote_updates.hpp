// `RemoteUpdates`: the remote-update listeners of multiplayer sessions, a
// part of `VornLL`, which owns it. One listener per repository follows the
// remote-update counter of the backend installed for it; each pass brings
// the cached inodes of the changed paths into line with the repository
// (`apply_remote_changes`) and hands the changes to the notifier.
//
// Dropped before every other part of its layer but `Changes` (which keeps
// nothing), so dropping it aborts every listener before the rest of the
// layer goes; listeners watch the layer (`LayerLife::watch` of this part:
// the layer's own count) and run on the layer's runtime. Thread-safe: the
// listener table's lock is held only around one read of the data layer's
// state map and the table, never across an await. Log target
// `vorn_core::vorn_ll`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/concurrent/guarded.hpp"
#include "platform/rt/watch.hpp"
#include "vorn_core/errors/ll_error.hpp"
#include "vorn_core/vorn_data/backend.hpp"
#include "vorn_core/vorn_ll/content.hpp"
#include "vorn_core/vorn_ll/inodes.hpp"
#include "vorn_core/vorn_ll/layer_state.hpp"
#include "vorn_core/vorn_ll/lookups.hpp"

namespace vorn::core {

class RemoteUpdates {
 public:
  // Listeners run on `state.runtime`, which must outlive them.
  RemoteUpdates(LayerState& state, Inodes& inodes, Lookups& lookups, Content& content)
      : state_(state), inodes_(inodes), lookups_(lookups), content_(content) {}
  RemoteUpdates(const RemoteUpdates&) = delete;
  RemoteUpdates& operator=(const RemoteUpdates&) = delete;

  // Makes the repository's listener follow the backend installed now: a
  // listener of another backend is stopped; with `start`, one is started
  // for the installed backend when it offers remote updates and none
  // follows it yet.
  void follow_remote_updates(const std::string& org, const std::string& repo, bool start);

  // Brings the cached inodes of the changed paths into line with the
  // repository as it reads now; every other inode, its pins and handles
  // stay. Each cached inode on a changed path, from the root down, is
  // compared with what a fresh lookup gives: one that differs (or is gone,
  // or cannot be resolved) is dropped with everything cached below it, as a
  // reset drops it; the notifier hears of the dropped inodes and of the
  // directories whose entries changed. A changed ignore file resets the
  // repository's inodes instead (its rules may hide or show any path).
  // REQUIRES: the repository quiesced (`Content::quiesce_repo`). Errors:
  // those of the reset, Data(OrgNotFound).
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> apply_remote_changes(std::string org, std::string repo,
                                                                                   std::vector<FileChange> changes);

 private:
  // Follows one session's remote-update counter: after every raise (several
  // raises during one pass count as one) takes the backend's changed files,
  // applies them to the inodes (`apply_remote_changes`, under the
  // repository's write gate) and hands them to the notifier (never an empty
  // list). A failed pass is a WARN; its changes go with the next pass. Holds
  // the layer weakly: ends when the counter's sender is gone, when the layer
  // has been dropped, or when aborted (a new listener of the repository, or
  // the layer's end).
  [[nodiscard]] static boost::asio::awaitable<void> remote_update_listener(
      std::string org, std::string repo, std::weak_ptr<RemoteUpdates> part,
      platform::rt::WatchReceiver<std::uint64_t> updates);
  // Whether the inode `addr`, bound to `name` in `parent`, still says what a
  // fresh lookup of that name says (false when the lookup fails).
  [[nodiscard]] boost::asio::awaitable<bool> remote_entry_current(std::uint64_t parent, std::string name,
                                                                  std::uint64_t addr);

  struct RemoteListeners;
  LayerState& state_;
  Inodes& inodes_;
  Lookups& lookups_;
  Content& content_;
  // Made on first use; only the data layer's state map is read under its lock.
  platform::concurrent::Guarded<std::shared_ptr<RemoteListeners>> listeners_;
};

}  // namespace vorn::core
