// The write journal's settling of unsettled writes (write_journal.hpp): a
// write that could not be taken back in time is kept with what still undoes
// it; its undoings run again (the latest write's first) and a snapshot
// follows, before anything else goes to the change and in the background
// meanwhile, also in the changes that continue its own. While any is kept,
// the process is held open, for one more call's limit at most.
#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/debug/display.hpp"
#include "platform/rt/retry.hpp"
#include "platform/rt/time.hpp"
#include "platform/trace/trace.hpp"
#include "vorn_core/vorn_ll/journal_steps.hpp"
#include "vorn_core/vorn_ll/write_journal.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace rt = platform::rt;
namespace trace = platform::trace;

using journal_steps::call_limit_of;
using journal_steps::not_settled;
using journal_steps::read_change_commit;
using journal_steps::reads_change;
using journal_steps::Step;
using journal_steps::store_retried;
using journal_steps::under_retry_rule;

namespace {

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
      auto reading = read_change_record(backend, *id);
      auto details = co_await std::move(reading);
      if (!details) co_return Err(LlError(DataError(std::move(details).error())));
      const std::vector<sdk::CommitId>& parents = details->parents;
      if (parents.empty() || parents[0] == sdk::CommitId()) continue;
      // The parent's own change comes first in its history.
      auto owner = co_await backend->list_changes(parents[0], 1);
      if (!owner) co_return Err(LlError(DataError(std::move(owner).error())));
      if (owner->empty()) continue;
      auto owner_id = sdk::ChangeId::from_str(owner->front().first);
      if (owner_id && *owner_id == change) out.push_back(*id);
    }
  }
  co_return out;
}

}  // namespace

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
    std::span<Undo> undoings(u.undoings);
    if (u.change) {
      on.to(*u.change);
      std::optional<sdk::CommitId> commit;
      const Step read = [&site, &commit]() -> asio::awaitable<Result<void, LlError>> {
        VORN_CO_TRY(commit, co_await read_change_commit(site.write));
        co_return Result<void, LlError>{};
      };
      auto known = co_await under_retry_rule(read);
      if (!known) co_return std::move(known).error();
      // Snapshots only move a change on to commits of their own: one that
      // still names the commit it had before the write took none since.
      u.unsnapshotted = commit && u.base && *commit == *u.base;
      // Read just now: the reading an uncertain write's undoings begin with
      // would ask again for the same.
      if (!undoings.empty() && reads_change(undoings.front())) undoings = undoings.subspan(1);
    }
    if (auto stopped = co_await run_undoings(site.write, site.at, undoings)) co_return std::move(stopped->second);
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
    // None continues a change no snapshot was taken of since the write.
    if (!u.change || !u.snapshot || u.undoings.empty() || u.unsnapshotted) continue;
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
      keep_unsettled(site.at.org, site.at.repo, Unsettled{next, u.what, u.undoings, true, {}, std::nullopt, false},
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
  WriteSite site{
      ChangeWrite{std::move(handle), head}, RepoContext{org, repo, std::string()}, {}, false, {}, {}, {}, {}};
  VORN_CO_TRY_VOID(co_await settle_unsettled(site));
  co_return co_await read_unread(std::move(org), std::move(repo), head);
}

}  // namespace vorn::core
