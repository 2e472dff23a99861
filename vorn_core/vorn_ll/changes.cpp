// Changes and bookmarks of a mounted repository: the head's values, new
// changes, change listings, bookmarks, and the switch to another change.
#include <limits>
#include <utility>

#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"
#include "platform/trace/trace.hpp"
#include "vorn_core/vorn_ll/changes.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

namespace {

trace::Span info_span(std::string_view name, const std::string& org, const std::string& repo) {
  return trace::Span::open(name, kLlTarget, trace::Level::Info, {trace::field("org", org), trace::field("repo", repo)});
}

// The span of an edit `name` of bookmark `bookmark` to `rev`.
trace::Span bookmark_span(std::string_view name, const std::string& org, const std::string& repo,
                          const std::string& bookmark, const sdk::Rev& rev) {
  return trace::Span::open(name, kLlTarget, trace::Level::Info,
                           {trace::field("org", org), trace::field("repo", repo), trace::field("bookmark", bookmark),
                            trace::debug_field("rev", rev)});
}

bool is_zero(const sdk::ChangeId& id) {
  for (std::uint8_t b : id.bytes()) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

asio::awaitable<Result<void, LlError>> Changes::repo_handle(std::string org, std::string repo) {
  if (state_.data->repo_state(org, repo)) co_return Result<void, LlError>{};
  std::optional<sdk::Rev> start;
  for (const OrgConfig& o : state_.config.orgs) {
    if (o.name != org) continue;
    for (const RepoConfig& r : o.repos) {
      if (r.name == repo) {
        start = r.rev;
        break;
      }
    }
    break;
  }
  if (!start) {
    auto found = co_await state_.data->get_repo(org, repo);
    if (!found) co_return Err(LlError(std::move(found).error()));
    start = sdk::Rev(sdk::Rev::Bookmark{std::move(found->second)});
  }
  auto ensured = co_await state_.data->ensure_repo_state(std::move(org), std::move(repo), std::move(*start));
  if (!ensured) co_return Err(LlError(std::move(ensured).error()));
  co_return Result<void, LlError>{};
}

namespace {
// A copy of the head, read under its shared lock within the call's bound;
// with `whatever_the_bound`, however long that takes.
asio::awaitable<Result<RepoHead, LlError>> read_head(VornData& data, const std::string& org, const std::string& repo,
                                                     bool whatever_the_bound = false) {
  auto state = data.repo_state(org, repo);
  if (!state) co_return Err(LlError(std::move(state).error()));
  if (whatever_the_bound) co_return *co_await state->head->read();
  auto guard = co_await head_read(*state, org, repo);
  if (!guard) co_return Err(LlError(std::move(guard).error()));
  co_return **guard;
}

// The backend serving the repository now (held to be compared, not used).
std::shared_ptr<Backend> served_by(VornData& data, const std::string& org, const std::string& repo) {
  auto state = data.repo_state(org, repo);
  return state ? state->backend : nullptr;
}
}  // namespace

asio::awaitable<Result<sdk::Rev, LlError>> Changes::current_rev(std::string org, std::string repo) {
  trace::Span span = info_span("VornLL::current_rev", org, repo);
  trace::SpanGuard entered(span);
  VORN_CO_TRY_VOID(co_await repo_handle(org, repo));
  VORN_CO_TRY(RepoHead head, co_await read_head(*state_.data, org, repo));
  if (is_zero(head.change_id)) co_return sdk::Rev(sdk::Rev::EmptyRoot{});
  co_return sdk::Rev(sdk::Rev::Change{head.change_id});
}

asio::awaitable<Result<std::pair<sdk::ChangeId, sdk::CommitId>, LlError>> Changes::current_change(std::string org,
                                                                                                  std::string repo) {
  trace::Span span = info_span("VornLL::current_change", org, repo);
  trace::SpanGuard entered(span);
  VORN_CO_TRY_VOID(co_await repo_handle(org, repo));
  VORN_CO_TRY(RepoHead head, co_await read_head(*state_.data, org, repo));
  co_return std::make_pair(head.change_id, head.commit_id);
}

asio::awaitable<Result<sdk::CommitId, LlError>> Changes::current_commit_oid(std::string org, std::string repo) {
  trace::Span span = info_span("VornLL::current_commit_oid", org, repo);
  trace::SpanGuard entered(span);
  VORN_CO_TRY_VOID(co_await repo_handle(org, repo));
  VORN_CO_TRY(RepoHead head, co_await read_head(*state_.data, org, repo));
  co_return head.commit_id;
}

asio::awaitable<Result<sdk::ChangeId, LlError>> Changes::new_change(std::string org, std::string repo, sdk::Rev rev,
                                                                    std::optional<std::string> message) {
  trace::Span span = trace::Span::open(
      "VornLL::new_change", kLlTarget, trace::Level::Info,
      {trace::debug_field("rev", rev), trace::debug_field("message", message), trace::field("org", org),
       trace::field("repo", repo)});
  trace::SpanGuard entered(span);
  VORN_CO_TRY_VOID(co_await repo_handle(org, repo));
  if (state_.data->access_mode() == AccessMode::ReadOnly) co_return Err(LlError(DataError(DataError::ReadOnly{})));
  // Writes in flight end first, in the change they began in; writes that
  // come meanwhile wait and resolve their paths in the new change.
  RepoGates::RepoSwitch quiet = co_await content_.quiesce_repo(org, repo);
  // A new change made from a commit that holds a write taken back would carry it.
  VORN_CO_TRY_VOID(co_await sites_.journal().settle_with_own_handle(org, repo));
  sdk::ChangeId created_id;
  sdk::CommitId root_tree;
  {
    auto writable = co_await state_.data->writeable(org, repo);
    if (!writable) co_return Err(LlError(std::move(writable).error()));
    WriteHandle handle = std::move(*writable);
    std::optional<HeadUpgradableGuard> guard = handle.take_guard();
    if (!guard) co_return Err(LlError(DataError(Fault::internal("guard missing"))));
    (void)co_await guard->upgrade();
    if (!guard->upgraded()) co_return Err(LlError(DataError(Fault::internal("write guard could not be upgraded"))));
    auto created = co_await handle.backend()->create_from_rev(std::move(rev), std::move(message));
    if (!created) co_return Err(LlError(DataError(std::move(created).error())));
    // Read before anything moves: a new change whose tree cannot be read is
    // not switched to. Read by the single-player backend, which serves the
    // new change: a session's backend names only its own document's trees.
    std::shared_ptr<Backend> reader = handle.backend();
    if (auto state = state_.data->repo_state(org, repo); state && state->single_player) reader = state->single_player;
    auto tree = co_await reader->get_commit(created->commit_id);
    if (!tree) {
      // Made, but never switched to: none of this instance's writes is in it.
      sites_.journal().disown(org, repo, created->change_id);
      co_return Err(LlError(DataError(std::move(tree).error())));
    }
    root_tree = *tree;
    // The new change is not a session's: the repository leaves any session
    // it was in before anything can write to it.
    std::shared_ptr<Backend> serving = state_.data->serve_single_player(org, repo);
    (serving ? serving : handle.backend())->set_last_op_id(created->last_op_id);
    RepoHead* head = guard->head_mut();
    head->active = true;
    head->change_id = created->change_id;
    head->commit_id = created->commit_id;
    created_id = created->change_id;
    // The guard (exclusive access) and the handle are released here, before
    // the reset reads the head again.
  }
  remote_updates_.follow_remote_updates(org, repo, false);
  // The conflicts of the change left behind are not the new change's.
  if (auto reloaded = co_await state_.data->reload_change_conflicts(org, repo, created_id); !reloaded)
    trace::event(trace::Level::Warn, kLlTarget, "could not read the conflicts of a new change",
                 {trace::field("org", org), trace::field("repo", repo),
                  trace::field("error", platform::debug::display_text(reloaded.error()))});
  VORN_CO_TRY_VOID(co_await inodes_.reset_repo_state(org, repo, Inodes::ResetScope::kSwitch, root_tree));
  co_return created_id;
}

asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>, LlError>> Changes::list_changes(
    std::string org, std::string repo, std::uint64_t limit) {
  trace::Span span = trace::Span::open(
      "VornLL::list_changes", kLlTarget, trace::Level::Info,
      {trace::field("org", org), trace::field("repo", repo), trace::field("limit", limit)});
  trace::SpanGuard entered(span);
  VORN_CO_TRY_VOID(co_await repo_handle(org, repo));
  VORN_CO_TRY(sdk::CommitId from, co_await current_commit_oid(org, repo));
  const std::uint64_t take = limit == 0 ? std::numeric_limits<std::uint64_t>::max() : limit;
  trace::Span data_span = trace::Span::open(
      "VornData::list_changes", kDataTarget, trace::Level::Debug,
      {trace::field("org", org), trace::field("repo", repo), trace::field("take", take)});
  trace::SpanGuard data_entered(data_span);
  auto listed = co_await state_.data->list_changes(std::move(org), std::move(repo), take, from);
  if (!listed) co_return Err(LlError(std::move(listed).error()));
  co_return std::move(*listed);
}

asio::awaitable<Result<std::vector<std::string>, LlError>> Changes::list_bookmarks(std::string org, std::string repo) {
  trace::Span span = info_span("VornLL::list_bookmarks", org, repo);
  trace::SpanGuard entered(span);
  VORN_CO_TRY_VOID(co_await repo_handle(org, repo));
  trace::Span data_span = trace::Span::open("VornData::list_bookmarks", kDataTarget, trace::Level::Debug,
                                            {trace::field("org", org), trace::field("repo", repo)});
  trace::SpanGuard data_entered(data_span);
  auto listed = co_await state_.data->list_bookmarks(std::move(org), std::move(repo));
  if (!listed) co_return Err(LlError(std::move(listed).error()));
  co_return std::move(*listed);
}

asio::awaitable<Result<std::pair<WriteHandle, sdk::CommitId>, LlError>> Changes::bookmark_target(std::string org,
                                                                                                 std::string repo,
                                                                                                 sdk::Rev rev) {
  VORN_CO_TRY_VOID(co_await repo_handle(org, repo));
  auto writable = co_await state_.data->writeable(org, repo);
  if (!writable) co_return Err(LlError(std::move(writable).error()));
  WriteHandle handle = std::move(*writable);
  auto resolved = co_await handle.backend()->resolve_rev(std::move(rev));
  if (!resolved) co_return Err(LlError(DataError(std::move(resolved).error())));
  const sdk::CommitId commit = resolved->second;
  co_return std::pair<WriteHandle, sdk::CommitId>(std::move(handle), commit);
}

asio::awaitable<Result<void, LlError>> Changes::create_bookmark(std::string org, std::string repo, std::string bookmark,
                                                                sdk::Rev rev) {
  trace::SpanGuard entered(bookmark_span("VornLL::create_bookmark", org, repo, bookmark, rev));
  VORN_CO_TRY(auto target, co_await bookmark_target(org, repo, std::move(rev)));
  const WriteHandle handle = std::move(target.first);
  auto made = co_await handle.backend()->create_bookmark(std::move(bookmark), target.second);
  if (!made) co_return Err(LlError(DataError(std::move(made).error())));
  co_return Result<void, LlError>{};
}

asio::awaitable<Result<void, LlError>> Changes::move_bookmark(std::string org, std::string repo, std::string bookmark,
                                                              sdk::Rev rev) {
  trace::SpanGuard entered(bookmark_span("VornLL::move_bookmark", org, repo, bookmark, rev));
  VORN_CO_TRY(auto target, co_await bookmark_target(org, repo, std::move(rev)));
  const WriteHandle handle = std::move(target.first);
  auto ref = co_await handle.backend()->resolve_ref(sdk::bookmark_ref(bookmark));
  if (!ref) co_return Err(LlError(DataError(std::move(ref).error())));
  auto moved = co_await handle.backend()->move_bookmark(std::move(bookmark), target.second, ref->update_seq);
  if (!moved) co_return Err(LlError(DataError(std::move(moved).error())));
  co_return Result<void, LlError>{};
}

asio::awaitable<Result<sdk::ChangeId, LlError>> Changes::edit_change(std::string org, std::string repo, sdk::Rev rev,
                                                                     bool multiplayer) {
  VORN_CO_TRY_VOID(co_await repo_handle(org, repo));
  RepoGates::RepoSwitch quiet = co_await content_.quiesce_repo(org, repo);
  VORN_CO_TRY_VOID(co_await sites_.journal().settle_with_own_handle(org, repo));
  if (multiplayer) state_.mp_repos.insert(RepoKey(org, repo), std::monostate{});
  VORN_CO_TRY(RepoHead left, co_await read_head(*state_.data, org, repo));
  const std::shared_ptr<Backend> left_backend = served_by(*state_.data, org, repo);
  auto switched = co_await state_.data->switch_change(org, repo, std::move(rev), multiplayer);
  // The switch may have dropped the session a listener follows.
  remote_updates_.follow_remote_updates(org, repo, false);
  if (!switched) {
    // A session that could not be joined leaves the head on the change it
    // moved to, served without a session: the inodes show that change, not
    // the one left (whose session's trees the service never made).
    // Read however long it takes: whether the head moved decides what the
    // inodes show.
    auto now = co_await read_head(*state_.data, org, repo, /*whatever_the_bound=*/true);
    const bool moved = now && (now->change_id != left.change_id || now->commit_id != left.commit_id);
    if (moved || served_by(*state_.data, org, repo) != left_backend) {
      if (auto reset = co_await inodes_.reset_repo_state(org, repo, Inodes::ResetScope::kSwitch); !reset)
        trace::event(trace::Level::Warn, kLlTarget, "could not show the change switched to",
                     {trace::field("org", org), trace::field("repo", repo),
                      trace::field("error", platform::debug::display_text(reset.error()))});
    }
    co_return Err(LlError(std::move(switched).error()));
  }
  // A session's tree is its document's, which may hold edits a session of
  // the same change carried over: read through the session, not the one
  // read before the switch.
  std::optional<sdk::CommitId> root_tree;
  if (!multiplayer) root_tree = switched->root_tree;
  VORN_CO_TRY_VOID(co_await inodes_.reset_repo_state(org, repo, Inodes::ResetScope::kSwitch, root_tree));
  if (multiplayer) remote_updates_.follow_remote_updates(org, repo, true);
  co_return switched->change;
}

}  // namespace vorn::core
