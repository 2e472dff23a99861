/*
 * Gives a repository one write slot and uses it. VornData::writeable refuses read-only access,
 * takes the head's upgradable guard and pairs it with the current backend in a WriteHandle.
 * WriteHandle::change_id consumes that handle and returns a ChangeWrite, creating a change on the
 * head's commit when the head is inactive. ChangeWrite::store snapshots into the head, snapshot
 * adds the root tree lookup, and delete_path deletes then snapshots. Each head mutation takes the
 * guard out, upgrades it, downgrades it and puts it back.
 */
#include "vorn_core/vorn_data/write_handle.hpp"

#include <utility>

#include "platform/trace/trace.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "vorn/vcs.pb.h"
#include "sdk/client/vcs_write_types.hpp"
#include "vorn_core/vorn_data/vorn_data.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

asio::awaitable<Result<WriteHandle, DataError>> VornData::writeable(std::string org, std::string repo) {
  trace::Span span = trace::Span::open("VornData::writeable", kDataTarget, trace::Level::Debug,
                                       {trace::field("org", org), trace::field("repo", repo)});
  trace::SpanGuard entered(span);
  // A read-only instance refuses before any repository state is read or any lock is awaited.
  if (access_mode_ == AccessMode::ReadOnly) co_return Err(DataError(DataError::ReadOnly{}));
  VORN_CO_TRY(RepoState state, repo_state(org, repo));
  // Awaiting this guard is what serialises writers; the returned handle keeps it until dropped.
  VORN_CO_TRY(HeadUpgradableGuard guard, co_await head_upgradable(state, org, repo));
  // A change switch or an attach may have replaced the backend while this
  // waited: the handle writes through the one installed now.
  if (auto now = repo_state(org, repo)) state.backend = std::move(now->backend);
  co_return WriteHandle(std::move(state.backend), std::move(guard));
}

asio::awaitable<Result<ChangeWrite, DataError>> WriteHandle::change_id(WriteHandle handle) {
  std::optional<HeadUpgradableGuard> guard = handle.take_guard();
  if (!guard) co_return Err(DataError(Fault::internal("guard missing")));
  // An active head already names the change, so no upgrade or backend call is needed.
  if (guard->head().active) {
    const sdk::ChangeId current = guard->head().change_id;
    handle.put_guard(std::move(*guard));
    co_return ChangeWrite{std::move(handle), current};
  }
  (void)co_await guard->upgrade();
  // The upgrade's own result is ignored; upgraded() decides, and on failure the guard is dropped
  // with the handle.
  if (!guard->upgraded()) co_return Err(DataError(Fault::internal("write guard could not be upgraded")));
  const sdk::CommitId parent = guard->head().commit_id;
  auto created = co_await handle.backend()->create_from_commit(parent);
  if (!created) co_return Err(DataError(std::move(created).error()));  // guard and handle go here
  handle.backend()->set_last_op_id(created->last_op_id);
  RepoHead* head = guard->head_mut();
  head->active = true;
  head->change_id = created->change_id;
  head->commit_id = created->commit_id;
  // Downgrading before putting the guard back lets readers of the head continue while the handle
  // lives.
  guard->downgrade();
  handle.put_guard(std::move(*guard));
  co_return ChangeWrite{std::move(handle), created->change_id};
}

asio::awaitable<Result<sdk::CommitId, DataError>> ChangeWrite::store() {
  // The snapshot runs before the guard is taken out, so its failure leaves the handle holding its
  // guard.
  auto commit = co_await handle.backend()->snapshot(change_id, std::string());
  if (!commit) co_return Err(DataError(std::move(commit).error()));
  std::optional<HeadUpgradableGuard> guard = handle.take_guard();
  if (!guard) co_return Err(DataError(Fault::internal("guard missing during snapshot")));
  // A change this instance has left since (an earlier write settled there)
  // keeps the head where it is.
  if (guard->head().change_id == change_id) {
    (void)co_await guard->upgrade();
    if (!guard->upgraded()) co_return Err(DataError(Fault::internal("write guard could not be upgraded")));
    // Only the commit moves; the head's change and active flag stay as change_id set them.
    guard->head_mut()->commit_id = *commit;
    guard->downgrade();
  }
  handle.put_guard(std::move(*guard));
  co_return *commit;
}

asio::awaitable<Result<sdk::CommitId, DataError>> ChangeWrite::snapshot() {
  VORN_CO_TRY(sdk::CommitId commit, co_await store());
  // The commit from store is looked up, and its result is what snapshot returns as the root tree.
  auto tree = co_await handle.backend()->get_commit(commit);
  if (!tree) co_return Err(DataError(std::move(tree).error()));
  co_return *tree;
}

asio::awaitable<Result<sdk::CommitId, DataError>> ChangeWrite::delete_path(std::string path) {
  auto deleted = co_await handle.backend()->delete_path(change_id, std::move(path));
  if (!deleted) co_return Err(DataError(std::move(deleted).error()));
  // Reached only after a successful delete, so a failed delete leaves the head's commit unchanged.
  co_return co_await snapshot();
}

}  // namespace vorn::core
