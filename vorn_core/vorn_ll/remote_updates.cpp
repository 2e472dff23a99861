// Remote updates of multiplayer sessions: the listener that follows a
// session's remote-update counter, and which listener runs for which
// repository.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <utility>

#include "platform/debug/display.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/task_set.hpp"
#include "platform/trace/trace.hpp"
#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace rt = platform::rt;
namespace trace = platform::trace;

// One listener per repository, with the backend it follows. Dropping a task
// set aborts its listener.
struct VornLL::RemoteListeners {
  struct Listener {
    std::weak_ptr<Backend> backend;
    std::unique_ptr<rt::TaskSet<void>> task;
  };
  std::map<RepoKey, Listener> by_repo;
};

asio::awaitable<void> VornLL::remote_update_listener(std::string org, std::string repo, std::weak_ptr<VornLL> ll,
                                                     rt::WatchReceiver<std::uint64_t> updates) {
  for (;;) {
    auto changed = co_await updates.changed();
    if (!changed) co_return;  // the session's counter is gone
    std::shared_ptr<VornLL> layer = ll.lock();
    if (!layer) co_return;  // the file system has been dropped
    trace::event(trace::Level::Debug, kLlTarget, "remote CRDT update, invalidating repo",
                 {trace::field("org", org), trace::field("repo", repo)});
    // Local writes in flight end first; none sees half an update.
    std::optional<RepoSwitch> quiet;
    quiet.emplace(co_await layer->quiesce_repo(org, repo));
    auto reset = co_await layer->reset_repo_state(org, repo, ResetScope::kRemoteEdits);
    quiet.reset();
    if (!reset) {
      trace::event(trace::Level::Warn, kLlTarget, "failed to invalidate repo after remote CRDT update",
                   {trace::field("org", org), trace::field("repo", repo),
                    trace::field("error", platform::debug::display_text(reset.error()))});
      continue;
    }
    std::vector<FileChange> changes;
    if (auto state = layer->vorn_data()->repo_state(org, repo)) changes = state->backend->take_changes();
    if (!changes.empty() && layer->notifier()) layer->notifier()->remote_repo_changed(org, repo, std::move(changes));
  }
}

void VornLL::follow_remote_updates(const std::string& org, const std::string& repo, bool start) {
  std::unique_ptr<rt::TaskSet<void>> stopped;  // aborted once the lock is released
  {
    std::lock_guard lock(listeners_mu_);
    // Read under the lock: of two calls for one repository, the later one
    // sees the backend installed last.
    auto state = vorn_data_->repo_state(org, repo);
    std::shared_ptr<Backend> installed = state ? state->backend : nullptr;
    if (!listeners_) listeners_ = std::make_shared<RemoteListeners>();
    RemoteListeners::Listener& slot = listeners_->by_repo[RepoKey(org, repo)];
    if (slot.task && slot.backend.lock() == installed) return;
    stopped = std::move(slot.task);
    slot = RemoteListeners::Listener{};
    if (!start || !installed) return;
    std::optional<rt::WatchReceiver<std::uint64_t>> updates = installed->remote_updates();
    if (!updates) return;
    slot.backend = installed;
    slot.task = std::make_unique<rt::TaskSet<void>>(*runtime_);
    slot.task->spawn(remote_update_listener(org, repo, weak_from_this(), std::move(*updates)));
  }
}

}  // namespace vorn::core
