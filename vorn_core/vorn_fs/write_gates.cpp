// The write gates the path layer's mutations hold: each holds the gate of
// the repositories its paths name while it runs (see write_gate.cpp in the
// inode layer for the rule this keeps).
#include <algorithm>
#include <string>
#include <utility>

#include "vorn_core/vorn_data/repo_state.hpp"
#include "vorn_core/vorn_fs/ll_terms.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {

namespace asio = boost::asio;

namespace {

// The repositories `paths` name by their text, each once, in key order: one
// order for every caller, so two mutations never wait for each other across
// a queued switch or a session's order.
std::vector<std::pair<std::string, std::string>> repos_named(const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const std::string& path : paths) {
    // A path that does not normalise fails in the operation itself.
    auto names = normalize_path(path);
    if (names && names->size() >= 2) keys.emplace_back(std::string((*names)[0]), std::string((*names)[1]));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// A call whose session edits the server did not confirm within its limit.
FsError unconfirmed(std::string path) {
  return FsError(LlError(LlError::Refused{PathRefusal::kSessionUnconfirmed, std::move(path)}));
}

}  // namespace

mp::CallPlaces VornFs::take_session_places(const std::vector<std::string>& paths) {
  mp::CallPlaces places;
  for (const auto& [org, repo] : repos_named(paths))
    if (auto place = ll_->take_session_place(org, repo)) places.push_back(std::move(place));
  return places;
}

asio::awaitable<Result<void, FsError>> VornFs::settled(mp::CallWaits& waits, Result<void, FsError> done,
                                                       std::string path) {
  // A failed call made no edit to wait for; the calls after it go on as
  // it returns (`waits` lets go of its places then).
  if (!done) co_return std::move(done);
  const bool held = co_await waits.settle();
  if (!held) co_return Err(unconfirmed(std::move(path)));
  co_return Result<void, FsError>{};
}

VornFs::TurnLimit VornFs::turn_limit(const std::vector<std::string>& paths) const {
  // The soonest of the limits of the repositories named: the call's own in
  // each (a session's edits have their own).
  TurnLimit limit;
  for (auto& [org, repo] : repos_named(paths)) {
    const auto end = ll_->call_end(org, repo);
    if (!end || (limit.end && *limit.end <= *end)) continue;
    limit = TurnLimit{end, org, repo};
  }
  return limit;
}

asio::awaitable<Result<void, FsError>> VornFs::await_turn(std::vector<std::string> paths) {
  TurnLimit limit = turn_limit(paths);
  if (co_await mp::InOrder::await_turn(limit.end)) co_return Result<void, FsError>{};
  co_return Err(FsError(LlError(turn_not_reached(limit.org, limit.repo))));
}

asio::awaitable<Result<void, FsError>> VornFs::let_document_go(std::string path) {
  std::vector<std::string> named{path};
  TurnLimit limit = turn_limit(named);
  if (co_await mp::InOrder::let_document_go(limit.end)) co_return Result<void, FsError>{};
  co_return Err(FsError(LlError(turn_not_reached(limit.org, limit.repo))));
}

// A braced list is never written inside a co_await (g++ 12 destroys such
// temporaries twice): each caller names its list first.
asio::awaitable<Result<VornFs::WriteGates, FsError>> VornFs::enter_write_gates(std::vector<std::string> paths,
                                                                              bool alone) {
  // Before any gate: no call waits for its turn holding one.
  VORN_CO_TRY_VOID(co_await await_turn(paths));
  std::vector<std::pair<std::string, std::string>> keys = repos_named(paths);
  WriteGates held;
  held.reserve(keys.size());
  for (auto& [org, repo] : keys) held.push_back(co_await ll_->enter_write_gate(std::move(org), std::move(repo), alone));
  co_return held;
}

asio::awaitable<std::optional<std::string>> VornFs::landing_repo(std::string path) {
  // The nearest name on the way that resolves: what is missing below it
  // (not made yet, or taken away by a removal or move under way) is made,
  // or found missing, in its repository. A path out of bounds is refused by
  // the write itself; its parents are not searched.
  if (!check_path_bounds(path)) co_return std::nullopt;
  for (;;) {
    if (auto found = co_await resolve(path); found) {
      auto ctx = ll_->walk_to_repo_root(found->pin.addr());
      if (!ctx || ctx->repo.empty()) co_return std::nullopt;
      co_return "/" + ctx->org + "/" + ctx->repo;
    }
    auto split = split_parent(path);
    if (!split || split->parent.empty() || split->parent == path) co_return std::nullopt;
    path = std::string(split->parent);
  }
}

asio::awaitable<Result<VornFs::WriteGates, FsError>> VornFs::enter_gates_of_write(std::string path) {
  // Where a link leads is read before the gates are held (no gate may be
  // held while waiting for another); it is read again once they are, and a
  // link changed meanwhile is followed anew. After a few tries the write
  // goes on: its upload derives its change under the write handle anyway.
  constexpr int kTries = 3;
  // What the call reads on the way is what the calls before it left.
  std::vector<std::string> named_first{path};
  VORN_CO_TRY_VOID(co_await await_turn(std::move(named_first)));
  for (int i = 1;; ++i) {
    std::optional<std::string> landing = co_await landing_repo(path);
    std::vector<std::string> named{path};
    if (landing) named.push_back(*landing);
    VORN_CO_TRY(WriteGates gates, co_await enter_write_gates(std::move(named)));
    if (i == kTries || co_await landing_repo(path) == landing) co_return gates;
  }
}

}  // namespace vorn::core
