// Where writes and switches meet: the write handle an upload derives its
// change and path under. The quiescing of a repository before its head moves
// is `Content::quiesce_repo` (write.cpp); the gates themselves are `RepoGates`
// (repo_gates.cpp).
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
#include <chrono>
#include <utility>

#include "platform/trace/context.hpp"
#include "vorn_core/vorn_ll/write_sites.hpp"

namespace vorn::core {

namespace asio = boost::asio;

asio::awaitable<Result<WriteSite, LlError>> WriteSites::begin_write(std::uint64_t anchor, std::string org,
                                                                    std::string repo) {
  return journal_.begin_write(anchor, std::move(org), std::move(repo));
}

asio::awaitable<Result<WriteSite, LlError>> WriteSites::open_site(std::uint64_t anchor, std::string org,
                                                                  std::string repo) {
  // The call's start: it may have waited its turn for the write slot.
  const std::chrono::steady_clock::time_point began = platform::trace::limit_start();
  auto writable = co_await state_.data->writeable(org, repo);
  if (!writable) co_return Err(LlError(std::move(writable).error()));
  WriteHandle handle = std::move(*writable);
  VORN_CO_TRY_VOID(journal_.turn_away_queued(org, repo, began));
  if (std::optional<BackendError> silent = handle.backend()->silent_since(began)) {
    co_return Err(LlError(DataError(std::move(*silent))));
  }
  // A switch under way may have moved the head without resetting the
  // inodes yet; one that has ended detached what it reset.
  if (state_.gates.write_gate(org, repo)->switching.load(std::memory_order_acquire))
    co_return Err(LlError(LlError::Stale{anchor}));
  if (std::optional<InodeEntry> e = state_.table.entry(anchor); e) {
    if (e->detached) co_return Err(LlError(LlError::Stale{anchor}));
    // Unlinked, or replaced by a rename, while the caller held it: its name
    // leads elsewhere now.
    if (e->parent && !state_.table.is_org(*e->parent) && state_.table.bound_addr(*e->parent, e->name) != anchor)
      co_return Err(LlError(LlError::Stale{anchor}));
  }
  VORN_CO_TRY(RepoContext at, places_.walk_to_repo_root(anchor));
  if (at.org != org || at.repo != repo) co_return Err(LlError(LlError::Stale{anchor}));
  auto change = co_await WriteHandle::change_id(std::move(handle));
  if (!change) co_return Err(LlError(std::move(change).error()));
  co_return WriteSite{std::move(*change), std::move(at), {}, false, {}, {}, {}, {}};
}

}  // namespace vorn::core
