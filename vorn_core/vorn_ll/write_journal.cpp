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
#include "platform/rt/time.hpp"
#include "platform/trace/context.hpp"
#include "platform/trace/trace.hpp"
#include "sdk/client/retry.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "vorn/vcs.pb.h"
#include "sdk/client/vcs_wire_ids.hpp"
#include "sdk/client/vcs_write_types.hpp"
#include "vorn_core/vorn_data/retried_out.hpp"
#include "vorn_core/vorn_ll/write_journal.hpp"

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
  return LlError(
      DataError(DataError::Sdk{SdkContext{"write", at.org + "/" + at.repo},
                               sdk::SdkError(sdk::Status(sdk::Status::Code::Unavailable, std::move(text)))}));
}

// A failure the service left unanswered (rather than refused).
bool is_silent(const LlError& e) {
  const sdk::Status* status = vcs_status(e);
  return status != nullptr && sdk::is_silence(*status);
}

// What the service did with the call that failed with `e`: a status of its
// own is a refusal; a connection cut or never made is none.
UnsettledBy unsettled_by(const LlError& e) {
  if (is_silent(e)) return UnsettledBy::kSilence;
  const sdk::Status* status = vcs_status(e);
  const bool cut = status == nullptr || status->code == sdk::Status::Code::Unavailable ||
                   status->code == sdk::Status::Code::DeadlineExceeded || status->code == sdk::Status::Code::Cancelled;
  return cut ? UnsettledBy::kNoConnection : UnsettledBy::kRefusal;
}

// A write's failure found before its ops were sent (the client held them
// back from a service found silent): they were not applied.
bool never_sent(const LlError& e) {
  const sdk::Status* status = vcs_status(e);
  return status != nullptr && sdk::is_not_sent(*status);
}

// `cause` of a write that had no effect: without the clause that the
// service did not confirm it.
LlError had_no_effect(LlError cause) {
  const auto* data = cause.get_if<DataError>();
  const auto* failure = data != nullptr ? data->get_if<DataError::Sdk>() : nullptr;
  const auto* vcs = failure != nullptr ? failure->source.vcs() : nullptr;
  if (vcs == nullptr || !sdk::is_unconfirmed(vcs->status())) return cause;
  sdk::Status status = vcs->status();
  const std::string clause = fmt::format("; {}", sdk::kUnconfirmed);
  if (const std::size_t at = status.message.find(clause); at != std::string::npos)
    status.message.erase(at, clause.size());
  return LlError(DataError(DataError::Sdk{failure->context, sdk::SdkError(std::move(status))}));
}

// The write's whole path, for the records.
std::string what_of(const WriteSite& site) {
  return fmt::format("{}/{}/{}", site.at.org, site.at.repo, site.path.empty() ? site.at.path : site.path);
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
// that grows, for half of a call's limit (read_stored); not after a failure the
// client retried until its budget ended.
bool read_again(const LlError& e) { return e.holds<DataError>() && !may_be_held(e); }
void no_warning(const LlError&, std::chrono::nanoseconds) {}
constexpr sdk::RetryClassifier<LlError> kReadAgain{&read_again, &no_warning};

// `call_limit`: how long one of the repository's calls may go unanswered;
// the readings get half of it.
asio::awaitable<Result<void, LlError>> read_stored(Step step, std::chrono::nanoseconds call_limit) {
  using namespace std::chrono_literals;
  const rt::RetrySchedule window{.first = 50ms, .cap = 1s, .budget = call_limit / 2};
  co_return co_await rt::retry(window, kReadAgain, std::move(step));
}

// How long a call of the repository's backend may go unanswered; the
// client's default for a repository without a state.
std::chrono::nanoseconds call_limit_of(const VornData& data, const std::string& org, const std::string& repo) {
  auto state = data.repo_state(org, repo);
  return state ? state->backend->call_limit() : sdk::CallLimits{}.unary_attempt;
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
// and the next try checks again).
asio::awaitable<Result<sdk::CommitId, LlError>> root_at_last_op(ChangeWrite& w) {
  const std::shared_ptr<Backend> backend = w.handle.backend();
  auto details = co_await backend->get_change(w.change_id);
  if (!details) co_return Err(LlError(DataError(std::move(details).error())));
  backend->set_last_op_id(details->change.last_op_id());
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

// The changes made on top of a snapshot of `change` that the bookmarks'
// histories show (the newest few of each): those that continue it once
// another writer closed it. One made elsewhere and never bookmarked is not
// found; nor is any of `skip`.
asio::awaitable<Result<std::vector<sdk::ChangeId>, LlError>> continuations(ChangeWrite& w, sdk::ChangeId change,
                                                                          std::vector<sdk::ChangeId> skip) {
  constexpr std::uint64_t kNewest = 8;
  constexpr std::size_t kBookmarks = 32;
  const std::shared_ptr<Backend> backend = w.handle.backend();
  std::vector<sdk::ChangeId> out;
  auto names = co_await backend->list_bookmarks();
  if (!names) co_return Err(LlError(DataError(std::move(names).error())));
  if (names->size() > kBookmarks) names->resize(kBookmarks);
  skip.push_back(change);
  for (std::string& name : *names) {
    sdk::Rev bookmark(sdk::Rev::Bookmark{std::move(name)});
    auto target = co_await backend->resolve_rev(std::move(bookmark));
    if (!target) co_return Err(LlError(DataError(std::move(target).error())));
    auto listed = co_await backend->list_changes(target->second, kNewest);
    if (!listed) co_return Err(LlError(DataError(std::move(listed).error())));
    for (const auto& [id_text, commit_text] : *listed) {
      auto id = sdk::ChangeId::from_str(id_text);
      if (!id || std::find(skip.begin(), skip.end(), *id) != skip.end()) continue;
      skip.push_back(*id);
      auto details = co_await backend->get_change(*id);
      if (!details) co_return Err(LlError(DataError(std::move(details).error())));
      const auto& parents = details->change.current_commit().parent_oids();
      if (parents.empty() || sdk::read_commit_id(parents[0]) == sdk::CommitId()) continue;
      // The parent's own change comes first in its history.
      auto owner = co_await backend->list_changes(sdk::read_commit_id(parents[0]), 1);
      if (!owner) co_return Err(LlError(DataError(std::move(owner).error())));
      if (owner->empty()) continue;
      auto owner_id = sdk::ChangeId::from_str(owner->front().first);
      if (owner_id && *owner_id == change) out.push_back(*id);
    }
  }
  co_return out;
}

LlError not_settled(const std::string& org, const std::string& repo, std::string_view why) {
  sdk::Status status(
      sdk::Status::Code::Unavailable,
      fmt::format("an earlier write to this change is not settled yet ({}); this write was not sent", why));
  return LlError(DataError(DataError::Sdk{SdkContext{"settle", org + "/" + repo}, sdk::SdkError(std::move(status))}));
}

}  // namespace

WriteJournal::WriteJournal(Layer& layer, std::shared_ptr<VornData> data, rt::Runtime& runtime)
    : layer_(layer), data_(std::move(data)), runtime_(runtime) {}

WriteJournal::~WriteJournal() { release_hold(); }

// ---- commit and take back

asio::awaitable<Result<WriteSite, LlError>> WriteJournal::begin_write(std::uint64_t anchor, std::string org,
                                                                     std::string repo) {
  // From the call, not from here: a call may have waited its turn behind
  // the write that found the service silent.
  const std::chrono::steady_clock::time_point began = trace::limit_start();
  VORN_CO_TRY(WriteSite site, co_await layer_.open_site(anchor, org, repo, began));
  // Nothing goes to the change before the writes left unsettled there are,
  // nor before the trees of stored writes left unread are read.
  VORN_CO_TRY_VOID(co_await settle_unsettled(site, began));
  VORN_CO_TRY_VOID(co_await read_unread(org, repo, site.write.change_id));
  // Nor is anything sent, or based on, before what was left of another
  // writer's work is shown.
  co_await layer_.catch_up(std::move(org), std::move(repo), std::nullopt);
  co_return std::move(site);
}

asio::awaitable<Result<sdk::CommitId, LlError>> WriteJournal::commit(WriteSite& site) {
  auto stored = co_await store_retried(site.write);
  if (!stored) co_return Err(co_await abandon(site, std::move(stored).error(), /*last_op_alone=*/false));
  // Stored: whatever fails from here, the write resolves.
  auto s = state_.lock();
  StoredTrees& known = s->stored_trees[{site.at.org, site.at.repo}];
  if (known.change != site.write.change_id) known.unread.clear();  // a switch read the trees anew
  known.change = site.write.change_id;
  known.latest = *stored;
  co_return *stored;
}

asio::awaitable<std::optional<std::pair<std::size_t, LlError>>> WriteJournal::run_undoings(ChangeWrite& write,
                                                                                          const RepoContext& at,
                                                                                          std::span<Undo> undoings) {
  for (std::size_t i = 0; i < undoings.size(); ++i) {
    Undo& undo = undoings[i];
    const Step step = [&undo, &write]() { return undo(write); };
    auto back = co_await under_retry_rule(step);
    // What a session's document can no longer take back (a peer removed
    // the path or made its directory a file) a peer's edit has replaced.
    if (!back && overtaken_by_peer(back.error(), at)) continue;
    if (!back) co_return std::pair<std::size_t, LlError>(i, std::move(back).error());
  }
  co_return std::nullopt;
}

asio::awaitable<LlError> WriteJournal::abandon(WriteSite& site, LlError cause, bool last_op_alone) {
  // A session's document that could not take the edit (a peer changed its
  // paths, or the session ended) refused it whole: said in path terms.
  cause = refused_in_path_terms(std::move(cause), site.at.org, site.at.repo);
  if (unconfirmed_in_session(cause)) {
    site.journal.clear();
    co_return cause;
  }
  // A write that sent nothing but a snapshot left nothing: it had no effect.
  if (site.journal.empty() && !site.uncertain) co_return had_no_effect(std::move(cause));
  std::vector<Undo> undoings = undoings_of(site, cause, last_op_alone);
  // A take-back's check snapshots the change with the write in it: a
  // snapshot after the undoings records it taken back.
  const bool snapshot = site.uncertain || (!undoings.empty() && site.write.handle.backend()->orders_ops());
  Unsettled left{site.write.change_id, what_of(site), {}, snapshot, site.dirs};
  std::optional<LlError> failed = co_await take_back_now(site, cause, std::move(undoings), left);
  if (!failed) co_return cause;
  co_return keep_abandoned(site, std::move(cause), std::move(left), *failed);
}

std::vector<Undo> WriteJournal::undoings_of(WriteSite& site, const LlError& cause, bool last_op_alone) {
  // An op refused outright was not applied (ops apply whole or not at all);
  // one whose answer was lost may have been, unless it was never sent.
  if (may_be_held(cause) && !never_sent(cause)) {
    site.uncertain = true;
  } else if (last_op_alone && !site.journal.empty()) {
    site.journal.pop_back();
  }
  std::vector<Undo> undoings(site.journal.rbegin(), site.journal.rend());
  site.journal.clear();
  if (site.uncertain && !undoings.empty()) undoings.insert(undoings.begin(), Undo(read_change));
  return undoings;
}

asio::awaitable<std::optional<LlError>> WriteJournal::take_back_now(WriteSite& site, LlError cause,
                                                                    std::vector<Undo> undoings, Unsettled& left) {
  // A service that left the call unanswered would leave the undoing so too:
  // it is settled later, so that the call ends within its limit.
  if (const sdk::Status* status = vcs_status(cause); status != nullptr && sdk::is_silence(*status) &&
                                                     !undoings.empty()) {
    left.undoings = std::move(undoings);
    co_return cause;
  }
  if (auto stopped = co_await run_undoings(site.write, site.at, undoings)) {
    left.undoings.assign(std::make_move_iterator(undoings.begin() + static_cast<std::ptrdiff_t>(stopped->first)),
                         std::make_move_iterator(undoings.end()));
    co_return std::move(stopped->second);
  }
  if (!left.snapshot) co_return std::nullopt;
  auto stored = co_await store_retried(site.write);
  if (!stored) co_return std::move(stored).error();
  // What another writer kept of the paths is shown as it stands.
  co_await repoint_dirs(site.dirs, *stored);
  co_return std::nullopt;
}

LlError WriteJournal::keep_abandoned(const WriteSite& site, LlError cause, Unsettled left, const LlError& failed) {
  trace::event(trace::Level::Warn, kLlTarget, "a write that failed could not be taken back yet",
               {trace::field("org", site.at.org), trace::field("repo", site.at.repo),
                trace::field("error", platform::debug::display_text(failed))});
  LlError reported = unconfirmed(std::move(cause), site.at);
  keep_unsettled(site.at.org, site.at.repo, std::move(left), platform::debug::display_text(reported),
                 unsettled_by(failed));
  return reported;
}

asio::awaitable<Result<sdk::CommitId, LlError>> WriteJournal::delete_or_undo(WriteSite& site, RepoContext at,
                                                                             std::optional<TreeItem> item) {
  // Not in the tree the change holds now (a session's peer removed it, or
  // made its directory a file): nothing of it is left to delete.
  if (!item) co_return co_await commit(site);
  journal_removal(site, at, std::move(*item));
  auto deleted = co_await site.write.handle.backend()->delete_path(site.write.change_id, at.path);
  if (!deleted) co_return Err(co_await abandon(site, LlError(DataError(std::move(deleted).error()))));
  co_return co_await commit(site);
}

void WriteJournal::journal_removal(WriteSite& site, const RepoContext& at, TreeItem item) {
  if (site.path.empty()) site.path = at.path;
  const std::optional<std::optional<sdk::CommitId>> before = held_before(item);
  Undo put_back = putting_back(at, std::move(item));
  site.journal.push_back(
      only_own(at.org, at.repo, {Left{at.path, true, std::nullopt, std::nullopt, before}}, std::move(put_back)));
}

void WriteJournal::keep_unanswered(const RepoContext& at, Undo undo, std::string why) {
  std::vector<Undo> undoings;
  undoings.push_back(std::move(undo));
  keep_unsettled(at.org, at.repo,
                 Unsettled{std::nullopt, fmt::format("{}/{}/{} (metadata)", at.org, at.repo, at.path),
                           std::move(undoings), false, {}},
                 std::move(why));
}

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

sdk::CommitId WriteJournal::blob_id(std::span<const std::uint8_t> bytes) {
  platform::hash::Sha1 h;
  h.update(std::string_view(fmt::format("blob {}", bytes.size())));
  h.update(std::string_view("\0", 1));
  h.update(bytes);
  return sdk::CommitId(h.finish());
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

// ---- settling unsettled writes

void WriteJournal::disown(const std::string& org, const std::string& repo, sdk::ChangeId change) {
  state_.lock()->disowned[{org, repo}].push_back(change);
}

std::size_t WriteJournal::unsettled_count(const std::string& org, const std::string& repo) const {
  return state_.with([&](const State& s) -> std::size_t {
    auto it = s.unsettled.find({org, repo});
    return it == s.unsettled.end() ? 0 : it->second.size();
  });
}

void WriteJournal::start_settler(State& s, std::weak_ptr<WriteJournal> handle, const std::string& org,
                                 const std::string& repo) {
  if (!s.settlers) s.settlers = std::make_unique<rt::TaskSet<void>>(runtime_);
  s.settlers->spawn(settle_in_background(std::move(handle), org, repo));
}

void WriteJournal::keep_unsettled(const std::string& org, const std::string& repo, Unsettled u, std::string why,
                                  UnsettledBy by) {
  std::weak_ptr<WriteJournal> handle = layer_.journal_handle();
  const std::chrono::nanoseconds limit = call_limit_of(*data_, org, repo);
  auto s = state_.lock();
  s->settle_failures[{org, repo}] = SettleFailure{std::chrono::steady_clock::now(), std::move(why), by};
  std::vector<Unsettled>& kept = s->unsettled[{org, repo}];
  kept.insert(kept.begin(), std::move(u));
  if (kept.size() == 1) start_settler(*s, handle, org, repo);
  if (s->pending_hook && !s->holding) {
    s->holding = std::chrono::steady_clock::now();
    s->pending_hook(true);
    // Not left to the settling's pauses, which may outlast it.
    if (!s->settlers) s->settlers = std::make_unique<rt::TaskSet<void>>(runtime_);
    s->settlers->spawn(watch_hold(std::move(handle), org, repo, limit));
  }
}

asio::awaitable<void> WriteJournal::watch_hold(std::weak_ptr<WriteJournal> layer, std::string org, std::string repo,
                                               std::chrono::nanoseconds limit) {
  co_await rt::sleep(std::chrono::duration_cast<rt::Clock::duration>(limit));
  if (std::shared_ptr<WriteJournal> self = layer.lock()) self->give_up_hold(org, repo);
}

void WriteJournal::on_take_backs_pending(std::function<void(bool)> hook) {
  state_.lock()->pending_hook = std::move(hook);
}

void WriteJournal::release_hold() { release_hold(*state_.lock()); }

void WriteJournal::release_hold(State& s) {
  if (!s.holding) return;
  s.holding.reset();
  if (s.pending_hook) s.pending_hook(false);
}

void WriteJournal::give_up_hold(const std::string& org, const std::string& repo) {
  const std::chrono::nanoseconds limit = call_limit_of(*data_, org, repo);
  std::vector<std::string> left;
  UnsettledBy by = UnsettledBy::kSilence;
  {
    auto s = state_.lock();
    if (!s->holding || std::chrono::steady_clock::now() - *s->holding < limit) return;
    for (const auto& [key, kept] : s->unsettled)
      for (const Unsettled& u : kept) left.push_back(u.what);
    for (const auto& [key, names] : s->settling) left.insert(left.end(), names.begin(), names.end());
    if (auto failure = s->settle_failures.find({org, repo}); failure != s->settle_failures.end())
      by = failure->second.by;
  }
  // Recorded before the hold goes, so that the record reaches its listener
  // before the process may end.
  trace::event(trace::Level::Warn, kLlTarget,
               by == UnsettledBy::kSilence
                   ? "the service stayed silent: these writes are not taken back yet, and the process may end before "
                     "they are"
               : by == UnsettledBy::kRefusal
                   ? "the service refused to take these writes back: they are not taken back yet, and the process "
                     "may end before they are"
                   : "the service could not be reached: these writes are not taken back yet, and the process may end "
                     "before they are",
               {trace::field("org", org), trace::field("repo", repo),
                trace::field("writes", fmt::format("{}", fmt::join(left, ", ")))});
  release_hold();
}

std::optional<LlError> WriteJournal::settle_failed_since(const std::string& org, const std::string& repo,
                                                         std::chrono::steady_clock::time_point began) const {
  const RepoKey key{org, repo};
  return state_.with([&](const State& s) -> std::optional<LlError> {
    auto it = s.unsettled.find(key);
    if (it == s.unsettled.end() || it->second.empty()) return std::nullopt;
    auto failure = s.settle_failures.find(key);
    if (failure == s.settle_failures.end() || failure->second.at < began) return std::nullopt;
    return not_settled(org, repo, failure->second.why);
  });
}

Result<void, LlError> WriteJournal::turn_away_queued(const std::string& org, const std::string& repo,
                                                     std::chrono::steady_clock::time_point began) const {
  if (std::optional<LlError> failed = settle_failed_since(org, repo, began)) return Err(std::move(*failed));
  return {};
}

// Moves a settling's write from change to change. The counter of expected
// operations is one for every change: the value it has for the site's own
// change is kept while undoings go to other changes (a change left by a
// switch, one continuing it) and put back when the own change is next, so
// that this instance's next write expects what it saw of it.
class WriteJournal::ChangeCursor {
 public:
  explicit ChangeCursor(WriteSite& site)
      : site_(site), own_(site.write.change_id), backend_(site.write.handle.backend()) {}
  ChangeCursor(const ChangeCursor&) = delete;
  ChangeCursor& operator=(const ChangeCursor&) = delete;

  void to(sdk::ChangeId change) {
    if (site_.write.change_id == own_ && change != own_) own_op_ = backend_->expected_op_id();
    if (change == own_ && site_.write.change_id != own_ && own_op_) backend_->set_last_op_id(*own_op_);
    site_.write.change_id = change;
  }
  const sdk::ChangeId& own() const { return own_; }

 private:
  WriteSite& site_;
  const sdk::ChangeId own_;
  const std::shared_ptr<Backend> backend_;
  std::optional<std::uint64_t> own_op_;
};

// Names a repository's writes in the hold's record while a settling of them
// runs (`take_unsettled` named them).
class WriteJournal::SettlingNamed {
 public:
  SettlingNamed(platform::concurrent::Guarded<State>& state, RepoKey key) : state_(state), key_(std::move(key)) {}
  SettlingNamed(const SettlingNamed&) = delete;
  SettlingNamed& operator=(const SettlingNamed&) = delete;
  ~SettlingNamed() { state_.lock()->settling.erase(key_); }

 private:
  platform::concurrent::Guarded<State>& state_;
  const RepoKey key_;
};

asio::awaitable<Result<void, LlError>> WriteJournal::settle_unsettled(
    WriteSite& site, std::optional<std::chrono::steady_clock::time_point> began) {
  if (began) VORN_CO_TRY_VOID(turn_away_queued(site.at.org, site.at.repo, *began));
  const auto attempt_began = std::chrono::steady_clock::now();
  const RepoKey key{site.at.org, site.at.repo};
  std::vector<Unsettled> kept = take_unsettled(key);
  if (kept.empty()) co_return Result<void, LlError>{};
  const SettlingNamed named(state_, key);
  // Every undoing first, the latest write's first, each on the change it
  // was sent to (whichever the head names now); then one snapshot of each
  // change that needs one, so that none records a write half taken back.
  ChangeCursor on(site);
  std::optional<LlError> failed = co_await undo_kept(site, kept, on);
  Snapshots stored;
  if (!failed) {
    auto snapshots = co_await snapshot_kept(site, kept, on);
    if (snapshots) stored = std::move(*snapshots);
    else failed = std::move(snapshots).error();
  }
  if (!failed) co_await take_back_continued(site, kept, on);
  on.to(on.own());
  if (failed) co_return Err(keep_settle_failed(key, std::move(kept), *failed, attempt_began));
  settled(key, kept.size());
  co_await repoint_settled(kept, on.own(), stored);
  co_return Result<void, LlError>{};
}

std::vector<WriteJournal::Unsettled> WriteJournal::take_unsettled(const RepoKey& key) {
  auto s = state_.lock();
  auto it = s->unsettled.find(key);
  if (it == s->unsettled.end() || it->second.empty()) return {};
  std::vector<Unsettled> kept = std::move(it->second);
  it->second.clear();
  std::vector<std::string>& names = s->settling[key];
  for (const Unsettled& u : kept) names.push_back(u.what);
  return kept;
}

asio::awaitable<std::optional<LlError>> WriteJournal::undo_kept(WriteSite& site, std::vector<Unsettled>& kept,
                                                                ChangeCursor& on) {
  for (Unsettled& u : kept) {
    if (u.change) {
      on.to(*u.change);
      const Step read = [&site]() { return read_change(site.write); };
      auto known = co_await under_retry_rule(read);
      if (!known) co_return std::move(known).error();
    }
    if (auto stopped = co_await run_undoings(site.write, site.at, u.undoings)) co_return std::move(stopped->second);
  }
  co_return std::nullopt;
}

asio::awaitable<Result<WriteJournal::Snapshots, LlError>> WriteJournal::snapshot_kept(
    WriteSite& site, const std::vector<Unsettled>& kept, ChangeCursor& on) {
  Snapshots stored;
  for (const Unsettled& u : kept) {
    if (!u.change || (!u.snapshot && u.dirs.empty())) continue;
    const sdk::ChangeId change = *u.change;
    if (std::any_of(stored.begin(), stored.end(), [&](const auto& s) { return s.first == change; })) continue;
    on.to(change);
    auto done = co_await store_retried(site.write);
    if (!done) co_return Err(std::move(done).error());
    stored.emplace_back(change, *done);
  }
  co_return stored;
}

asio::awaitable<void> WriteJournal::take_back_continued(WriteSite& site, std::vector<Unsettled>& kept,
                                                        ChangeCursor& on) {
  for (Unsettled& u : kept) {
    if (!u.change || !u.snapshot || u.undoings.empty()) continue;
    auto continued = co_await take_back_in_continuations(site, u, on);
    if (!continued)
      trace::event(trace::Level::Warn, kLlTarget, "the changes on top of a write's change could not be read",
                   {trace::field("write", u.what),
                    trace::field("error", platform::debug::display_text(continued.error()))});
  }
}

asio::awaitable<Result<void, LlError>> WriteJournal::take_back_in_continuations(WriteSite& site, Unsettled& u,
                                                                               ChangeCursor& on) {
  std::vector<sdk::ChangeId> strays = state_.with([&](const State& s) {
    auto it = s.disowned.find({site.at.org, site.at.repo});
    return it == s.disowned.end() ? std::vector<sdk::ChangeId>{} : it->second;
  });
  VORN_CO_TRY(std::vector<sdk::ChangeId> found, co_await continuations(site.write, *u.change, strays));
  if (found.empty()) {
    trace::event(trace::Level::Warn, kLlTarget,
                 "a write was taken back in its own change only: a change made on top of it meanwhile, if "
                 "any, may keep it (none shows in the bookmarks' histories)",
                 {trace::field("write", u.what), trace::field("change", platform::debug::display_text(*u.change))});
  }
  for (const sdk::ChangeId& next : found) {
    on.to(next);
    if (auto stopped = co_await run_undoings(site.write, site.at, u.undoings)) {
      keep_unsettled(site.at.org, site.at.repo, Unsettled{next, u.what, u.undoings, true, {}},
                     platform::debug::display_text(stopped->second));
    }
    auto done = co_await store_retried(site.write);
    if (!done) co_return Err(std::move(done).error());
    trace::event(trace::Level::Info, kLlTarget, "a write was taken back in the change that continues its own",
                 {trace::field("write", u.what), trace::field("change", platform::debug::display_text(next))});
  }
  co_return Result<void, LlError>{};
}

LlError WriteJournal::keep_settle_failed(const RepoKey& key, std::vector<Unsettled> kept, const LlError& failed,
                                         std::chrono::steady_clock::time_point began) {
  // All of them again next time: an undoing that went through does no
  // harm when it runs again.
  std::string why = platform::debug::display_text(failed);
  {
    auto s = state_.lock();
    std::vector<Unsettled>& now = s->unsettled[key];
    now.insert(now.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    // A service still silent tells nothing new (the failure is a copy of
    // the silence some call found): what the writes turned away say stays
    // the write's own failure that left them unsettled.
    SettleFailure& memo = s->settle_failures[key];
    const UnsettledBy by = unsettled_by(failed);
    if (!memo.why.empty() && by == UnsettledBy::kSilence) why = memo.why;
    // Dated from the attempt's start: it turns away only writes begun before it.
    memo = SettleFailure{began, why, by};
  }
  return not_settled(key.first, key.second, why);
}

void WriteJournal::settled(const RepoKey& key, std::size_t count) {
  trace::event(trace::Level::Info, kLlTarget, "unsettled writes were taken back",
               {trace::field("org", key.first), trace::field("repo", key.second), trace::field("writes", count)});
  auto s = state_.lock();
  if (std::all_of(s->unsettled.begin(), s->unsettled.end(), [](const auto& repo) { return repo.second.empty(); }))
    release_hold(*s);
}

asio::awaitable<void> WriteJournal::repoint_settled(const std::vector<Unsettled>& kept, sdk::ChangeId own,
                                                    const Snapshots& stored) {
  for (const Unsettled& u : kept) {
    if (u.dirs.empty() || u.change != own) continue;
    auto at = std::find_if(stored.begin(), stored.end(), [&](const auto& s) { return s.first == u.change; });
    if (at == stored.end()) continue;
    co_await repoint_dirs(u.dirs, at->second);
  }
}

asio::awaitable<void> WriteJournal::settle_in_background(std::weak_ptr<WriteJournal> layer, std::string org,
                                                         std::string repo) {
  using namespace std::chrono_literals;
  // Without a budget: until settled, or the layer is gone. Not randomised:
  // the first try waits out the writes queued behind the one that left it,
  // which reject at once on a silent service.
  constexpr rt::RetrySchedule kPatience{.first = 200ms, .cap = 5s};
  rt::RetryState pauses(kPatience);
  while (co_await pauses.pause()) {
    std::shared_ptr<WriteJournal> self = layer.lock();
    if (!self || self->unsettled_count(org, repo) + self->unread_count(org, repo) == 0) co_return;
    auto settled = co_await self->settle_with_own_handle(org, repo);
    if (settled) co_return;
    self->give_up_hold(org, repo);
  }
}

asio::awaitable<Result<void, LlError>> WriteJournal::settle_with_own_handle(std::string org, std::string repo) {
  if (unsettled_count(org, repo) + unread_count(org, repo) == 0) co_return Result<void, LlError>{};
  auto writable = co_await data_->writeable(org, repo);
  if (!writable) co_return Err(LlError(std::move(writable).error()));
  WriteHandle handle = std::move(*writable);
  std::optional<HeadUpgradableGuard> guard = handle.take_guard();
  if (!guard) co_return Err(internal_fault("guard missing"));
  // The head's change, so that the directories re-pointed are those it shows.
  const sdk::ChangeId head = guard->head().change_id;
  handle.put_guard(std::move(*guard));
  WriteSite site{ChangeWrite{std::move(handle), head}, RepoContext{org, repo, std::string()}, {}, false, {}, {}};
  VORN_CO_TRY_VOID(co_await settle_unsettled(site));
  co_return co_await read_unread(std::move(org), std::move(repo), head);
}

// ---- re-pointing what was stored

asio::awaitable<Result<sdk::CommitId, LlError>> WriteJournal::stored_root(std::string org, std::string repo,
                                                                         sdk::CommitId commit) {
  {
    auto s = state_.lock();
    const StoredTrees& known = s->stored_trees[{org, repo}];
    if (known.root && known.root->first == commit) co_return known.root->second;
  }
  auto state = data_->repo_state(org, repo);
  if (!state) co_return Err(LlError(std::move(state).error()));
  auto tree = co_await state->backend->get_commit(commit);
  if (!tree) co_return Err(LlError(DataError(std::move(tree).error())));
  state_.lock()->stored_trees[{org, repo}].root.emplace(commit, *tree);
  co_return *tree;
}

asio::awaitable<Result<std::optional<sdk::CommitId>, LlError>> WriteJournal::repoint_stored(
    std::uint64_t parent, RepoContext dir, std::optional<std::string> name, sdk::CommitId commit,
    std::optional<sdk::CommitId> made) {
  VORN_CO_TRY(PathOids read, co_await read_stored_oids(parent, std::move(dir), std::move(name), commit, made));
  co_return layer_.set_path_oids(read);
}

asio::awaitable<void> WriteJournal::repoint_dirs(const std::vector<std::uint64_t>& dirs, sdk::CommitId commit) {
  for (std::uint64_t dir : dirs) {
    if (layer_.detached(dir).value_or(true)) continue;
    Result<RepoContext, LlError> at = layer_.walk_to_repo_root(dir);
    if (at) (void)co_await repoint_stored(dir, std::move(*at), std::nullopt, commit);
  }
}

asio::awaitable<Result<PathOids, LlError>> WriteJournal::read_stored_oids(
    std::uint64_t parent, RepoContext dir, std::optional<std::string> name, sdk::CommitId commit,
    std::optional<sdk::CommitId> made) {
  std::optional<PathOids> found;
  // Each try starts again from the commit.
  const Step reading = [&]() -> asio::awaitable<Result<void, LlError>> {
    VORN_CO_TRY(sdk::CommitId root_tree, co_await stored_root(dir.org, dir.repo, commit));
    VORN_CO_TRY(found, co_await layer_.read_path_oids(parent, dir, name, root_tree));
    co_return Result<void, LlError>{};
  };
  auto read = co_await read_stored(reading, call_limit_of(*data_, dir.org, dir.repo));
  // Where no new tree was read for it: the named child as this write made
  // it, or as it was shown.
  const auto as_shown = [&] { return made ? made : layer_.shown_blob(parent, name); };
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

std::size_t WriteJournal::unread_count(const std::string& org, const std::string& repo) const {
  return state_.with([&](const State& s) -> std::size_t {
    auto it = s.stored_trees.find({org, repo});
    return it == s.stored_trees.end() ? 0 : it->second.unread.size();
  });
}

void WriteJournal::keep_unread(const std::string& org, const std::string& repo, Unread u) {
  std::weak_ptr<WriteJournal> handle = layer_.journal_handle();
  auto s = state_.lock();
  std::vector<Unread>& kept = s->stored_trees[{org, repo}].unread;
  kept.push_back(std::move(u));
  if (kept.size() == 1 && s->unsettled[{org, repo}].empty()) start_settler(*s, std::move(handle), org, repo);
}

asio::awaitable<Result<void, LlError>> WriteJournal::read_unread(std::string org, std::string repo,
                                                                sdk::ChangeId on) {
  std::vector<Unread> unread;
  std::optional<sdk::CommitId> latest;
  {
    auto s = state_.lock();
    auto it = s->stored_trees.find({org, repo});
    if (it == s->stored_trees.end() || it->second.unread.empty()) co_return Result<void, LlError>{};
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
    if (layer_.detached(u.parent).value_or(false)) continue;
    auto root_tree = co_await stored_root(org, repo, *latest);
    if (!root_tree) {
      failed = std::move(root_tree).error();
      break;
    }
    auto read = co_await layer_.read_path_oids(u.parent, u.dir, u.name, *root_tree);
    if (!read) {
      failed = std::move(read).error();
      break;
    }
    std::optional<sdk::CommitId> object = layer_.set_path_oids(*read);
    // The named file as the latest snapshot holds it.
    if (u.name && object) layer_.show_blob(u.parent, *u.name, *object);
  }
  if (!failed) {
    trace::event(trace::Level::Info, kLlTarget, "the trees of stored writes were read",
                 {trace::field("org", org), trace::field("repo", repo), trace::field("count", unread.size())});
    co_return Result<void, LlError>{};
  }
  {
    auto s = state_.lock();
    std::vector<Unread>& now = s->stored_trees[{org, repo}].unread;
    now.insert(now.begin(), std::make_move_iterator(unread.begin() + static_cast<std::ptrdiff_t>(done)),
               std::make_move_iterator(unread.end()));
  }
  co_return Err(not_settled(org, repo, platform::debug::display_text(*failed)));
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
  for (auto it = copied.rbegin(); it != copied.rend(); ++it) {
    const RepoContext& at = it->at;
    const auto* blob = it->before ? it->before->target.get_if<TreeItemTarget::Blob>() : nullptr;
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
                                  std::move(dirs));
}

asio::awaitable<bool> WriteJournal::take_back_stored(std::uint64_t anchor, std::string org, std::string repo,
                                                     std::string what, std::vector<Undo> undoings,
                                                     std::vector<std::uint64_t> dirs) {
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
      keep_unsettled(org, repo, Unsettled{*change, what, std::move(undoings), false, std::move(dirs)},
                     platform::debug::display_text(site.error()));
    }
    co_return false;
  }
  // What is taken back is stored: taking it back is this write's whole
  // work, done as the taking back of a write that made it.
  Unsettled left{site->write.change_id, what, {}, false, dirs};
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
  co_return true;
}

}  // namespace vorn::core
