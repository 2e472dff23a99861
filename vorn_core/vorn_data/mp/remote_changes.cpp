/*
 * Detects file changes made by other session clients. A document observer wakes a long-running
 * task only for remote-origin commits. The task then waits briefly, rebuilds the index and diffs
 * its files against the set it last published. It appends that difference to the pending list.
 * Every pass then raises a generation counter and publishes it on the watch channel and as a
 * session event, even when nothing changed.
 */
#include "vorn_core/vorn_data/mp/remote_changes.hpp"

#include <chrono>

#include "platform/rt/time.hpp"
#include "platform/trace/event.hpp"
#include "vorn_core/vorn_data/mp/session.hpp"

namespace vorn::core::mp {

namespace asio = boost::asio;
namespace crdt = platform::crdt;
namespace rt = platform::rt;
namespace trace = platform::trace;

std::vector<FileChange> diff_files(const FileStamps& before, const FileStamps& after) {
  std::vector<FileChange> changes;
  for (const auto& [path, stamp] : before)
    if (!after.contains(path)) changes.push_back(FileChange{path, FileChangeKind::Removed});
  for (const auto& [path, stamp] : after) {
    // For example, with before {a: blob1} and after {a: blob2, b: blob3}, a is found with a
    // different stamp, so it is Changed, and b is not found, so it is Added.
    auto old = before.find(path);
    if (old == before.end())
      changes.push_back(FileChange{path, FileChangeKind::Added});
    else if (old->second != stamp)
      changes.push_back(FileChange{path, FileChangeKind::Changed});
  }
  return changes;
}

asio::awaitable<void> watch_file_changes(WatchContext ctx) {
  std::uint64_t generation = 0;
  for (;;) {
    co_await ctx.doc_changed->notified();
    // The pause lets a burst of updates land before one rebuild.
    co_await rt::sleep(std::chrono::milliseconds(16));
    FileStamps files = co_await ctx.hooks.rebuild();
    trace::event(trace::Level::Debug, kMpTarget, "mp: rebuilt FsIndex", {trace::field("files", files.size())});
    std::vector<FileChange> changes = diff_files(ctx.published, files);
    if (!changes.empty()) {
      trace::event(trace::Level::Debug, kMpTarget, "mp: detected file changes",
                   {trace::field("count", changes.size())});
      ctx.hooks.append_pending(std::move(changes));
    }
    ctx.published = std::move(files);
    // The counter starts at 0 like the watch channel, so the first pass publishes 1.
    ++generation;
    (void)ctx.remote_updates.send(generation);
    ctx.events->send(MpEvent(MpEvent::RemoteChange{generation}));
  }
}

Result<crdt::Subscription, crdt::CrdtError> observe_doc_changes(crdt::Doc& doc,
                                                                std::shared_ptr<rt::Notify> doc_changed) {
  // Only edits from the session wake the detector: our own edits rebuild the
  // index themselves, and a reset after each of them would detach the inodes
  // of writes still in progress and drop their buffers.
  auto observer = [doc_changed](const crdt::UpdateEvent& ev) {
    if (ev.origin == kRemoteOrigin) doc_changed->notify_one();
  };
  return doc.observe_update_v1(std::move(observer));
}

}  // namespace vorn::core::mp
