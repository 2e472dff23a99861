// The write journal's re-pointing of what was stored (write_journal.hpp):
// once the service holds a write, the directories above what it changed are
// re-pointed at its snapshot's trees; a reading that fails is made again for
// half a call's limit, then left for later rather than the write rejected,
// and made before the next write to the repository goes out.
#include <chrono>
#include <utility>

#include "platform/debug/display.hpp"
#include "platform/rt/retry.hpp"
#include "platform/trace/trace.hpp"
#include "sdk/client/retry.hpp"
#include "vorn_core/vorn_ll/journal_steps.hpp"
#include "vorn_core/vorn_ll/write_journal.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace rt = platform::rt;
namespace trace = platform::trace;

using journal_steps::call_limit_of;
using journal_steps::may_be_held;
using journal_steps::not_settled;
using journal_steps::Step;

namespace {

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

}  // namespace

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

}  // namespace vorn::core
