// Remote change detection of a multiplayer session: `watch_file_changes` is
// the task that, after each burst of document updates (woken through
// `observe_doc_changes`, one stored wake-up, then a 16 ms pause), rebuilds
// and installs the file index, reports the files added, changed or removed
// since the index it published last (its own record, so changes that a
// local edit's rebuild installed first are still reported), and publishes
// the next remote-update generation on the watch channel and as
// `MpEvent::RemoteChange`. Every pass publishes, also one with no change.
//
// The task holds only what its `WatchContext` gives it; `WatchTask`, the
// backend's handle of it, stops it when released. Runs on the runtime it was
// spawned on; the observer runs on committing threads and never waits.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/crdt/doc.hpp"
#include "platform/rt/broadcast.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/watch.hpp"
#include "sdk/ids.hpp"
#include "vorn_core/vorn_data/backend.hpp"
#include "vorn_core/vorn_data/mp/session_events.hpp"

namespace vorn::core::mp {

// What a diff compares of one file: its blob id and its mode.
struct FileStamp {
  sdk::CommitId blob;
  std::uint32_t mode = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The files of an index by path (byte-wise order).
using FileStamps = std::map<std::string, FileStamp>;

// Removed files first, in path order; then added files and files whose blob
// id or mode differ, in path order.
std::vector<FileChange> diff_files(const FileStamps& before, const FileStamps& after);

// The backend's parts a pass uses, set by `MpBackend::connect`. They must
// not keep the backend itself alive.
struct WatchHooks {
  // Builds an index from the document, installs it (unless a newer one is
  // installed already) and returns its files.
  std::function<boost::asio::awaitable<FileStamps>()> rebuild;
  // Appends to the backend's pending list (taken by `take_changes`).
  std::function<void(std::vector<FileChange>)> append_pending;
};

struct WatchContext {
  std::shared_ptr<platform::rt::Notify> doc_changed;
  WatchHooks hooks;
  FileStamps published;  // the files of the index the session started with
  platform::rt::WatchSender<std::uint64_t> remote_updates;
  std::shared_ptr<SessionEvents> events;
};

// Never ends by itself; stopped by aborting it (see WatchTask).
boost::asio::awaitable<void> watch_file_changes(WatchContext ctx);

// Registers the document observer that signals `doc_changed` after every
// committed update of origin kRemoteOrigin; local edits do not signal.
// Errors: InTransaction.
[[nodiscard]] Result<platform::crdt::Subscription, platform::crdt::CrdtError> observe_doc_changes(
    platform::crdt::Doc& doc, std::shared_ptr<platform::rt::Notify> doc_changed);

// The backend's handle of its remote-change task: releasing it aborts the
// task, which stops at its next wait and releases what it holds.
class WatchTask {
 public:
  explicit WatchTask(platform::rt::JoinHandle<void> task) : task_(std::move(task)) {}
  WatchTask(WatchTask&& o) noexcept : task_(std::exchange(o.task_, std::nullopt)) {}
  WatchTask& operator=(WatchTask&&) = delete;
  ~WatchTask() {
    if (task_) task_->abort();
  }

 private:
  std::optional<platform::rt::JoinHandle<void>> task_;
};

}  // namespace vorn::core::mp
