// The write journal's recording and committing (write_journal.hpp): every
// write to a repository's change is one transaction: each op it sends is
// journalled with its undoing, the snapshot commits it, and a failure takes
// it back under one retry rule. A write whose taking back fails, or whose
// outcome the service did not confirm, is kept unsettled (journal_settling.cpp).
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "platform/debug/display.hpp"
#include "platform/trace/context.hpp"
#include "platform/trace/trace.hpp"
#include "sdk/client/retry.hpp"
#include "vorn_core/vorn_ll/journal_steps.hpp"
#include "vorn_core/vorn_ll/write_journal.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace rt = platform::rt;
namespace trace = platform::trace;

using journal_steps::may_be_held;
using journal_steps::read_change;
using journal_steps::Step;
using journal_steps::store_retried;
using journal_steps::under_retry_rule;
using journal_steps::vcs_status;

namespace {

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

}  // namespace

WriteJournal::WriteJournal(Layer& layer, std::shared_ptr<VornData> data, rt::Runtime& runtime)
    : layer_(layer), data_(std::move(data)), runtime_(runtime) {}

WriteJournal::~WriteJournal() { release_hold(); }

asio::awaitable<Result<WriteSite, LlError>> WriteJournal::begin_write(std::uint64_t anchor, std::string org,
                                                                     std::string repo) {
  // From the call, not from here: a call may have waited its turn behind
  // the write that found the service silent.
  const std::chrono::steady_clock::time_point began = trace::limit_start();
  VORN_CO_TRY(WriteSite site, co_await layer_.open_site(anchor, org, repo));
  // Nothing goes to the change before the writes left unsettled there are,
  // nor before the trees of stored writes left unread are read.
  VORN_CO_TRY_VOID(co_await settle_unsettled(site, began));
  VORN_CO_TRY_VOID(co_await read_unread(org, repo, site.write.change_id));
  // Nor is anything sent, or based on, before what was left of another
  // writer's work is shown.
  co_await layer_.catch_up(std::move(org), std::move(repo), std::nullopt, {});
  site.expected_at_start = site.write.handle.backend()->expected_op_id();
  if (std::optional<HeadUpgradableGuard> guard = site.write.handle.take_guard()) {
    const RepoHead& head = guard->head();
    if (head.active && head.change_id == site.write.change_id) site.base_commit = head.commit_id;
    site.write.handle.put_guard(std::move(*guard));
  }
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
  Unsettled left{site.write.change_id, what_of(site), {}, snapshot, site.dirs, site.base_commit, false};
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

UnsettledBy WriteJournal::unsettled_by(const LlError& e) {
  if (is_silent(e)) return UnsettledBy::kSilence;
  const sdk::Status* status = vcs_status(e);
  const bool cut = status == nullptr || status->code == sdk::Status::Code::Unavailable ||
                   status->code == sdk::Status::Code::DeadlineExceeded || status->code == sdk::Status::Code::Cancelled;
  return cut ? UnsettledBy::kNoConnection : UnsettledBy::kRefusal;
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
                           std::move(undoings), false, {}, std::nullopt, false},
                 std::move(why));
}

}  // namespace vorn::core
