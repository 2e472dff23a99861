// Where writes and switches meet: the per-repository write gate, the
// quiescing of a repository before its head moves, and the write handle an
// upload derives its change and path under.
//
// The rule every write path keeps: a write (whole-file write, append, mkdir,
// rm, mv, cp, symlink, chmod, utimes, metadata write) either resolves, and
// then it is stored, whole, in the change current when it resolves; or it
// rejects, and then its bytes are nowhere, or reach later the change it
// began in, never another. A change switch, a new change or a reset never
// discards bytes of a write that will resolve.
//
// How: path-layer mutations hold their repository's gate shared from before
// they resolve a path until their last sync (mv and rm, which take names
// away one step at a time, hold it alone); switches and resets hold it
// exclusive, so they wait for the writes in flight, and writes begun
// meanwhile resolve their paths after the switch. What takes no gate (the
// sweeper, a write reaching another repository through a link) stays sound
// through `begin_write`: an upload's change and path are derived once the
// write handle is held, a switch resets the inodes before it gives the write
// slot up, and a detached inode's upload is refused with Stale.
#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/debug/display.hpp"
#include "platform/trace/trace.hpp"
#include "vorn_core/vorn_data/retried_out.hpp"
#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace rt = platform::rt;
namespace trace = platform::trace;

std::shared_ptr<RepoGates::RepoGate> RepoGates::write_gate(const std::string& org, const std::string& repo) {
  auto slot = write_gates_.entry(RepoKey(org, repo));
  if (!slot.exists()) slot.emplace(std::make_shared<RepoGate>());
  return slot.value();
}

namespace {

// A failure the service went on giving until the retry budget ended.
bool waited_out(const LlError& e) {
  const auto* data = e.get_if<DataError>();
  const auto* failure = data != nullptr ? data->get_if<DataError::Sdk>() : nullptr;
  return failure != nullptr && retried_out(*failure);
}

}  // namespace

asio::awaitable<rt::AsyncReadGuard> RepoGates::enter_write_gate(std::string org, std::string repo, bool alone) {
  std::shared_ptr<RepoGate> gate = write_gate(org, repo);
  if (alone) co_return co_await gate->lock.write();
  co_return co_await gate->lock.read();
}

RepoGates::RepoSwitch::RepoSwitch(std::shared_ptr<RepoGate> gate, rt::AsyncWriteGuard held)
    : gate_(std::move(gate)), held_(std::move(held)) {
  gate_->switching.store(true, std::memory_order_release);
}

RepoGates::RepoSwitch::~RepoSwitch() {
  if (gate_) gate_->switching.store(false, std::memory_order_release);
}

asio::awaitable<VornLL::RepoSwitch> VornLL::quiesce_repo(std::string org, std::string repo) {
  std::shared_ptr<RepoGate> gate = write_gate(org, repo);
  rt::AsyncWriteGuard held = co_await gate->lock.write();
  if (std::shared_ptr<WriteWal> wal = file_wal()) {
    // Buffers still dirty once no write is in flight belong to writes that
    // already rejected (or to direct writers without a sync): each is
    // uploaded once to the change it began in. One that cannot be is
    // dropped now, so that no upload of it can reach the change the head is
    // about to name.
    std::vector<std::uint64_t> leftovers;
    for (std::uint64_t ino : wal->dirty_inodes()) {
      if (repo_name_of(ino) == repo && org_name_of(ino) == org) leftovers.push_back(ino);
    }
    for (std::uint64_t ino : leftovers) {
      auto flushed = co_await fsync(ino);
      if (flushed) continue;
      trace::event(trace::Level::Warn, kLlTarget, "discarding unflushed write buffer of a reset repo",
                   {trace::field("org", org), trace::field("repo", repo), trace::field("addr", ino),
                    trace::field("error", platform::debug::display_text(flushed.error()))});
      wal->remove(ino);
    }
  }
  // From here until the reset is done, no upload may start in this
  // repository: one would derive its change from a head that is moving.
  co_return RepoSwitch(std::move(gate), std::move(held));
}

asio::awaitable<Result<VornLL::WriteSite, LlError>> VornLL::begin_write(std::uint64_t anchor, std::string org,
                                                                         std::string repo) {
  const auto began = std::chrono::steady_clock::now();
  auto writable = co_await vorn_data_->writeable(org, repo);
  if (!writable) co_return Err(LlError(std::move(writable).error()));
  WriteHandle handle = std::move(*writable);
  // The write ahead of this one found the service not answering: this one
  // gives up now instead of waiting out a time limit of its own, so every
  // write queued on a silent service settles within one call's limit.
  if (std::optional<BackendError> silent = handle.backend()->silent_since(began)) {
    co_return Err(LlError(DataError(std::move(*silent))));
  }
  // A switch under way may have moved the head without resetting the
  // inodes yet; one that has ended detached what it reset.
  if (write_gate(org, repo)->switching.load(std::memory_order_acquire)) co_return Err(LlError(LlError::Stale{anchor}));
  if (std::optional<InodeEntry> e = entry(anchor); e) {
    if (e->detached) co_return Err(LlError(LlError::Stale{anchor}));
    // Unlinked, or replaced by a rename, while the caller held it: its name
    // leads elsewhere now.
    if (e->parent && !is_org(*e->parent) && name_index_.get(NameKey(*e->parent, e->name)) != anchor)
      co_return Err(LlError(LlError::Stale{anchor}));
  }
  VORN_CO_TRY(RepoContext at, co_await walk_to_repo_root(anchor));
  if (at.org != org || at.repo != repo) co_return Err(LlError(LlError::Stale{anchor}));
  auto change = co_await WriteHandle::change_id(std::move(handle));
  if (!change) co_return Err(LlError(std::move(change).error()));
  co_return WriteSite{std::move(*change), std::move(at)};
}

asio::awaitable<Result<sdk::CommitId, LlError>> VornLL::snapshot_or_undo(ChangeWrite& write, Undo undo) {
  auto root_tree = co_await write.snapshot();
  if (root_tree) co_return *root_tree;
  // A first try refused as stale has brought this instance's operation ID
  // up to date: a second goes through unless the change moves on again.
  auto undone = co_await undo(write);
  if (!undone && !waited_out(undone.error())) undone = co_await undo(write);
  if (undone) {
    // A snapshot that went through unseen holds the ops: this one holds their undoing.
    if (write.handle.has_guard()) (void)co_await write.snapshot();
  } else {
    trace::event(trace::Level::Warn, kLlTarget, "a write whose snapshot failed could not be taken back",
                 {trace::field("error", platform::debug::display_text(undone.error()))});
  }
  co_return Err(LlError(std::move(root_tree).error()));
}

asio::awaitable<Result<sdk::CommitId, LlError>> VornLL::delete_or_undo(ChangeWrite& write, RepoContext at,
                                                                       std::optional<TreeItem> item) {
  auto deleted = co_await write.handle.backend()->delete_path(write.change_id, at.path);
  if (!deleted) co_return Err(LlError(DataError(std::move(deleted).error())));
  Undo put_back = [self = shared_from_this(), at = std::move(at), item = std::move(item)](ChangeWrite& w)
      -> asio::awaitable<Result<void, LlError>> {
    if (!item) co_return Err(internal_fault("a removed path this instance never listed cannot be put back"));
    co_return co_await self->put_back_removed(w, at, *item);
  };
  co_return co_await snapshot_or_undo(write, std::move(put_back));
}

VornLL::Undo VornLL::take_back_new(std::string path) {
  return [path = std::move(path)](ChangeWrite& w) -> asio::awaitable<Result<void, LlError>> {
    auto deleted = co_await w.handle.backend()->delete_path(w.change_id, path);
    if (!deleted) co_return Err(LlError(DataError(std::move(deleted).error())));
    co_return Result<void, LlError>{};
  };
}

asio::awaitable<Result<void, LlError>> VornLL::put_back_removed(ChangeWrite& write, RepoContext at, TreeItem item) {
  const std::shared_ptr<Backend> backend = write.handle.backend();
  std::vector<std::pair<std::string, TreeItem>> pending;
  pending.emplace_back(std::move(at.path), std::move(item));
  while (!pending.empty()) {
    auto [path, top] = std::move(pending.back());
    pending.pop_back();
    if (const auto* tree = top.target.get_if<TreeItemTarget::Tree>()) {
      VORN_CO_TRY(TreeList below, co_await vorn_data_->list_tree(at.org, at.repo, tree->id));
      for (TreeItem& child : below) pending.emplace_back(path + "/" + child.name, std::move(child));
      continue;
    }
    const auto* blob = top.target.get_if<TreeItemTarget::Blob>();
    if (blob == nullptr) co_return Err(internal_fault("a conflicted file's terms cannot be put back"));
    VORN_CO_TRY(Bytes bytes, co_await vorn_data_->read_blob(at.org, at.repo, blob->id, 0, 0));
    Result<void, BackendError> made;
    if (top.kind == TreeItemKind::Symlink) {
      made = co_await backend->set_symlink(write.change_id, path, std::string(bytes.begin(), bytes.end()));
    } else {
      made = co_await backend->create_file(write.change_id, path, std::move(bytes), top.mode);
    }
    if (!made) co_return Err(LlError(DataError(std::move(made).error())));
  }
  co_return Result<void, LlError>{};
}

asio::awaitable<Result<std::optional<VornLL::Removed>, LlError>> VornLL::stored_entry(std::uint64_t parent,
                                                                                      std::string name) {
  VORN_CO_TRY(RepoContext dir, co_await walk_to_repo_root(parent));
  RepoContext at{dir.org, dir.repo, child_path(dir, name)};
  VORN_CO_TRY(std::optional<TreeItem> item, co_await tree_item(std::move(dir), parent, std::move(name)));
  if (!item) co_return std::optional<Removed>{};
  co_return std::optional<Removed>(Removed{parent, std::move(at), std::move(*item)});
}

asio::awaitable<void> VornLL::put_back_all(std::uint64_t anchor, std::vector<Removed> removed) {
  if (removed.empty()) co_return;
  const auto put_back = [&]() -> asio::awaitable<Result<void, LlError>> {
    VORN_CO_TRY(WriteSite site, co_await begin_write(anchor, removed.front().at.org, removed.front().at.repo));
    for (auto it = removed.rbegin(); it != removed.rend(); ++it)
      VORN_CO_TRY_VOID(co_await put_back_removed(site.write, it->at, it->item));
    VORN_CO_TRY(sdk::CommitId root_tree, co_await site.write.snapshot());
    // Directories taken away meanwhile are found anew through those above.
    std::vector<std::uint64_t> dirs{anchor};
    for (const Removed& r : removed) dirs.push_back(r.parent);
    std::sort(dirs.begin(), dirs.end());
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    for (std::uint64_t dir : dirs) {
      std::optional<InodeEntry> e = entry(dir);
      if (!e || e->detached) continue;
      VORN_CO_TRY_VOID(co_await repoint_stored(dir, std::nullopt, root_tree));
    }
    co_return Result<void, LlError>{};
  };
  // What a try made before it failed is made again, the same, by the next.
  constexpr int kTries = 3;
  auto back = co_await put_back();
  for (int i = 1; i < kTries && !back && !waited_out(back.error()); ++i) back = co_await put_back();
  if (!back) {
    trace::event(trace::Level::Warn, kLlTarget, "a removal that failed half-way could not be taken back",
                 {trace::field("error", platform::debug::display_text(back.error()))});
  }
}

asio::awaitable<Result<std::optional<sdk::CommitId>, LlError>> VornLL::repoint_stored(std::uint64_t parent,
                                                                                      std::optional<std::string> name,
                                                                                      sdk::CommitId root_tree) {
  constexpr int kAttempts = 3;
  // Each try starts again from the root, which needs no reading.
  auto repointed = co_await update_path_oids(parent, name, root_tree);
  for (int i = 1; i < kAttempts && !repointed && repointed.error().holds<DataError>(); ++i)
    repointed = co_await update_path_oids(parent, name, root_tree);
  co_return repointed;
}

std::string VornLL::child_path(const RepoContext& dir, std::string_view name) {
  if (dir.path.empty()) return std::string(name);
  std::string path = dir.path;
  path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace vorn::core
