// Change switching of VornData: moving a repository's head to another
// change, its conflict table, and the multiplayer attach.
#include <fmt/format.h>

#include <utility>

#include "platform/debug/display.hpp"
#include "vorn_core/vorn_data/mp/mp_backend.hpp"
#include "vorn_core/vorn_data/vorn_data.hpp"

namespace vorn::core {

namespace asio = boost::asio;
using platform::debug::display_text;

namespace {

std::shared_ptr<const ConflictTable> build_conflict_table(std::vector<ConflictItem> items) {
  auto table = std::make_shared<ConflictTable>();
  for (ConflictItem& item : items) table->insert_or_assign(std::move(item.path), std::move(item.terms));
  return table;
}

}  // namespace

asio::awaitable<Result<void, DataError>> VornData::reload_change_conflicts(std::string org, std::string repo,
                                                                          sdk::ChangeId change) {
  VORN_CO_TRY(RepoState state, repo_state(org, repo));
  if (!services_.read_change) co_return Err(DataError(Fault::internal("change reader is not wired")));
  auto info = co_await services_.read_change(state.backend, change);
  if (!info) co_return Err(DataError(std::move(info).error()));
  change_conflicts_.insert(fmt::format("{}/{}", org, repo), build_conflict_table(std::move(info->conflicts)));
  co_return Result<void, DataError>{};
}

void VornData::retire_conflict(const std::string& org, const std::string& repo, const std::string& path) {
  auto slot = change_conflicts_.entry(fmt::format("{}/{}", org, repo));
  if (!slot.exists() || !slot.value() || !slot.value()->contains(path)) return;
  auto kept = std::make_shared<ConflictTable>(*slot.value());
  kept->erase(path);
  slot.value() = std::move(kept);
}

asio::awaitable<Result<sdk::ChangeId, DataError>> VornData::edit_change(std::string org, std::string repo, sdk::Rev rev,
                                                                        bool multiplayer) {
  VORN_CO_TRY(Switched switched, co_await switch_change(std::move(org), std::move(repo), std::move(rev), multiplayer));
  co_return switched.change;
}

asio::awaitable<Result<VornData::Switched, DataError>> VornData::switch_change(std::string org, std::string repo,
                                                                                sdk::Rev rev, bool multiplayer) {
  VORN_CO_TRY(RepoState state, repo_state(org, repo));
  const std::string conflicts_key = fmt::format("{}/{}", org, repo);
  sdk::ChangeId change;
  sdk::CommitId root_tree;
  std::uint64_t info_last_op_id = 0;
  std::shared_ptr<Backend> previous_session;
  // Writes let go of the head before the session server confirms them:
  // leaving the session now would turn away what it is about to confirm.
  // Waited for before the head is held, so that reads carry on meanwhile.
  if (const auto* session = dynamic_cast<const MpBackend*>(state.backend.get())) co_await session->let_edits_settle();
  {
    VORN_CO_TRY(HeadWriteGuard head, co_await head_write(state, org, repo));
    // An attach may have replaced the backends while this waited: work with
    // the ones installed now.
    if (auto now = repo_state(org, repo)) state = std::move(*now);
    auto resolved = co_await state.backend->resolve_rev(std::move(rev));
    if (!resolved) co_return Err(DataError(std::move(resolved).error()));
    change = resolved->first;
    const sdk::CommitId commit = resolved->second;
    // Read while the head still names the change left: a switch whose tree
    // cannot be read does not happen. The single-player backend serves the
    // repository after the switch.
    const std::shared_ptr<Backend>& reader = state.single_player ? state.single_player : state.backend;
    auto tree = co_await reader->get_commit(commit);
    if (!tree) co_return Err(DataError(std::move(tree).error()));
    root_tree = *tree;
    // A session of this same change that is left below may hold edits it
    // could not deliver yet: the new session carries them.
    if (multiplayer && head->change_id == change) previous_session = state.backend;
    if (change == sdk::ChangeId()) {
      // No change: nothing to attach, and no conflicts of an earlier change
      // may stay visible.
      change_conflicts_.insert(conflicts_key, std::make_shared<const ConflictTable>());
      serve_single_player(org, repo);
      *head = RepoHead{false, change, commit};
      co_return Switched{change, root_tree};
    }
    if (!services_.read_change) co_return Err(DataError(Fault::internal("change reader is not wired")));
    auto info = co_await services_.read_change(state.backend, change);
    if (!info) co_return Err(DataError(std::move(info).error()));
    change_conflicts_.insert(conflicts_key, build_conflict_table(std::move(info->conflicts)));
    // Whatever happens below, the repository is served by its single-player
    // backend until a new session is attached for this change: a session of
    // another change must not keep serving reads and writes. The last
    // operation ID goes to the backend installed here.
    info_last_op_id = info->last_op_id;
    if (std::shared_ptr<Backend> installed = serve_single_player(org, repo)) installed->set_last_op_id(info_last_op_id);
    *head = RepoHead{access_mode_ == AccessMode::ReadWrite, change, commit};
  }
  if (!multiplayer) co_return Switched{change, root_tree};
  VORN_CO_TRY_VOID(co_await attach_multiplayer(std::move(org), std::move(repo), change, info_last_op_id,
                                               std::move(previous_session)));
  co_return Switched{change, root_tree};
}

std::shared_ptr<Backend> VornData::serve_single_player(const std::string& org, const std::string& repo) {
  std::shared_ptr<Backend> left;
  std::shared_ptr<Backend> single_player;
  {
    auto entry = repo_states_.entry(RepoKey(org, repo));
    if (!entry.exists()) return nullptr;
    single_player = entry.value().single_player;
    left = std::exchange(entry.value().backend, single_player);
  }
  // A session the repository leaves ends now, not when the last copy of its
  // handle goes: its edits would reach a change the repository is not on.
  if (left && left != single_player) left->close_session();
  return single_player;
}

asio::awaitable<Result<void, DataError>> VornData::attach_multiplayer(std::string org, std::string repo,
                                                                      sdk::ChangeId change, std::uint64_t last_op_id,
                                                                      std::shared_ptr<Backend> previous_session) {
  std::optional<sdk::VornClient> client = org_client(org);
  if (!client) co_return Err(missing_org(org));
  if (!services_.request_mp_session || !services_.open_repo || !services_.connect_mp) {
    co_return Err(DataError(Fault::internal("multiplayer attach is not wired")));
  }
  auto session = co_await services_.request_mp_session(client->clone(), org, repo, display_text(change));
  if (!session) {
    // The service's refusal, as the service gave it: not a fault of ours.
    co_return Err(DataError(DataError::Sdk{SdkContext{"mp_session", fmt::format("{}/{}", org, repo)},
                                           sdk::SdkError(std::move(session).error())}));
  }
  auto opened = co_await services_.open_repo(client->clone(), org, repo);
  if (!opened) {
    co_return Err(DataError(
        DataError::Sdk{SdkContext{"vcs_channel", fmt::format("{}/{}", org, repo)}, std::move(opened).error()}));
  }
  std::shared_ptr<Backend> single_player = std::move(*opened);
  single_player->set_last_op_id(last_op_id);
  VORN_CO_TRY(std::shared_ptr<Backend> mp,
              co_await services_.connect_mp(std::move(session->session_uri), std::move(session->token), single_player));
  if (previous_session) co_await carry_session(std::move(previous_session), mp);
  // Installed under the head's lock, and only while the head still names
  // the change the session is for: a switch that came later wins, and its
  // session or single-player backend stays.
  // A session that is not installed, or that an overlapping attach of the
  // same change replaces, is closed at once.
  std::shared_ptr<Backend> left = mp;
  {
    auto state = repo_state(org, repo);
    if (!state) {
      mp->close_session();
      co_return Err(std::move(state).error());
    }
    auto held = co_await head_write(*state, org, repo);
    if (!held) {
      mp->close_session();
      co_return Err(std::move(held).error());
    }
    HeadWriteGuard head = std::move(*held);
    if (head->change_id == change) {
      auto entry = repo_states_.entry(RepoKey(org, repo));
      if (entry.exists()) {
        mp->set_last_op_id(last_op_id);
        std::shared_ptr<Backend> previous = std::exchange(entry.value().backend, mp);
        std::shared_ptr<Backend> previous_sp = std::exchange(entry.value().single_player, std::move(single_player));
        left = previous != previous_sp ? std::move(previous) : nullptr;
      }
    }
  }
  if (left) left->close_session();
  co_return Result<void, DataError>{};
}

}  // namespace vorn::core
