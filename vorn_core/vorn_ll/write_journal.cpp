// Every write to a repository's change is one transaction: each op it sends
// is journalled with its undoing, the snapshot commits it, and a failure
// takes it back under one retry rule. A write whose taking back fails, or
// whose outcome the service did not confirm, stays unsettled: it is settled
// (its undoings run again, then a snapshot) before this instance sends
// anything else to the change, and in the background meanwhile.
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/debug/display.hpp"
#include "platform/hash/sha1.hpp"
#include "platform/rt/retry.hpp"
#include "platform/trace/trace.hpp"
#include "sdk/client/retry.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "vorn/vcs.pb.h"
#include "sdk/client/vcs_wire_ids.hpp"
#include "sdk/client/vcs_write_types.hpp"
#include "vorn_core/vorn_data/retried_out.hpp"
#include "vorn_core/vorn_data/sp_backend.hpp"
#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace rt = platform::rt;
namespace trace = platform::trace;

namespace {

const sdk::Status* vcs_status(const LlError& e) {
  const auto* data = e.get_if<DataError>();
  const auto* failure = data != nullptr ? data->get_if<DataError::Sdk>() : nullptr;
  const auto* vcs = failure != nullptr ? failure->source.vcs() : nullptr;
  return vcs != nullptr ? &vcs->status() : nullptr;
}

bool has_code(const LlError& e, sdk::Status::Code code) {
  const sdk::Status* status = vcs_status(e);
  return status != nullptr && status->code == code;
}

// The service may hold what the failed call sent: its answer was lost and
// the checks after it could not tell, or it went on failing in a way that
// may follow an applied call until the client's budget ended. Either way the
// client already asked for as long as its budget allowed.
bool may_be_held(const LlError& e) {
  const auto* data = e.get_if<DataError>();
  const auto* failure = data != nullptr ? data->get_if<DataError::Sdk>() : nullptr;
  if (failure == nullptr) return false;
  const sdk::Status* status = vcs_status(e);
  return retried_out(*failure) || (status != nullptr && sdk::is_unconfirmed(*status));
}

// A refusal of an undoing because the paths it names changed under it.
bool overtaken_by_peer(const LlError& e, const RepoContext& at) {
  const LlError refused = refused_in_path_terms(e, at.org, at.repo);
  const auto* why = refused.get_if<LlError::Refused>();
  return why != nullptr && why->why != PathRefusal::kSessionClosed && why->why != PathRefusal::kSessionUnconfirmed;
}

// An edit a session's server did not confirm in time: it stays in the
// session's document (and goes out at the next join), so nothing of its
// write is taken back.
bool unconfirmed_in_session(const LlError& refused) {
  const auto* why = refused.get_if<LlError::Refused>();
  return why != nullptr && why->why == PathRefusal::kSessionUnconfirmed;
}

// `cause`, saying that the write's outcome is not known yet and that it
// will be taken back.
LlError unconfirmed(LlError cause, const RepoContext& at) {
  if (const auto* data = cause.get_if<DataError>()) {
    if (const auto* failure = data->get_if<DataError::Sdk>()) {
      if (const auto* vcs = failure->source.vcs()) {
        sdk::Status status = vcs->status();
        if (!sdk::is_unconfirmed(status)) {
          status.message.append("; ");
          status.message.append(sdk::kUnconfirmed);
        }
        status.message.append(kTakenBackLater);
        return LlError(DataError(DataError::Sdk{failure->context, sdk::SdkError(std::move(status))}));
      }
    }
  }
  std::string text = platform::debug::display_text(cause);
  text.append("; ");
  text.append(sdk::kUnconfirmed);
  text.append(kTakenBackLater);
  return LlError(DataError(DataError::Sdk{SdkContext{"write", at.org + "/" + at.repo},
                                          sdk::SdkError(sdk::Status(sdk::Status::Code::Unavailable, std::move(text)))}));
}

// The one retry rule of the journal: three tries, none after a failure the
// client already retried until its budget ended.
using Step = std::function<asio::awaitable<Result<void, LlError>>()>;
asio::awaitable<Result<void, LlError>> under_retry_rule(Step step) {
  constexpr rt::RetrySchedule kThreeTries{.tries = 3};
  const rt::RetryClassifier<LlError> not_held{[](const LlError& e) { return !may_be_held(e); }};
  co_return co_await rt::retry(kThreeTries, not_held, std::move(step));
}

// The snapshot of the write's change, under the retry rule: its commit.
asio::awaitable<Result<sdk::CommitId, LlError>> store_retried(ChangeWrite& w) {
  std::optional<sdk::CommitId> commit;
  const Step store = [&w, &commit]() -> asio::awaitable<Result<void, LlError>> {
    auto stored = co_await w.store();
    if (!stored) co_return Err(LlError(std::move(stored).error()));
    commit = *stored;
    co_return Result<void, LlError>{};
  };
  VORN_CO_TRY_VOID(co_await under_retry_rule(store));
  co_return *commit;
}

// The readings after a snapshot the service stored: the write resolves
// whatever they meet, so one refused is asked for again, after a pause
// that grows, for as long as a call's limit allows; not after a failure the
// client retried until its budget ended.
bool read_again(const LlError& e) { return e.holds<DataError>() && !may_be_held(e); }
void no_warning(const LlError&, std::chrono::nanoseconds) {}
constexpr sdk::RetryClassifier<LlError> kReadAgain{&read_again, &no_warning};

asio::awaitable<Result<void, LlError>> read_stored(Step step) {
  using namespace std::chrono_literals;
  // The readings' own window, half of a unary call's default limit
  // (sdk::CallLimits::unary_attempt, 20 s).
  constexpr std::chrono::seconds kReadWindow = 10s;
  constexpr rt::RetrySchedule kWindow{.first = 50ms, .cap = 1s, .budget = kReadWindow};
  co_return co_await rt::retry(kWindow, kReadAgain, std::move(step));
}

// Reads the change and takes its operation ID as this write's own: after
// a reply lost, the service may have applied ops this instance never saw
// answered, and the undoing that follows is meant to go on top of them.
asio::awaitable<Result<void, LlError>> read_change(ChangeWrite& w) {
  auto details = co_await w.handle.backend()->get_change(w.change_id);
  if (!details) co_return Err(LlError(DataError(std::move(details).error())));
  w.handle.backend()->set_last_op_id(details->change.last_op_id());
  co_return Result<void, LlError>{};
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
std::optional<std::string_view> changed_since(const std::optional<TreeItem>& now, const VornLL::Left& made) {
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

// The changes made on top of a snapshot of `change` (among the newest few
// of the repository): those that continue it once another writer closed it.
asio::awaitable<Result<std::vector<sdk::ChangeId>, LlError>> continuations(ChangeWrite& w, sdk::ChangeId change) {
  constexpr std::uint64_t kNewest = 8;
  const std::shared_ptr<Backend> backend = w.handle.backend();
  std::vector<sdk::ChangeId> out;
  auto listed = co_await backend->list_changes(sdk::CommitId(), kNewest);
  if (!listed) co_return Err(LlError(DataError(std::move(listed).error())));
  for (const auto& [id_text, commit_text] : *listed) {
    auto id = sdk::ChangeId::from_str(id_text);
    if (!id || *id == change) continue;
    auto details = co_await backend->get_change(*id);
    if (!details) co_return Err(LlError(DataError(std::move(details).error())));
    const auto& parents = details->change.current_commit().parent_oids();
    // On the empty root (whose listing would name every change): none.
    if (parents.empty() || sdk::read_commit_id(parents[0]) == sdk::CommitId()) continue;
    // The parent's own change comes first in its history.
    auto owner = co_await backend->list_changes(sdk::read_commit_id(parents[0]), 1);
    if (!owner) co_return Err(LlError(DataError(std::move(owner).error())));
    if (owner->empty()) continue;
    auto owner_id = sdk::ChangeId::from_str(owner->front().first);
    if (owner_id && *owner_id == change) out.push_back(*id);
  }
  co_return out;
}

// The client's counter of the change's expected last operation, on a
// backend whose edits carry one.
std::optional<std::uint64_t> expected_op(const Backend& backend) {
  const auto* sp = dynamic_cast<const SpBackend*>(&backend);
  if (sp == nullptr) return std::nullopt;
  return sp->vcs()->last_op_id().load();
}

LlError not_settled(const std::string& org, const std::string& repo, std::string_view why) {
  sdk::Status status(sdk::Status::Code::Unavailable,
                     fmt::format("an earlier write to this change is not settled yet ({}); this write was not sent", why));
  return LlError(DataError(DataError::Sdk{SdkContext{"settle", org + "/" + repo}, sdk::SdkError(std::move(status))}));
}

}  // namespace

asio::awaitable<Result<sdk::CommitId, LlError>> VornLL::commit(WriteSite& site) {
  auto stored = co_await store_retried(site.write);
  if (!stored) co_return Err(co_await abandon(site, std::move(stored).error(), /*last_op_alone=*/false));
  // Stored: whatever fails from here, the write resolves.
  std::lock_guard lock(unsettled_mu_);
  StoredTrees& known = stored_trees_[{site.at.org, site.at.repo}];
  if (known.change != site.write.change_id) known.unread.clear();  // a switch read the trees anew
  known.change = site.write.change_id;
  known.latest = *stored;
  co_return *stored;
}

asio::awaitable<Result<sdk::CommitId, LlError>> VornLL::stored_root(std::string org, std::string repo,
                                                                   sdk::CommitId commit) {
  {
    std::lock_guard lock(unsettled_mu_);
    const StoredTrees& known = stored_trees_[{org, repo}];
    if (known.root && known.root->first == commit) co_return known.root->second;
  }
  auto state = vorn_data_->repo_state(org, repo);
  if (!state) co_return Err(LlError(std::move(state).error()));
  auto tree = co_await state->backend->get_commit(commit);
  if (!tree) co_return Err(LlError(DataError(std::move(tree).error())));
  std::lock_guard lock(unsettled_mu_);
  stored_trees_[{org, repo}].root.emplace(commit, *tree);
  co_return *tree;
}

asio::awaitable<Result<std::optional<sdk::CommitId>, LlError>> VornLL::repoint_stored(
    std::uint64_t parent, RepoContext dir, std::optional<std::string> name, sdk::CommitId commit,
    std::optional<sdk::CommitId> made) {
  VORN_CO_TRY(PathOids read, co_await read_stored_oids(parent, std::move(dir), std::move(name), commit, made));
  co_return set_path_oids(read);
}

asio::awaitable<void> VornLL::repoint_dirs(const std::vector<std::uint64_t>& dirs, sdk::CommitId commit) {
  for (std::uint64_t dir : dirs) {
    std::optional<InodeEntry> e = table_.entry(dir);
    if (!e || e->detached) continue;
    Result<RepoContext, LlError> at = walk_to_repo_root(dir);
    if (at) (void)co_await repoint_stored(dir, std::move(*at), std::nullopt, commit);
  }
}

asio::awaitable<Result<VornLL::PathOids, LlError>> VornLL::read_stored_oids(std::uint64_t parent, RepoContext dir,
                                                                           std::optional<std::string> name,
                                                                           sdk::CommitId commit,
                                                                           std::optional<sdk::CommitId> made) {
  std::optional<PathOids> found;
  // Each try starts again from the commit.
  const Step reading = [&]() -> asio::awaitable<Result<void, LlError>> {
    VORN_CO_TRY(sdk::CommitId root_tree, co_await stored_root(dir.org, dir.repo, commit));
    VORN_CO_TRY(found, co_await read_path_oids(parent, dir, name, root_tree));
    co_return Result<void, LlError>{};
  };
  auto read = co_await read_stored(reading);
  // Where no new tree was read for it: the named child as this write made
  // it, or as it was shown.
  const auto as_shown = [&] { return made ? made : shown_object(parent, name); };
  if (read) {
    if (!found->whole) found->object = as_shown();
    co_return std::move(*found);
  }
  if (!read.error().holds<DataError>()) co_return Err(std::move(read).error());
  // Stored all the same: read later, and shown meanwhile as this write made it.
  trace::event(trace::Level::Warn, kLlTarget, "the trees of a stored write are read later",
               {trace::field("org", dir.org), trace::field("repo", dir.repo),
                trace::field("error", platform::debug::display_text(read.error()))});
  PathOids later;
  later.org = dir.org;
  later.repo = dir.repo;
  later.whole = false;
  later.object = as_shown();
  keep_unread(dir.org, dir.repo, Unread{parent, dir, std::move(name)});
  co_return later;
}

std::optional<sdk::CommitId> VornLL::shown_object(std::uint64_t parent, const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::optional<std::uint64_t> child = table_.name_index_.get(NameKey(parent, *name));
  if (!child) return std::nullopt;
  std::optional<InodeEntry> e = table_.entry(*child);
  const auto* stored = e ? e->backing.get_if<InodeBacking::Stored>() : nullptr;
  const auto* blob = stored != nullptr ? stored->object.get_if<StoredObject::Blob>() : nullptr;
  if (blob == nullptr) return std::nullopt;
  return blob->id;
}

sdk::CommitId VornLL::blob_id(std::span<const std::uint8_t> bytes) {
  platform::hash::Sha1 h;
  h.update(std::string_view(fmt::format("blob {}", bytes.size())));
  h.update(std::string_view("\0", 1));
  h.update(bytes);
  return sdk::CommitId(h.finish());
}

std::size_t VornLL::unread_count(const std::string& org, const std::string& repo) const {
  std::lock_guard lock(unsettled_mu_);
  auto it = stored_trees_.find({org, repo});
  return it == stored_trees_.end() ? 0 : it->second.unread.size();
}

void VornLL::keep_unread(const std::string& org, const std::string& repo, Unread u) {
  std::lock_guard lock(unsettled_mu_);
  std::vector<Unread>& kept = stored_trees_[{org, repo}].unread;
  kept.push_back(std::move(u));
  if (!settlers_) settlers_ = std::make_unique<rt::TaskSet<void>>(runtime_);
  if (kept.size() == 1 && unsettled_[{org, repo}].empty())
    settlers_->spawn(settle_in_background(weak_from_this(), org, repo));
}

asio::awaitable<Result<void, LlError>> VornLL::read_unread(std::string org, std::string repo, sdk::ChangeId on) {
  std::vector<Unread> unread;
  std::optional<sdk::CommitId> latest;
  {
    std::lock_guard lock(unsettled_mu_);
    auto it = stored_trees_.find({org, repo});
    if (it == stored_trees_.end() || it->second.unread.empty()) co_return Result<void, LlError>{};
    unread = std::move(it->second.unread);
    it->second.unread.clear();
    // Left by writes to another change: the switch since read the trees anew.
    if (it->second.change != on) co_return Result<void, LlError>{};
    latest = it->second.latest;
  }
  std::optional<LlError> failed;
  std::size_t done = 0;
  for (; done < unread.size() && latest; ++done) {
    const Unread& u = unread[done];
    // Removed since (a remote update detached it): nothing here shows it.
    if (std::optional<InodeEntry> dir = table_.entry(u.parent); dir && dir->detached) continue;
    auto root_tree = co_await stored_root(org, repo, *latest);
    if (!root_tree) {
      failed = std::move(root_tree).error();
      break;
    }
    auto read = co_await read_path_oids(u.parent, u.dir, u.name, *root_tree);
    if (!read) {
      failed = std::move(read).error();
      break;
    }
    std::optional<sdk::CommitId> object = set_path_oids(*read);
    if (!u.name || !object) continue;
    // The named file as the latest snapshot holds it, if it is still the
    // one bound there and stored.
    std::optional<std::uint64_t> child = table_.name_index_.get(NameKey(u.parent, *u.name));
    if (!child) continue;
    auto slot = table_.entry_slot(*child);
    if (!slot.exists()) continue;
    const auto* stored = slot.value().backing.get_if<InodeBacking::Stored>();
    if (stored != nullptr && stored->object.get_if<StoredObject::Blob>() != nullptr)
      slot.value().backing = InodeBacking::Stored{StoredObject::Blob{*object}};
  }
  if (!failed) {
    trace::event(trace::Level::Info, kLlTarget, "the trees of stored writes were read",
                 {trace::field("org", org), trace::field("repo", repo), trace::field("count", unread.size())});
    co_return Result<void, LlError>{};
  }
  {
    std::lock_guard lock(unsettled_mu_);
    std::vector<Unread>& now = stored_trees_[{org, repo}].unread;
    now.insert(now.begin(), std::make_move_iterator(unread.begin() + static_cast<std::ptrdiff_t>(done)),
               std::make_move_iterator(unread.end()));
  }
  co_return Err(not_settled(org, repo, platform::debug::display_text(*failed)));
}

asio::awaitable<LlError> VornLL::abandon(WriteSite& site, LlError cause, bool last_op_alone) {
  // A session's document that could not take the edit (a peer changed its
  // paths, or the session ended) refused it whole: said in path terms.
  cause = refused_in_path_terms(std::move(cause), site.at.org, site.at.repo);
  if (unconfirmed_in_session(cause)) {
    site.journal.clear();
    co_return cause;
  }
  // An op refused outright was not applied (ops apply whole or not at all);
  // one whose answer was lost may have been.
  if (may_be_held(cause)) {
    site.uncertain = true;
  } else if (last_op_alone && !site.journal.empty()) {
    site.journal.pop_back();
  }
  std::vector<Undo> undoings(site.journal.rbegin(), site.journal.rend());
  site.journal.clear();
  if (site.uncertain && !undoings.empty()) undoings.insert(undoings.begin(), Undo(read_change));
  // A take-back's check snapshots the change with the write in it: a
  // snapshot after the undoings records it taken back.
  const bool snapshot = site.uncertain || (!undoings.empty() && site.write.handle.backend()->orders_ops());
  Unsettled left{site.write.change_id, fmt::format("{}/{}/{}", site.at.org, site.at.repo, site.at.path), {}, snapshot, {}};
  std::optional<LlError> failed;
  // A service that left the call unanswered would leave the undoing so too:
  // it is settled later, so that the call ends within its limit.
  if (const sdk::Status* status = vcs_status(cause); status != nullptr && sdk::is_silence(*status) &&
                                                     !undoings.empty()) {
    failed = cause;
    left.undoings = std::move(undoings);
    undoings.clear();
  }
  for (std::size_t i = 0; i < undoings.size() && !failed; ++i) {
    Undo& undo = undoings[i];
    const Step step = [&undo, &site]() { return undo(site.write); };
    auto back = co_await under_retry_rule(step);
    // What a session's document can no longer take back (a peer removed
    // the path or made its directory a file) a peer's edit has replaced.
    if (!back && overtaken_by_peer(back.error(), site.at)) continue;
    if (!back) {
      failed = std::move(back).error();
      left.undoings.assign(std::make_move_iterator(undoings.begin() + static_cast<std::ptrdiff_t>(i)),
                           std::make_move_iterator(undoings.end()));
    }
  }
  if (!failed && snapshot) {
    auto stored = co_await store_retried(site.write);
    if (!stored) failed = std::move(stored).error();
  }
  if (!failed) co_return cause;
  trace::event(trace::Level::Warn, kLlTarget, "a write that failed could not be taken back yet",
               {trace::field("org", site.at.org), trace::field("repo", site.at.repo),
                trace::field("error", platform::debug::display_text(*failed))});
  LlError reported = unconfirmed(std::move(cause), site.at);
  keep_unsettled(site.at.org, site.at.repo, std::move(left), platform::debug::display_text(reported));
  co_return reported;
}

asio::awaitable<Result<sdk::CommitId, LlError>> VornLL::delete_or_undo(WriteSite& site, RepoContext at,
                                                                       std::optional<TreeItem> item) {
  // Not in the tree the change holds now (a session's peer removed it, or
  // made its directory a file): nothing of it is left to delete.
  if (!item) co_return co_await commit(site);
  const std::optional<std::optional<sdk::CommitId>> before = held_before(item);
  Undo put_back = [self = shared_from_this(), at, item = std::move(*item)](ChangeWrite& w) {
    return self->put_back_removed(w, at, item);
  };
  site.journal.push_back(
      only_own(at.org, at.repo, {Left{at.path, true, std::nullopt, std::nullopt, before}}, std::move(put_back)));
  auto deleted = co_await site.write.handle.backend()->delete_path(site.write.change_id, at.path);
  if (!deleted) co_return Err(co_await abandon(site, LlError(DataError(std::move(deleted).error()))));
  co_return co_await commit(site);
}

VornLL::Undo VornLL::take_back_new(std::string path) {
  return [path = std::move(path)](ChangeWrite& w) -> asio::awaitable<Result<void, LlError>> {
    co_return undone(co_await w.handle.backend()->delete_path(w.change_id, path), sdk::Status::Code::NotFound);
  };
}

VornLL::Undo VornLL::take_back_move(std::string from, std::string to) {
  return [from = std::move(from), to = std::move(to)](ChangeWrite& w) -> asio::awaitable<Result<void, LlError>> {
    co_return undone(co_await w.handle.backend()->move_path(w.change_id, to, from), sdk::Status::Code::NotFound);
  };
}

std::optional<std::optional<sdk::CommitId>> VornLL::held_before(const std::optional<TreeItem>& item) {
  if (!item) return std::optional<sdk::CommitId>();
  std::optional<sdk::CommitId> object = object_of(*item);
  if (!object) return std::nullopt;
  return object;
}

VornLL::Undo VornLL::only_own(std::string org, std::string repo, std::vector<Left> made, Undo undo) {
  return [data = vorn_data_, org = std::move(org), repo = std::move(repo), made = std::move(made),
          undo = std::move(undo)](ChangeWrite& w) -> asio::awaitable<Result<void, LlError>> {
    const std::shared_ptr<Backend> backend = w.handle.backend();
    if (!backend->orders_ops() || made.empty()) co_return co_await undo(w);
    // The change as it stands at its last operation, which the undoing's
    // ops then expect: a snapshot taken there (at a later one when another
    // writer moves it on meanwhile; the counter follows it).
    auto details = co_await backend->get_change(w.change_id);
    if (!details) co_return Err(LlError(DataError(std::move(details).error())));
    backend->set_last_op_id(details->change.last_op_id());
    auto commit = co_await backend->snapshot(w.change_id, std::nullopt);
    if (!commit) co_return Err(LlError(DataError(std::move(commit).error())));
    auto root = co_await backend->get_commit(*commit);
    if (!root) co_return Err(LlError(DataError(std::move(root).error())));
    for (const Left& m : made) {
      VORN_CO_TRY(std::optional<TreeItem> now, co_await entry_at_path(data, org, repo, *root, m.path));
      if (std::optional<std::string_view> why = changed_since(now, m)) {
        trace::event(trace::Level::Warn, kLlTarget, "a take-back left a path that another writer changed",
                     {trace::field("org", org), trace::field("repo", repo), trace::field("path", m.path),
                      trace::field("why", std::string(*why))});
        co_return Result<void, LlError>{};
      }
    }
    co_return co_await undo(w);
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
    if (top.kind == TreeItemKind::Symlink) {
      // Made over whatever file is there.
      VORN_CO_TRY_VOID(undone(co_await backend->set_symlink(write.change_id, path, std::string(bytes.begin(), bytes.end())),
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

asio::awaitable<Result<std::optional<VornLL::Removed>, LlError>> VornLL::stored_entry(std::uint64_t parent,
                                                                                      std::string name) {
  VORN_CO_TRY(RepoContext dir, walk_to_repo_root(parent));
  RepoContext at{dir.org, dir.repo, child_path(dir, name)};
  VORN_CO_TRY(std::optional<TreeItem> item, co_await tree_item(std::move(dir), parent, std::move(name)));
  if (!item) co_return std::optional<Removed>{};
  co_return std::optional<Removed>(Removed{parent, std::move(at), std::move(*item)});
}

asio::awaitable<void> VornLL::put_back_all(std::uint64_t anchor, std::vector<Removed> removed) {
  if (removed.empty()) co_return;
  const std::string org = removed.front().at.org;
  const std::string repo = removed.front().at.repo;
  // Directories taken away meanwhile are found anew through those above.
  std::vector<std::uint64_t> dirs{anchor};
  for (const Removed& r : removed) dirs.push_back(r.parent);
  std::vector<Undo> undoings;
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
    Undo put_back = [self = shared_from_this(), at = it->at, item = it->item](ChangeWrite& w) {
      return self->put_back_removed(w, at, item);
    };
    undoings.push_back(only_own(org, repo, {Left{it->at.path, true, std::nullopt, std::nullopt, held_before(it->item)}},
                                std::move(put_back)));
  }
  std::string what = fmt::format("{}/{}/{}", org, repo, removed.front().at.path);
  if (removed.size() > 1) what += fmt::format(" and {} more", removed.size() - 1);
  (void)co_await take_back_stored(anchor, org, repo, std::move(what), std::move(undoings), std::move(dirs));
}

asio::awaitable<Result<VornLL::Copied, LlError>> VornLL::copy_target(std::uint64_t parent, std::string name) {
  VORN_CO_TRY(RepoContext dir, walk_to_repo_root(parent));
  RepoContext at{dir.org, dir.repo, child_path(dir, name)};
  VORN_CO_TRY(std::optional<TreeItem> item, co_await tree_item(std::move(dir), parent, std::move(name)));
  co_return Copied{parent, std::move(at), std::move(item), sdk::CommitId()};
}

asio::awaitable<void> VornLL::take_back_copies(std::vector<Copied> copied) {
  if (copied.empty()) co_return;
  const std::string org = copied.front().at.org;
  const std::string repo = copied.front().at.repo;
  std::vector<std::uint64_t> dirs;
  for (const Copied& c : copied) dirs.push_back(c.parent);
  std::vector<Undo> undoings;
  for (auto it = copied.rbegin(); it != copied.rend(); ++it) {
    Undo back = it->before ? Undo([self = shared_from_this(), at = it->at, item = *it->before](ChangeWrite& w) {
      return self->put_back_removed(w, at, item);
    })
                           : take_back_new(it->at.path);
    undoings.push_back(only_own(org, repo, {Left{it->at.path, false, it->made, std::nullopt, held_before(it->before)}},
                                std::move(back)));
  }
  std::string what = fmt::format("{}/{}/{}", org, repo, copied.front().at.path);
  if (copied.size() > 1) what += fmt::format(" and {} more", copied.size() - 1);
  (void)co_await take_back_stored(copied.front().parent, org, repo, std::move(what), std::move(undoings),
                                  std::move(dirs));
}

asio::awaitable<void> VornLL::set_mode_back(const InodeRef& file, std::uint16_t perm,
                                            std::optional<sdk::CommitId> content) {
  const std::uint64_t ino = file.addr();
  std::optional<InodeEntry> e = table_.entry(ino);
  if (!e || !e->parent) co_return;
  const std::uint64_t parent = *e->parent;
  auto at = walk_to_repo_root(ino);
  if (!at) co_return;
  const bool executable = (perm & 0111) != 0;
  const std::uint32_t git_mode = git_file_mode(executable);
  Undo set_back = [path = at->path, git_mode](ChangeWrite& w) -> asio::awaitable<Result<void, LlError>> {
    co_return undone(co_await w.handle.backend()->set_mode(w.change_id, path, git_mode), sdk::Status::Code::Ok);
  };
  // Set back only while the path holds the other mode, which the failed
  // step stored, and the content it had before.
  std::vector<Undo> undoings;
  undoings.push_back(only_own(at->org, at->repo, {Left{at->path, false, content, git_file_mode(!executable), std::nullopt}},
                              std::move(set_back)));
  std::vector<std::uint64_t> dirs{parent};
  std::string what = fmt::format("{}/{}/{}", at->org, at->repo, at->path);
  const bool settled =
      co_await take_back_stored(parent, at->org, at->repo, std::move(what), std::move(undoings), std::move(dirs));
  // Shown as it was, whether the service holds it yet or will: until then
  // the stored tree says otherwise, so the bits are kept here.
  const std::uint16_t shown = executable ? 0755 : 0644;
  std::optional<std::pair<std::string, std::string>> repo(std::in_place, at->org, at->repo);
  {
    auto slot = table_.entry_slot(ino);
    if (slot.exists()) slot.value().perm = shown;
  }
  table_.keep_perm(ino, repo, settled ? std::nullopt : std::optional<std::uint16_t>(shown));
}

asio::awaitable<bool> VornLL::take_back_stored(std::uint64_t anchor, std::string org, std::string repo, std::string what,
                                               std::vector<Undo> undoings, std::vector<std::uint64_t> dirs) {
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  auto site = co_await begin_write(anchor, org, repo);
  if (!site) {
    // Made before anything else goes to the change.
    std::optional<sdk::ChangeId> change;
    if (auto state = vorn_data_->repo_state(org, repo)) {
      auto head = co_await state->head->read();
      if (head->active) change = head->change_id;
    }
    trace::event(trace::Level::Warn, kLlTarget, "a write that failed half-way could not be taken back yet",
                 {trace::field("error", platform::debug::display_text(site.error()))});
    if (change) {
      keep_unsettled(org, repo, Unsettled{*change, what, std::move(undoings), false, std::move(dirs)},
                     platform::debug::display_text(site.error()));
    }
    co_return false;
  }
  // What is taken back is stored: taking it back is this write's whole
  // work, done as the taking back of a write that made it.
  Unsettled left{site->write.change_id, what, {}, false, dirs};
  std::optional<LlError> failed;
  for (Undo& undo : undoings) {
    const Step step = [&undo, &site]() { return undo(site->write); };
    auto back = co_await under_retry_rule(step);
    // A peer's edit replaced what a session's undoing would put back.
    if (!back && overtaken_by_peer(back.error(), site->at)) continue;
    if (!back) {
      failed = std::move(back).error();
      break;
    }
  }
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
    keep_unsettled(org, repo, std::move(left), platform::debug::display_text(*failed));
    co_return false;
  }
  co_await repoint_dirs(dirs, *root_tree);
  co_return true;
}

// ---- unsettled writes

std::size_t VornLL::unsettled_count(const std::string& org, const std::string& repo) const {
  std::lock_guard lock(unsettled_mu_);
  auto it = unsettled_.find({org, repo});
  return it == unsettled_.end() ? 0 : it->second.size();
}

void VornLL::keep_unsettled(const std::string& org, const std::string& repo, Unsettled u, std::string why) {
  std::lock_guard lock(unsettled_mu_);
  settle_failures_[{org, repo}] = SettleFailure{std::chrono::steady_clock::now(), std::move(why)};
  std::vector<Unsettled>& kept = unsettled_[{org, repo}];
  kept.insert(kept.begin(), std::move(u));
  if (!settlers_) settlers_ = std::make_unique<rt::TaskSet<void>>(runtime_);
  if (kept.size() == 1) settlers_->spawn(settle_in_background(weak_from_this(), org, repo));
  if (pending_hook_ && !holding_) {
    holding_ = std::chrono::steady_clock::now();
    pending_hook_(true);
  }
}

void VornLL::on_take_backs_pending(std::function<void(bool)> hook) {
  std::lock_guard lock(unsettled_mu_);
  pending_hook_ = std::move(hook);
}

void VornLL::release_hold(const std::lock_guard<std::mutex>&) {
  if (!holding_) return;
  holding_.reset();
  if (pending_hook_) pending_hook_(false);
}

void VornLL::give_up_hold(const std::string& org, const std::string& repo) {
  std::vector<std::string> left;
  {
    std::lock_guard lock(unsettled_mu_);
    if (!holding_ || std::chrono::steady_clock::now() - *holding_ < sdk::CallLimits{}.unary_attempt) return;
    for (const auto& [key, kept] : unsettled_)
      for (const Unsettled& u : kept) left.push_back(u.what);
  }
  // Recorded before the hold goes, so that the record reaches its listener
  // before the process may end.
  trace::event(trace::Level::Warn, kLlTarget,
               "the service stayed silent: these writes are not taken back yet, and the process may end before they are",
               {trace::field("org", org), trace::field("repo", repo),
                trace::field("writes", fmt::format("{}", fmt::join(left, ", ")))});
  std::lock_guard lock(unsettled_mu_);
  release_hold(lock);
}


std::optional<LlError> VornLL::settle_failed_since(const std::string& org, const std::string& repo,
                                                   std::chrono::steady_clock::time_point began) const {
  const std::pair<std::string, std::string> key{org, repo};
  std::lock_guard lock(unsettled_mu_);
  auto it = unsettled_.find(key);
  if (it == unsettled_.end() || it->second.empty()) return std::nullopt;
  auto failure = settle_failures_.find(key);
  if (failure == settle_failures_.end() || failure->second.at < began) return std::nullopt;
  return not_settled(org, repo, failure->second.why);
}

asio::awaitable<Result<void, LlError>> VornLL::settle_unsettled(
    WriteSite& site, std::optional<std::chrono::steady_clock::time_point> began) {
  const std::pair<std::string, std::string> key{site.at.org, site.at.repo};
  std::vector<Unsettled> kept;
  {
    if (began) {
      if (std::optional<LlError> failed = settle_failed_since(site.at.org, site.at.repo, *began))
        co_return Err(std::move(*failed));
    }
    std::lock_guard lock(unsettled_mu_);
    auto it = unsettled_.find(key);
    if (it == unsettled_.end() || it->second.empty()) co_return Result<void, LlError>{};
    kept = std::move(it->second);
    it->second.clear();
  }
  // Every undoing first, the latest write's first, each on the change it
  // was sent to (whichever the head names now); then one snapshot of each
  // change that needs one, so that none records a write half taken back.
  const sdk::ChangeId own = site.write.change_id;
  // The counter of expected operations is one for every change: the value
  // it has for `own` is kept while undoings go to other changes (a change
  // left by a switch, one continuing it) and put back when `own` is next,
  // so that this instance's next write expects what it saw of `own`.
  const std::shared_ptr<Backend> backend = site.write.handle.backend();
  std::optional<std::uint64_t> own_op;
  auto work_on = [&site, &own, &own_op, &backend](sdk::ChangeId change) {
    if (site.write.change_id == own && change != own) own_op = expected_op(*backend);
    if (change == own && site.write.change_id != own && own_op) backend->set_last_op_id(*own_op);
    site.write.change_id = change;
  };
  std::optional<LlError> failed;
  for (std::size_t k = 0; k < kept.size() && !failed; ++k) {
    if (kept[k].change) {
      work_on(*kept[k].change);
      const Step read = [&site]() { return read_change(site.write); };
      auto known = co_await under_retry_rule(read);
      if (!known) failed = std::move(known).error();
    }
    for (std::size_t i = 0; i < kept[k].undoings.size() && !failed; ++i) {
      Undo& undo = kept[k].undoings[i];
      const Step step = [&undo, &site]() { return undo(site.write); };
      auto back = co_await under_retry_rule(step);
      // A peer's edit replaced what a session's undoing would put back.
      if (!back && overtaken_by_peer(back.error(), site.at)) continue;
      if (!back) failed = std::move(back).error();
    }
  }
  std::vector<std::pair<sdk::ChangeId, sdk::CommitId>> stored;
  for (std::size_t k = 0; k < kept.size() && !failed; ++k) {
    if (!kept[k].change || (!kept[k].snapshot && kept[k].dirs.empty())) continue;
    const sdk::ChangeId change = *kept[k].change;
    if (std::any_of(stored.begin(), stored.end(), [&](const auto& s) { return s.first == change; })) continue;
    work_on(change);
    auto done = co_await store_retried(site.write);
    if (!done) failed = std::move(done).error();
    else stored.emplace_back(change, *done);
  }
  // A change another writer closed meanwhile (a new change on top of a
  // snapshot that held the write) is continued by that new change: the
  // write is taken back there too, under the same check. The closed
  // change's snapshot keeps it.
  for (std::size_t k = 0; k < kept.size() && !failed; ++k) {
    if (!kept[k].change || !kept[k].snapshot || kept[k].undoings.empty()) continue;
    const Step find = [&]() -> asio::awaitable<Result<void, LlError>> {
      VORN_CO_TRY(std::vector<sdk::ChangeId> found, co_await continuations(site.write, *kept[k].change));
      for (const sdk::ChangeId& next : found) {
        work_on(next);
        for (Undo& undo : kept[k].undoings) {
          const Step step = [&undo, &site]() { return undo(site.write); };
          auto back = co_await under_retry_rule(step);
          if (!back) {
            keep_unsettled(site.at.org, site.at.repo, Unsettled{next, kept[k].what, kept[k].undoings, true, {}},
                           platform::debug::display_text(back.error()));
            break;
          }
        }
        auto done = co_await store_retried(site.write);
        if (!done) co_return Err(std::move(done).error());
        trace::event(trace::Level::Info, kLlTarget, "a write was taken back in the change that continues its own",
                     {trace::field("write", kept[k].what), trace::debug_field("change", next)});
      }
      co_return Result<void, LlError>{};
    };
    auto continued = co_await find();
    if (!continued)
      trace::event(trace::Level::Warn, kLlTarget, "the changes on top of a write's change could not be read",
                   {trace::field("write", kept[k].what),
                    trace::field("error", platform::debug::display_text(continued.error()))});
  }
  work_on(own);
  if (failed) {
    // All of them again next time: an undoing that went through does no
    // harm when it runs again.
    std::string why = platform::debug::display_text(*failed);
    {
      std::lock_guard lock(unsettled_mu_);
      std::vector<Unsettled>& now = unsettled_[key];
      now.insert(now.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
      // A service still silent tells nothing new (the failure is a copy of
      // the silence some call found): what the writes turned away say stays
      // the write's own failure that left them unsettled.
      SettleFailure& memo = settle_failures_[key];
      const sdk::Status* status = vcs_status(*failed);
      if (!memo.why.empty() && status != nullptr && sdk::is_silence(*status)) why = memo.why;
      memo = SettleFailure{std::chrono::steady_clock::now(), why};
    }
    co_return Err(not_settled(site.at.org, site.at.repo, why));
  }
  trace::event(trace::Level::Info, kLlTarget, "unsettled writes were taken back",
               {trace::field("org", site.at.org), trace::field("repo", site.at.repo),
                trace::field("writes", kept.size())});
  {
    std::lock_guard lock(unsettled_mu_);
    if (std::all_of(unsettled_.begin(), unsettled_.end(), [](const auto& repo) { return repo.second.empty(); }))
      release_hold(lock);
  }
  // This instance shows again what the taken-back writes had taken away.
  for (const Unsettled& u : kept) {
    if (u.dirs.empty() || u.change != own) continue;
    auto at = std::find_if(stored.begin(), stored.end(), [&](const auto& s) { return s.first == u.change; });
    if (at == stored.end()) continue;
    co_await repoint_dirs(u.dirs, at->second);
  }
  co_return Result<void, LlError>{};
}

asio::awaitable<void> VornLL::settle_in_background(std::weak_ptr<VornLL> layer, std::string org, std::string repo) {
  using namespace std::chrono_literals;
  // Without a budget: until settled, or the layer is gone. Not randomised:
  // the first try waits out the writes queued behind the one that left it,
  // which reject at once on a silent service.
  constexpr rt::RetrySchedule kPatience{.first = 200ms, .cap = 5s};
  rt::RetryState pauses(kPatience);
  while (co_await pauses.pause()) {
    std::shared_ptr<VornLL> self = layer.lock();
    if (!self || self->unsettled_count(org, repo) + self->unread_count(org, repo) == 0) co_return;
    auto settled = co_await self->settle_now(org, repo);
    if (settled) co_return;
    self->give_up_hold(org, repo);
  }
}

asio::awaitable<Result<void, LlError>> VornLL::settle_now(std::string org, std::string repo) {
  if (unsettled_count(org, repo) + unread_count(org, repo) == 0) co_return Result<void, LlError>{};
  auto writable = co_await vorn_data_->writeable(org, repo);
  if (!writable) co_return Err(LlError(std::move(writable).error()));
  WriteHandle handle = std::move(*writable);
  std::optional<HeadUpgradableGuard> guard = handle.take_guard();
  if (!guard) co_return Err(internal_fault("guard missing"));
  // The head's change, so that the directories re-pointed are those it shows.
  const sdk::ChangeId head = guard->head().change_id;
  handle.put_guard(std::move(*guard));
  WriteSite site{ChangeWrite{std::move(handle), head}, RepoContext{org, repo, std::string()}, {}, false};
  VORN_CO_TRY_VOID(co_await settle_unsettled(site));
  co_return co_await read_unread(std::move(org), std::move(repo), head);
}

}  // namespace vorn::core
