// Remote updates of multiplayer sessions: the listener that follows a
// session's remote-update counter, the targeted invalidation of the paths a
// pass reports, and which listener runs for which repository.
#include "vorn_core/vorn_ll/remote_updates.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/debug/display.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/task_set.hpp"
#include "platform/trace/trace.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace rt = platform::rt;
namespace trace = platform::trace;

// One listener per repository, with the backend it follows. Dropping a task
// set aborts its listener.
struct RemoteUpdates::RemoteListeners {
  struct Listener {
    std::weak_ptr<Backend> backend;
    std::unique_ptr<rt::TaskSet<void>> task;
  };
  std::map<RepoKey, Listener> by_repo;
};

namespace {

bool is_ignore_file(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name == ".gitignore" || name == ".vornignore";
}

}  // namespace

asio::awaitable<bool> RemoteUpdates::remote_entry_current(std::uint64_t parent, std::string name, std::uint64_t addr) {
  std::optional<InodeEntry> cached = state_.table.entry(addr);
  auto fresh = co_await lookups_.resolve_interior_child(parent, std::move(name));
  if (!fresh) co_return false;
  // Nothing cached of its own: only a directory is worth keeping, for what
  // is cached below it.
  if (!cached) co_return fresh->entry.itype == InodeType::Directory;
  co_return still_current(*cached, fresh->entry);
}

asio::awaitable<Result<void, LlError>> RemoteUpdates::apply_remote_changes(std::string org, std::string repo,
                                                                           std::vector<FileChange> changes) {
  if (changes.empty()) co_return Result<void, LlError>{};
  for (const FileChange& c : changes) {
    if (is_ignore_file(c.path))
      co_return co_await inodes_.reset_repo_state(org, repo, Inodes::ResetScope::kRemoteEdits);
  }
  VORN_CO_TRY(InodeRef org_pin, inodes_.org_inode(org));
  const std::optional<std::uint64_t> root = state_.table.bound_addr(org_pin.addr(), repo);
  if (!root) co_return Result<void, LlError>{};  // nothing of the repository is cached

  // Walk each changed path from the root while its cached inodes still hold;
  // the first one that does not is dropped, with all below it.
  std::unordered_map<std::uint64_t, bool> current;  // verdict per inode number
  std::vector<Descendant> stale;
  std::map<std::uint64_t, std::set<std::string>> touched;  // kept directory -> changed names
  for (const FileChange& change : changes) {
    std::uint64_t dir = *root;
    std::string_view rest = change.path;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      std::string name(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      std::set<std::string>& names = touched[dir];  // map nodes stay put across the waits
      const std::optional<std::uint64_t> bound = state_.table.bound_addr(dir, name);
      if (!bound) {
        names.insert(std::move(name));
        break;  // nothing cached under that name
      }
      auto known = current.find(*bound);
      if (known == current.end()) {
        const bool holds = co_await remote_entry_current(dir, name, *bound);
        known = current.emplace(*bound, holds).first;
        if (!holds) stale.push_back(Descendant{name, *bound, dir});
      }
      if (!known->second) break;  // its entry is told with the dropped inodes
      names.insert(std::move(name));
      dir = *bound;
    }
  }

  std::vector<Descendant> dropped = std::move(stale);
  if (!dropped.empty()) {
    std::vector<std::uint64_t> tops;
    for (const Descendant& d : dropped) {
      std::optional<InodeEntry> e = state_.table.entry(d.addr);
      if (!e || e->itype == InodeType::Directory) tops.push_back(d.addr);
    }
    if (!tops.empty()) {
      std::vector<Descendant> below = inodes_.collect_descendants(tops);
      dropped.insert(dropped.end(), std::make_move_iterator(below.begin()), std::make_move_iterator(below.end()));
    }
    // Their numbers lose their names (and what setattr kept for them), all
    // in one step for observers.
    const bool multiplayer = state_.mp_repos.contains(RepoKey(org, repo));
    state_.table.publish([&] {
      for (const Descendant& d : dropped) state_.table.forget_kept_attrs(d.addr);
      inodes_.drop_inodes(org, repo, dropped, multiplayer);
    });
  }
  trace::event(trace::Level::Debug, kLlTarget, "applied remote changes",
               {trace::field("org", org), trace::field("repo", repo), trace::field("changes", changes.size()),
                trace::field("dropped", dropped.size())});

  if (const std::shared_ptr<KernelCacheNotifier>& notifier = state_.notifier) {
    for (const auto& [dir, names] : touched) {
      for (const std::string& name : names) notifier->invalidate(InvalidationTarget::Entry{name, dir});
      notifier->invalidate(InvalidationTarget::Inode{dir});
    }
  }
  inodes_.notify_dropped(dropped);
  co_return Result<void, LlError>{};
}

asio::awaitable<void> RemoteUpdates::remote_update_listener(std::string org, std::string repo,
                                                            std::weak_ptr<RemoteUpdates> part,
                                                            rt::WatchReceiver<std::uint64_t> updates) {
  std::vector<FileChange> carried;  // taken by passes that failed
  for (;;) {
    auto changed = co_await updates.changed();
    if (!changed) co_return;  // the session's counter is gone
    std::shared_ptr<RemoteUpdates> self = part.lock();
    if (!self) co_return;  // the file system has been dropped
    trace::event(trace::Level::Debug, kLlTarget, "remote CRDT update, invalidating repo",
                 {trace::field("org", org), trace::field("repo", repo)});
    // Local writes in flight end first (their bytes are in the document by
    // then); none sees half an update.
    std::optional<RepoGates::RepoSwitch> quiet;
    quiet.emplace(co_await self->content_.quiesce_repo(org, repo));
    std::vector<FileChange> changes = std::exchange(carried, {});
    if (auto state = self->state_.data->repo_state(org, repo)) {
      std::vector<FileChange> taken = state->backend->take_changes();
      changes.insert(changes.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    }
    auto applied = co_await self->apply_remote_changes(org, repo, changes);
    quiet.reset();
    if (!applied) {
      trace::event(trace::Level::Warn, kLlTarget, "failed to invalidate repo after remote CRDT update",
                   {trace::field("org", org), trace::field("repo", repo),
                    trace::field("error", platform::debug::display_text(applied.error()))});
      carried = std::move(changes);
      continue;
    }
    if (!changes.empty() && self->state_.notifier)
      self->state_.notifier->remote_repo_changed(org, repo, std::move(changes));
  }
}

void RemoteUpdates::follow_remote_updates(const std::string& org, const std::string& repo, bool start) {
  std::unique_ptr<rt::TaskSet<void>> stopped;  // aborted once the lock is released
  {
    auto listeners = listeners_.lock();
    // Read under the lock: of two calls for one repository, the later one
    // sees the backend installed last.
    auto state = state_.data->repo_state(org, repo);
    std::shared_ptr<Backend> installed = state ? state->backend : nullptr;
    if (!*listeners) *listeners = std::make_shared<RemoteListeners>();
    RemoteListeners::Listener& slot = (*listeners)->by_repo[RepoKey(org, repo)];
    if (slot.task && slot.backend.lock() == installed) return;
    stopped = std::move(slot.task);
    slot = RemoteListeners::Listener{};
    if (!start || !installed) return;
    std::optional<rt::WatchReceiver<std::uint64_t>> updates = installed->remote_updates();
    if (!updates) return;
    slot.backend = installed;
    slot.task = std::make_unique<rt::TaskSet<void>>(state_.runtime);
    slot.task->spawn(remote_update_listener(org, repo, state_.life.watch(*this), std::move(*updates)));
  }
}

}  // namespace vorn::core
