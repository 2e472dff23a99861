// The write journal's take-backs (write_journal.hpp): the undoings a write
// journals, each of which sets what the write changed back and, on a backend
// whose edits expect the change's last operation, only while a path holds
// what this write left there; and the taking back of the stored steps of an
// operation that failed half-way, as one write of its own.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/debug/display.hpp"
#include "platform/trace/trace.hpp"
#include "sdk/client/retry.hpp"
#include "vorn_core/vorn_ll/journal_steps.hpp"
#include "vorn_core/vorn_ll/write_journal.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

using journal_steps::vcs_status;

namespace {

bool has_code(const LlError& e, sdk::Status::Code code) {
  const sdk::Status* status = vcs_status(e);
  return status != nullptr && status->code == code;
}

// A backend call an undoing makes, done when the service already holds
// what it would make (`already`: the code it refuses with then).
Result<void, LlError> undone(Result<void, BackendError> r, sdk::Status::Code already) {
  if (r) return {};
  LlError e(DataError(std::move(r).error()));
  if (has_code(e, already)) return {};
  return Err(std::move(e));
}

// The entry at `path` below the root tree `root`, or none.
asio::awaitable<Result<std::optional<TreeItem>, LlError>> entry_at_path(std::shared_ptr<VornData> data, std::string org,
                                                                       std::string repo, sdk::CommitId root,
                                                                       std::string path) {
  sdk::CommitId tree = root;
  std::string_view rest = path;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    VORN_CO_TRY(TreeList children, co_await data->list_tree(org, repo, tree));
    auto found = std::find_if(children.begin(), children.end(), [&](const TreeItem& c) { return c.name == piece; });
    if (found == children.end()) co_return std::optional<TreeItem>{};
    if (slash == std::string_view::npos) co_return std::optional<TreeItem>(std::move(*found));
    const auto* below = found->target.get_if<TreeItemTarget::Tree>();
    if (below == nullptr || found->kind != TreeItemKind::Directory) co_return std::optional<TreeItem>{};
    tree = below->id;
    rest = rest.substr(slash + 1);
  }
}

std::optional<sdk::CommitId> object_of(const TreeItem& item) {
  if (const auto* blob = item.target.get_if<TreeItemTarget::Blob>()) return blob->id;
  if (const auto* tree = item.target.get_if<TreeItemTarget::Tree>()) return tree->id;
  return std::nullopt;
}

// Why the path no longer holds what the write left there; none when it does,
// or when it holds what it held before the write (taken back already).
std::optional<std::string_view> changed_since(const std::optional<TreeItem>& now, const Left& made) {
  if (made.before) {
    if (!*made.before && !now) return std::nullopt;
    if (*made.before && now && object_of(*now) == **made.before) return std::nullopt;
  }
  if (made.gone) {
    if (now) return "another writer made it again since";
    return std::nullopt;
  }
  if (!now) return "another writer removed it since";
  if (made.object && object_of(*now) != made.object) return "another writer changed its content since";
  if (made.mode && now->mode != *made.mode) return "another writer changed its mode since";
  return std::nullopt;
}

// The root tree of the write's change as it stands at its last operation,
// which the undoing's ops then expect: a snapshot taken there (at a later
// one when another writer moves it on meanwhile; the counter follows it),
// so that nothing slips in between (another writer's op then refuses them,
// and the next try checks again). The snapshot expects the operation the
// counter names; one the change has moved past is refused, and the client
// reads the change and takes it at the change's own, so no reading of the
// change goes before it.
asio::awaitable<Result<sdk::CommitId, LlError>> root_at_last_op(ChangeWrite& w) {
  const std::shared_ptr<Backend> backend = w.handle.backend();
  auto commit = co_await backend->snapshot(w.change_id, std::nullopt);
  if (!commit) co_return Err(LlError(DataError(std::move(commit).error())));
  auto root = co_await backend->get_commit(*commit);
  if (!root) co_return Err(LlError(DataError(std::move(root).error())));
  co_return *root;
}

// The undoing that puts `blob` back as the content of the file at `at`;
// its mode stays.
Undo content_back(std::shared_ptr<VornData> data, RepoContext at, sdk::CommitId blob) {
  return [data = std::move(data), at = std::move(at), blob](ChangeWrite& w) -> asio::awaitable<Result<void, LlError>> {
    VORN_CO_TRY(Bytes bytes, co_await data->read_blob(at.org, at.repo, blob, 0, 0));
    co_return undone(co_await w.handle.backend()->modify_file(w.change_id, at.path, std::move(bytes)),
                     sdk::Status::Code::Ok);
  };
}

// A take-back left `path` as it is, for `why`.
void warn_left(const std::string& org, const std::string& repo, const std::string& path, std::string_view why) {
  trace::event(trace::Level::Warn, kLlTarget, "a take-back left a path that another writer changed",
               {trace::field("org", org), trace::field("repo", repo), trace::field("path", path),
                trace::field("why", std::string(why))});
}

}  // namespace

Undo WriteJournal::take_back_new(std::string path) {
  return [path = std::move(path)](ChangeWrite& w) -> asio::awaitable<Result<void, LlError>> {
    co_return undone(co_await w.handle.backend()->delete_path(w.change_id, path), sdk::Status::Code::NotFound);
  };
}

Undo WriteJournal::take_back_move(std::string from, std::string to) {
  return [from = std::move(from), to = std::move(to)](ChangeWrite& w) -> asio::awaitable<Result<void, LlError>> {
    co_return undone(co_await w.handle.backend()->move_path(w.change_id, to, from), sdk::Status::Code::NotFound);
  };
}

Undo WriteJournal::take_back_mode(std::string path, std::uint32_t git_mode) {
  return [path = std::move(path), git_mode](ChangeWrite& w) -> asio::awaitable<Result<void, LlError>> {
    co_return undone(co_await w.handle.backend()->set_mode(w.change_id, path, git_mode), sdk::Status::Code::Ok);
  };
}

std::optional<std::optional<sdk::CommitId>> WriteJournal::held_before(const std::optional<TreeItem>& item) {
  if (!item) return std::optional<sdk::CommitId>();
  std::optional<sdk::CommitId> object = object_of(*item);
  if (!object) return std::nullopt;
  return object;
}

Undo WriteJournal::only_own(std::string org, std::string repo, std::vector<Left> made, Undo undo, Undo give_back) {
  return [data = data_, org = std::move(org), repo = std::move(repo), made = std::move(made), undo = std::move(undo),
          give_back = std::move(give_back)](ChangeWrite& w) -> asio::awaitable<Result<void, LlError>> {
    if (!w.handle.backend()->orders_ops() || made.empty()) co_return co_await undo(w);
    VORN_CO_TRY(sdk::CommitId root, co_await root_at_last_op(w));
    // A move whose old path holds what it held (never applied, or taken
    // back already) has nothing left to take back: the first of `made`
    // says so by its `before` alone.
    if (made.front().gone && made.front().before && *made.front().before && !made.front().object) {
      VORN_CO_TRY(std::optional<TreeItem> source, co_await entry_at_path(data, org, repo, root, made.front().path));
      if (source && object_of(*source) == **made.front().before) co_return Result<void, LlError>{};
    }
    for (const Left& m : made) {
      VORN_CO_TRY(std::optional<TreeItem> now, co_await entry_at_path(data, org, repo, root, m.path));
      if (std::optional<std::string_view> why = changed_since(now, m)) {
        warn_left(org, repo, m.path, *why);
        const Left& first = made.front();
        if (give_back && first.gone && m.path != first.path) {
          VORN_CO_TRY(std::optional<TreeItem> source, co_await entry_at_path(data, org, repo, root, first.path));
          if (!source) {
            warn_left(org, repo, first.path, fmt::format("given back alone: another writer changed {} since", m.path));
            co_return co_await give_back(w);
          }
        }
        // The write's other paths stay as they are with it.
        for (const Left& other : made) {
          if (other.path != m.path)
            warn_left(org, repo, other.path, fmt::format("another writer changed {} since", m.path));
        }
        co_return Result<void, LlError>{};
      }
    }
    co_return co_await undo(w);
  };
}

Undo WriteJournal::take_back_dir_move(std::string org, std::string repo, std::string from, std::string to,
                                                    TreeItem moved) {
  return [data = data_, org = std::move(org), repo = std::move(repo), from = std::move(from), to = std::move(to),
          moved = std::move(moved)](ChangeWrite& w) -> asio::awaitable<Result<void, LlError>> {
    const std::shared_ptr<Backend> backend = w.handle.backend();
    if (!backend->orders_ops()) {
      Undo back = take_back_move(from, to);
      co_return co_await back(w);
    }
    VORN_CO_TRY(sdk::CommitId root, co_await root_at_last_op(w));
    VORN_CO_TRY(std::optional<TreeItem> at_to, co_await entry_at_path(data, org, repo, root, to));
    VORN_CO_TRY(std::optional<TreeItem> at_from, co_await entry_at_path(data, org, repo, root, from));
    const std::optional<sdk::CommitId> tree = object_of(moved);
    // Back already (the move was not applied, or its take-back's answer
    // was lost).
    if (!at_to && at_from && object_of(*at_from) == tree) co_return Result<void, LlError>{};
    // Untouched since: back in one move.
    if (!at_from && at_to && at_to->kind == TreeItemKind::Directory && object_of(*at_to) == tree)
      co_return undone(co_await backend->move_path(w.change_id, to, from), sdk::Status::Code::NotFound);
    // Path by path: each file the move carried goes back while it holds
    // what the move put there and its old path is free.
    std::vector<std::pair<std::string, TreeItem>> files;
    std::vector<std::pair<std::string, TreeItem>> pending{{std::string(), moved}};
    while (!pending.empty()) {
      auto [rel, item] = std::move(pending.back());
      pending.pop_back();
      const auto* below = item.target.get_if<TreeItemTarget::Tree>();
      if (below == nullptr || item.kind != TreeItemKind::Directory) {
        files.emplace_back(std::move(rel), std::move(item));
        continue;
      }
      VORN_CO_TRY(TreeList children, co_await data->list_tree(org, repo, below->id));
      for (TreeItem& c : children) pending.emplace_back(rel.empty() ? c.name : rel + "/" + c.name, std::move(c));
    }
    for (const auto& [rel, item] : files) {
      const std::string src = from + "/" + rel;
      const std::string dst = to + "/" + rel;
      VORN_CO_TRY(std::optional<TreeItem> now, co_await entry_at_path(data, org, repo, root, dst));
      VORN_CO_TRY(std::optional<TreeItem> old, co_await entry_at_path(data, org, repo, root, src));
      if (!now && old && object_of(*old) == object_of(item)) continue;  // back already
      const Left put{dst, false, object_of(item), item.mode, std::nullopt};
      std::optional<std::string> why;
      if (std::optional<std::string_view> changed = changed_since(now, put)) why = std::string(*changed);
      else if (old) why = fmt::format("another writer made {} since", src);
      if (why) {
        warn_left(org, repo, dst, *why);
        if (!old) {
          // The source's path is free: it gets its file back, the other
          // writer's work stays.
          warn_left(org, repo, src, fmt::format("given back alone: another writer changed {} since", dst));
          RepoContext back{org, repo, src};  // named: g++ 12 frees a braced temporary in co_await twice
          VORN_CO_TRY_VOID(co_await restore_entry(data, w, std::move(back), item));
          continue;
        }
        warn_left(org, repo, src, fmt::format("another writer changed {} since", dst));
        continue;
      }
      VORN_CO_TRY_VOID(undone(co_await backend->move_path(w.change_id, dst, src), sdk::Status::Code::NotFound));
    }
    co_return Result<void, LlError>{};
  };
}

asio::awaitable<Result<void, LlError>> WriteJournal::put_back_removed(ChangeWrite& write, RepoContext at,
                                                                     TreeItem item) {
  return restore_entry(data_, write, std::move(at), std::move(item));
}

Undo WriteJournal::putting_back(RepoContext at, TreeItem item) const {
  return [data = data_, at = std::move(at), item = std::move(item)](ChangeWrite& w) {
    return restore_entry(data, w, at, item);
  };
}

asio::awaitable<Result<void, LlError>> WriteJournal::restore_entry(std::shared_ptr<VornData> data, ChangeWrite& write,
                                                                  RepoContext at, TreeItem item) {
  const std::shared_ptr<Backend> backend = write.handle.backend();
  std::vector<std::pair<std::string, TreeItem>> pending;
  pending.emplace_back(std::move(at.path), std::move(item));
  while (!pending.empty()) {
    auto [path, top] = std::move(pending.back());
    pending.pop_back();
    if (const auto* tree = top.target.get_if<TreeItemTarget::Tree>()) {
      VORN_CO_TRY(TreeList below, co_await data->list_tree(at.org, at.repo, tree->id));
      for (TreeItem& child : below) pending.emplace_back(path + "/" + child.name, std::move(child));
      continue;
    }
    const auto* blob = top.target.get_if<TreeItemTarget::Blob>();
    if (blob == nullptr) co_return Err(internal_fault("a conflicted file's terms cannot be put back"));
    VORN_CO_TRY(Bytes bytes, co_await data->read_blob(at.org, at.repo, blob->id, 0, 0));
    if (top.kind == TreeItemKind::Symlink) {
      // Made over whatever file is there.
      VORN_CO_TRY_VOID(
          undone(co_await backend->set_symlink(write.change_id, path, std::string(bytes.begin(), bytes.end())),
                 sdk::Status::Code::AlreadyExists));
      continue;
    }
    auto made = co_await backend->create_file(write.change_id, path, bytes, top.mode);
    if (made) continue;
    LlError e(DataError(std::move(made).error()));
    if (!has_code(e, sdk::Status::Code::AlreadyExists)) co_return Err(std::move(e));
    // Still there (the removal was not applied), or a file put there since:
    // its content and mode as they were.
    VORN_CO_TRY_VOID(undone(co_await backend->modify_file(write.change_id, path, std::move(bytes)),
                            sdk::Status::Code::Ok));
    VORN_CO_TRY_VOID(undone(co_await backend->set_mode(write.change_id, path, top.mode), sdk::Status::Code::Ok));
  }
  co_return Result<void, LlError>{};
}

// ---- take-backs of stored steps

asio::awaitable<void> WriteJournal::put_back_all(std::uint64_t anchor, std::vector<Removed> removed) {
  if (removed.empty()) co_return;
  const std::string org = removed.front().at.org;
  const std::string repo = removed.front().at.repo;
  // Directories taken away meanwhile are found anew through those above.
  std::vector<std::uint64_t> dirs{anchor};
  for (const Removed& r : removed) dirs.push_back(r.parent);
  std::vector<Undo> undoings;
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
    Undo put_back = putting_back(it->at, it->item);
    undoings.push_back(only_own(org, repo, {Left{it->at.path, true, std::nullopt, std::nullopt, held_before(it->item)}},
                                std::move(put_back)));
  }
  std::string what = fmt::format("{}/{}/{}", org, repo, removed.front().at.path);
  if (removed.size() > 1) what += fmt::format(" and {} more", removed.size() - 1);
  (void)co_await take_back_stored(anchor, org, repo, std::move(what), std::move(undoings), std::move(dirs));
}

asio::awaitable<void> WriteJournal::take_back_copies(std::vector<Copied> copied) {
  if (copied.empty()) co_return;
  const std::string org = copied.front().at.org;
  const std::string repo = copied.front().at.repo;
  std::vector<std::uint64_t> dirs;
  for (const Copied& c : copied) dirs.push_back(c.parent);
  std::vector<Undo> undoings;
  // What each path holds once taken back (its bits aside).
  std::vector<Left> own;
  for (auto it = copied.rbegin(); it != copied.rend(); ++it) {
    const RepoContext& at = it->at;
    const auto* blob = it->before ? it->before->target.get_if<TreeItemTarget::Blob>() : nullptr;
    own.push_back(Left{at.path, !it->before, blob != nullptr ? std::optional(blob->id) : std::nullopt, std::nullopt,
                       std::nullopt});
    if (blob == nullptr || it->before->kind != TreeItemKind::File) {
      Undo back = it->before ? putting_back(at, *it->before) : take_back_new(at.path);
      const std::optional<std::uint32_t> mode = it->before ? std::nullopt : it->mode;
      undoings.push_back(
          only_own(org, repo, {Left{at.path, false, it->made, mode, held_before(it->before)}}, std::move(back)));
      continue;
    }
    if (blob->id != it->made) {
      undoings.push_back(only_own(org, repo, {Left{at.path, false, it->made, std::nullopt, held_before(it->before)}},
                                  content_back(data_, at, blob->id)));
    }
    if (it->mode && it->before->mode != *it->mode) {
      undoings.push_back(only_own(org, repo, {Left{at.path, false, std::nullopt, it->mode, std::nullopt}},
                                  take_back_mode(at.path, it->before->mode)));
    }
  }
  std::string what = fmt::format("{}/{}/{}", org, repo, copied.front().at.path);
  if (copied.size() > 1) what += fmt::format(" and {} more", copied.size() - 1);
  (void)co_await take_back_stored(copied.front().parent, org, repo, std::move(what), std::move(undoings),
                                  std::move(dirs), std::move(own));
}

asio::awaitable<bool> WriteJournal::take_back_stored(std::uint64_t anchor, std::string org, std::string repo,
                                                     std::string what, std::vector<Undo> undoings,
                                                     std::vector<std::uint64_t> dirs, std::vector<Left> own) {
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  auto site = co_await begin_write(anchor, org, repo);
  if (!site) {
    // Made before anything else goes to the change.
    std::optional<sdk::ChangeId> change;
    if (auto state = data_->repo_state(org, repo)) {
      auto head = co_await state->head->read();
      if (head->active) change = head->change_id;
    }
    trace::event(trace::Level::Warn, kLlTarget, "a write that failed half-way could not be taken back yet",
                 {trace::field("error", platform::debug::display_text(site.error()))});
    if (change) {
      keep_unsettled(org, repo,
                     Unsettled{*change, what, std::move(undoings), false, std::move(dirs), std::nullopt, false},
                     platform::debug::display_text(site.error()));
    }
    co_return false;
  }
  // What is taken back is stored: taking it back is this write's whole
  // work, done as the taking back of a write that made it.
  // No base: the steps are in the change's commit already.
  Unsettled left{site->write.change_id, what, {}, false, dirs, std::nullopt, false};
  std::optional<LlError> failed;
  if (auto stopped = co_await run_undoings(site->write, site->at, undoings)) failed = std::move(stopped->second);
  std::optional<sdk::CommitId> root_tree;
  if (!failed) {
    auto stored = co_await commit(*site);  // a refused snapshot takes the undoings back: then kept below
    if (stored) root_tree = *stored;
    else failed = std::move(stored).error();
  }
  if (failed) {
    trace::event(trace::Level::Warn, kLlTarget, "a write that failed half-way could not be taken back yet",
                 {trace::field("error", platform::debug::display_text(*failed))});
    left.undoings = std::move(undoings);
    left.snapshot = true;
    keep_unsettled(org, repo, std::move(left), platform::debug::display_text(*failed), unsettled_by(*failed));
    co_return false;
  }
  co_await repoint_dirs(dirs, *root_tree);
  // The root's tree as the re-pointing set it.
  if (!own.empty()) co_await layer_.catch_up(org, repo, std::nullopt, std::move(own));
  co_return true;
}

}  // namespace vorn::core
