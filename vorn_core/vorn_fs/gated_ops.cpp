// The path layer's mutations as callers see them: each holds the write gate
// of the repositories its paths name while it runs (see write_gate.cpp in
// the inode layer for the rule this keeps).
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "vorn_core/vorn_fs/ll_terms.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {

namespace asio = boost::asio;

namespace {

// The last name of `path`.
std::string_view last_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A move or removal racing another writer (a peer in a session) names the
// paths it was given, not the inode layer's numbers: a name gone under it
// is its source's when it is the source's name, its destination's
// otherwise; a directory found not empty is the one it had to empty.
Result<void, FsError> naming_paths(Result<void, FsError> r, const std::string& from, const std::string& to) {
  if (r) return r;
  const auto* ll = r.error().get_if<LlError>();
  if (ll == nullptr) return r;
  if (ll->holds<LlError::Stale>()) return Err(FsError(FsError::PathNotFound{from}));
  if (const auto* gone = ll->get_if<LlError::PathNotFound>())
    return Err(FsError(FsError::PathNotFound{gone->name == last_name(from) ? from : to}));
  if (ll->holds<LlError::NotEmpty>()) return Err(FsError(FsError::NotEmpty{to}));
  return r;
}

}  // namespace

// A braced list is never written inside a co_await (g++ 12 destroys such
// temporaries twice): each caller names its list first.
asio::awaitable<VornFs::WriteGates> VornFs::enter_write_gates(std::vector<std::string> paths, bool alone) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const std::string& path : paths) {
    // A path that does not normalise fails in the operation itself.
    auto names = normalize_path(path);
    if (names && names->size() >= 2) keys.emplace_back(std::string((*names)[0]), std::string((*names)[1]));
  }
  // One order for every caller, so two mutations never wait for each other
  // across a queued switch.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  WriteGates held;
  held.reserve(keys.size());
  for (auto& [org, repo] : keys) held.push_back(co_await ll_->gates().enter_write_gate(std::move(org), std::move(repo), alone));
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

asio::awaitable<VornFs::WriteGates> VornFs::enter_gates_of_write(std::string path) {
  // Where a link leads is read before the gates are held (no gate may be
  // held while waiting for another); it is read again once they are, and a
  // link changed meanwhile is followed anew. After a few tries the write
  // goes on: its upload derives its change under the write handle anyway.
  constexpr int kTries = 3;
  for (int i = 1;; ++i) {
    std::optional<std::string> landing = co_await landing_repo(path);
    std::vector<std::string> named{path};
    if (landing) named.push_back(*landing);
    WriteGates gates = co_await enter_write_gates(std::move(named));
    if (i == kTries || co_await landing_repo(path) == landing) co_return gates;
  }
}

asio::awaitable<Result<void, FsError>> VornFs::write_file(std::string path, std::vector<std::uint8_t> data) {
  const VornLL::CallMade made = std::chrono::steady_clock::now();
  WriteGates gates = co_await enter_gates_of_write(path);
  Result<void, FsError> written = co_await write_file_in_gate(path, std::move(data), kNewFileMode, made);
  co_return naming(std::move(written), std::move(path));
}

asio::awaitable<Result<void, FsError>> VornFs::append_file(std::string path, std::vector<std::uint8_t> data) {
  const VornLL::CallMade made = std::chrono::steady_clock::now();
  WriteGates gates = co_await enter_gates_of_write(path);
  Result<void, FsError> written = co_await append_file_in_gate(path, std::move(data), made);
  co_return naming(std::move(written), std::move(path));
}

asio::awaitable<Result<void, FsError>> VornFs::mkdir(std::string path, bool recursive) {
  std::vector<std::string> named{path};
  WriteGates gates = co_await enter_write_gates(std::move(named));
  co_return co_await mkdir_in_gate(std::move(path), recursive);
}

asio::awaitable<Result<void, FsError>> VornFs::symlink(std::string target, std::string path) {
  const VornLL::CallMade made = std::chrono::steady_clock::now();
  std::vector<std::string> named{path};
  WriteGates gates = co_await enter_write_gates(std::move(named));
  co_return co_await symlink_in_gate(std::move(target), std::move(path), made);
}

asio::awaitable<Result<void, FsError>> VornFs::rename(std::string from, std::string to) {
  const VornLL::CallMade made = std::chrono::steady_clock::now();
  // Alone: a move reads the content it carries (local files it uploads,
  // tracked ones it keeps here) before it lands, so a write of one of them
  // in between would be lost with the old name.
  std::vector<std::string> named{from, to};
  WriteGates gates = co_await enter_write_gates(std::move(named), true);
  auto moved = co_await rename_in_gate(from, to, made);
  co_return naming_paths(std::move(moved), from, to);
}

asio::awaitable<Result<void, FsError>> VornFs::rm(std::string path, bool recursive, bool force) {
  const VornLL::CallMade made = std::chrono::steady_clock::now();
  // Alone: a removal takes a tree one name at a time, and a write between
  // two of its steps would land in a directory it is emptying, or lose its
  // file or directory under it half-way.
  std::vector<std::string> named{path};
  WriteGates gates = co_await enter_write_gates(std::move(named), true);
  auto removed = co_await rm_in_gate(path, recursive, force, made);
  co_return naming_paths(std::move(removed), path, path);
}

asio::awaitable<Result<void, FsError>> VornFs::cp(std::string from, std::string to, bool recursive) {
  const VornLL::CallMade made = std::chrono::steady_clock::now();
  // Only the destination changes.
  std::vector<std::string> named{to};
  WriteGates gates = co_await enter_write_gates(std::move(named));
  // A destination a peer removed under the copy is named by its path.
  auto copied = co_await cp_in_gate(std::move(from), to, recursive, made);
  co_return naming(std::move(copied), std::move(to));
}

}  // namespace vorn::core
