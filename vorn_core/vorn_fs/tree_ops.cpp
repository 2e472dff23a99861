// Removal of files, links and whole directory trees, one inode-layer step at
// a time, each addressed by its full path from the root.
#include <utility>
#include <vector>

#include "vorn_core/vorn_fs/ll_terms.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {

namespace {

Result<void, FsError> ok() { return {}; }

Result<void, FsError> ll_result(Result<void, LlError> r) {
  if (!r) return Err(FsError(std::move(r).error()));
  return {};
}

// How many times a removal walks its tree: again after the service was
// asked, when the first walk went by a view another writer had changed.
constexpr int kRemoveRounds = 3;

// A step's failure that says the view it went by was out of date: a name
// gone, a directory not empty, or the service's refusal of a write based
// on what another writer changed.
bool shown_stale(const FsError& e) {
  if (e.holds<FsError::PathNotFound>() || e.holds<FsError::NotEmpty>()) return true;
  const auto* ll = e.get_if<LlError>();
  if (ll == nullptr) return false;
  return ll->holds<LlError::PathNotFound>() || ll->holds<LlError::NotEmpty>() || ll->holds<LlError::Stale>() ||
         refused_as_elsewhere(*ll);
}

}  // namespace

boost::asio::awaitable<Result<void, FsError>> VornFs::rm(std::string path, bool recursive, bool force) {
  // Alone: a removal takes a tree one name at a time, and a write between
  // two of its steps would land in a directory it is emptying, or lose its
  // file or directory under it half-way.
  mp::CallWaits waits;
  Result<void, FsError> removed;
  {
    std::vector<std::string> named{path};
    VORN_CO_TRY(WriteGates gates, co_await enter_write_gates(std::move(named), true));
    removed = co_await rm_in_gate(path, recursive, force);
  }
  // The server's confirmation is waited for once the gate is let go.
  removed = co_await settled(waits, std::move(removed), path);
  co_return naming_paths(std::move(removed), path, path);
}

boost::asio::awaitable<Result<void, FsError>> VornFs::rm_in_gate(std::string path, bool recursive, bool force) {
  auto resolved = co_await resolve_asking(path, false);
  // A directory made here: another writer may have stored files in it.
  bool asked = false;
  if (resolved && ll_->is_local_dir(resolved->pin.addr())) {
    co_await ask_service_for(path);
    asked = true;
    resolved = co_await resolve_no_follow(path);
  }
  if (!resolved) {
    if (force && resolved.error().holds<FsError::PathNotFound>()) co_return Result<void, FsError>{};
    co_return Err(std::move(resolved).error());
  }
  const Resolved target = std::move(*resolved);  // held until the end
  if (target.attr.itype != InodeType::Directory) {
    VORN_CO_TRY(ResolvedParent parent, co_await resolve_parent(std::move(path)));
    co_return ll_result(co_await ll_->unlink(parent.pin, std::move(parent.name)));
  }
  if (!recursive) co_return Err(FsError(FsError::IsDirectory{std::move(path)}));

  // The walk would empty every repository below such a directory before the
  // inode layer refused to remove the directory itself.
  const std::uint64_t addr = target.pin.addr();
  if (addr == kRootIno) co_return Err(FsError(FsError::InvalidArgument{"cannot remove the root directory"}));
  if (ll_->is_org(addr)) co_return Err(FsError(FsError::InvalidArgument{"cannot remove an organisation"}));
  if (target.attr.parent && ll_->is_org(*target.attr.parent))
    co_return Err(FsError(FsError::InvalidArgument{"cannot remove a repository root"}));

  // Each step is stored on its own: a removal that fails half-way puts back
  // what its earlier steps took, so that it rejects having had no effect.
  // In a session the stored tree goes first, in one edit that peers see
  // whole; the walk then finds only what this instance holds alone.
  bool whole = false;
  {
    VORN_CO_TRY(ResolvedParent parent, co_await resolve_parent(path));
    auto gone = co_await ll_->remove_session_tree(parent.pin.addr(), std::move(parent.name));
    if (!gone) co_return Err(FsError(std::move(gone).error()));
    whole = *gone;
  }
  std::vector<Removed> removed;
  Result<void, FsError> done = ok();
  for (int round = 1;; ++round) {
    done = co_await remove_tree(path, removed, asked);
    if (done) {
      auto parent = co_await resolve_parent(path);
      if (parent) {
        auto dropped = co_await ll_->rmdir(parent->pin, parent->name);
        // The stored directory went with its tree: only the name is left.
        if (!dropped && whole && dropped.error().holds<LlError::PathNotFound>())
          dropped = co_await ll_->drop_removed_dir(parent->pin.addr(), std::move(parent->name));
        done = ll_result(std::move(dropped));
      } else {
        done = Err(std::move(parent).error());
      }
    }
    // Once a session's tree went in one edit, a directory a peer has written
    // below since is the peer's new work: the removal happened, and resolves.
    if (!done && whole) {
      const auto* ll = done.error().get_if<LlError>();
      if (ll != nullptr && ll->holds<LlError::NotEmpty>()) co_return ok();
    }
    // A name the walk listed that another writer removed, or one it did not
    // list that another writer added: the service is asked, and the walk
    // goes on over what it holds; the steps done stay done.
    if (done || whole || round == kRemoveRounds || !shown_stale(done.error())) break;
    co_await ask_service_for(path);
    asked = true;
    auto still = co_await resolve_no_follow(path);
    if (!still && still.error().holds<FsError::PathNotFound>()) {
      done = ok();  // another writer removed the rest
      break;
    }
    if (!still || still->pin.addr() != addr) break;
  }
  if (!done) co_await ll_->put_back_all(addr, std::move(removed));
  co_return done;
}

boost::asio::awaitable<Result<void, FsError>> VornFs::remove_tree(std::string root, std::vector<Removed>& removed,
                                                                  bool& asked) {
  struct Pending {
    std::string path;
    bool listed = false;  // everything below is handled: remove it when met again
    bool root = false;    // `rm` removes the root itself
  };
  std::vector<Pending> stack;
  stack.push_back(Pending{std::move(root), false, true});
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    if (p.listed) {
      if (p.root) continue;
      VORN_CO_TRY(ResolvedParent parent, co_await resolve_parent(std::move(p.path)));
      VORN_CO_TRY_VOID(ll_result(co_await ll_->rmdir(parent.pin, std::move(parent.name))));
      continue;
    }
    stack.push_back(Pending{p.path, true, p.root});
    // A directory made here, or emptied and pruned, may hold what another
    // writer stored in it since: what the service holds is listed.
    if (!asked) {
      auto dir = co_await resolve_no_follow(p.path);
      if (dir && ll_->is_local_dir(dir->pin.addr())) {
        co_await ask_service_for(p.path);
        asked = true;
      }
    }
    VORN_CO_TRY(std::vector<DirChild> children, co_await readdir(p.path));
    for (DirChild& child : children) {
      std::string child_path = join_path(p.path, child.name);
      if (child.itype == InodeType::Directory) {
        stack.push_back(Pending{std::move(child_path), false, false});
        continue;
      }
      // Files and links alike: a link is removed, never followed.
      VORN_CO_TRY(ResolvedParent parent, co_await resolve_parent(std::move(child_path)));
      auto was = co_await ll_->stored_entry(parent.pin.addr(), parent.name);
      if (!was) co_return Err(FsError(std::move(was).error()));
      VORN_CO_TRY_VOID(ll_result(co_await ll_->unlink(parent.pin, std::move(parent.name))));
      if (*was) removed.push_back(std::move(**was));
    }
  }
  co_return Result<void, FsError>{};
}

}  // namespace vorn::core
