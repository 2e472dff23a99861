// Path-layer symlinks and rename: resolution, the checks of the target text,
// then one inode-layer call.
#include <algorithm>
#include <utility>
#include <vector>

#include "platform/base/utf8.hpp"
#include "vorn_core/vorn_fs/ll_terms.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {

namespace {
// The longest link target accepted, in bytes.
constexpr std::uint64_t kMaxSymlinkTarget = 4096;
constexpr std::string_view kBadTarget = "invalid UTF-8 in symlink target";
}  // namespace

boost::asio::awaitable<Result<std::string, FsError>> VornFs::readlink(std::string path) {
  VORN_CO_TRY(Resolved link, co_await resolve_no_follow(std::move(path)));
  if (link.attr.itype != InodeType::Symlink) co_return Err(FsError(FsError::InvalidArgument{"not a symlink"}));
  auto target = co_await ll_->readlink(link.pin);
  if (!target) co_return Err(FsError(std::move(target).error()));
  std::string text(target->begin(), target->end());
  if (utf8_error_offset(text)) co_return Err(FsError(FsError::InvalidArgument{std::string(kBadTarget)}));
  co_return text;
}

boost::asio::awaitable<Result<void, FsError>> VornFs::symlink(std::string target, std::string path) {
  mp::CallWaits waits;
  Result<void, FsError> linked;
  {
    std::vector<std::string> named{path};
    VORN_CO_TRY(WriteGates gates, co_await enter_write_gates(std::move(named)));
    linked = co_await symlink_in_gate(std::move(target), path);
  }
  co_return co_await settled(waits, std::move(linked), std::move(path));
}

boost::asio::awaitable<Result<void, FsError>> VornFs::symlink_in_gate(std::string target, std::string path) {
  if (utf8_error_offset(target)) co_return Err(FsError(FsError::InvalidArgument{std::string(kBadTarget)}));
  if (target.find('\0') != std::string::npos)
    co_return Err(FsError(FsError::InvalidArgument{"symlink target contains a NUL byte"}));
  if (target.size() > kMaxSymlinkTarget)
    co_return Err(FsError(FsError::NameTooLong{target.size(), kMaxSymlinkTarget}));
  VORN_CO_TRY_VOID(split_parent(path));
  VORN_CO_TRY_VOID(check_reachable_depth(path));
  // A directory on the way that another writer moved or removed, shown
  // only as the link went to be made (nothing sent): it goes again from the
  // path, which then names what is there now.
  constexpr int kRounds = 3;
  for (int round = 1;; ++round) {
    // A link never replaces what is there, a dangling link included.
    auto existing = co_await resolve_no_follow(path);
    if (existing) co_return Err(FsError(FsError::PathExists{std::move(path)}));
    if (!existing.error().holds<FsError::PathNotFound>()) {
      VORN_CO_TRY_VOID(co_await parent_inside_repo("create", path));
      co_return Err(std::move(existing).error());
    }
    VORN_CO_TRY(ResolvedParent parent, co_await resolve_parent(path));
    VORN_CO_TRY_VOID(inside_repo(parent.pin.addr(), "create", path));
    // One creator per directory at a time: a file this instance is making
    // there is made first, or after the link, which it then finds.
    InodeLocks::Guard guard = co_await write_locks_.lock(parent.pin.addr());
    if (co_await names_a_link(path)) co_return Err(FsError(FsError::PathExists{std::move(path)}));
    auto linked = co_await ll_->symlink(parent.pin, std::move(parent.name), target);
    if (linked) co_return Result<void, FsError>{};
    if (linked.error().holds<LlError::Stale>()) {
      if (round < kRounds) continue;
      // Still moving under it: what the path names now is the cause.
      VORN_CO_TRY_VOID(co_await resolve_parent(path));
    }
    if (!refused_as_elsewhere(linked.error())) co_return Err(FsError(std::move(linked).error()));
    // Refused because the name holds something now (another writer's work,
    // shown once the change was read again): that is why.
    if (co_await names_a_link(path)) co_return Err(FsError(FsError::PathExists{std::move(path)}));
    co_return Err(FsError(std::move(linked).error()));
  }
}

boost::asio::awaitable<Result<void, FsError>> VornFs::check_moved_depth(const InodeRef& dir, std::uint64_t from_parent,
                                                                         std::uint64_t to_parent) {
  auto from_at = ll_->walk_to_repo_root(from_parent);
  if (!from_at) co_return Err(FsError(std::move(from_at).error()));
  auto to_at = ll_->walk_to_repo_root(to_parent);
  if (!to_at) co_return Err(FsError(std::move(to_at).error()));
  const auto depth_of = [](const std::string& parent_path) -> std::uint64_t {
    if (parent_path.empty()) return 1;
    return 2 + static_cast<std::uint64_t>(std::count(parent_path.begin(), parent_path.end(), '/'));
  };
  const std::uint64_t from_depth = depth_of(from_at->path);
  const std::uint64_t to_depth = depth_of(to_at->path);
  // What is below the directory fits where it is; only a deeper place can
  // push something past the limit.
  if (to_depth <= from_depth) co_return Result<void, FsError>{};
  std::uint64_t deepest = 0;  // names below the directory
  std::vector<std::pair<InodeRef, std::uint64_t>> pending;
  pending.emplace_back(ll_->acquire_inode(dir.addr()), 0);
  while (!pending.empty()) {
    auto [at, below] = std::move(pending.back());
    pending.pop_back();
    auto listing = co_await ll_->readdir(at);
    if (!listing) co_return Err(FsError(std::move(listing).error()));
    if (!listing->entries.empty()) deepest = std::max(deepest, below + 1);
    for (DirEntry& e : listing->entries) {
      if (e.attr.itype != InodeType::Directory) continue;
      auto child = co_await ll_->lookup(at, e.name);
      if (!child) co_return Err(FsError(std::move(child).error()));
      pending.emplace_back(std::move(child->first), below + 1);
    }
  }
  if (to_depth + deepest > kMaxRepoDepth)
    co_return Err(FsError(FsError::NameTooLong{to_depth + deepest, kMaxRepoDepth}));
  co_return Result<void, FsError>{};
}

boost::asio::awaitable<Result<void, FsError>> VornFs::rename(std::string from, std::string to) {
  // Alone: a move reads the content it carries (local files it uploads,
  // tracked ones it keeps here) before it lands, so a write of one of them
  // in between would be lost with the old name.
  mp::CallWaits waits;
  Result<void, FsError> moved;
  {
    std::vector<std::string> named{from, to};
    VORN_CO_TRY(WriteGates gates, co_await enter_write_gates(std::move(named), true));
    moved = co_await rename_in_gate(from, to);
  }
  // The server's confirmation is waited for once the gate is let go.
  moved = co_await settled(waits, std::move(moved), from);
  co_return naming_paths(std::move(moved), from, to);
}

boost::asio::awaitable<Result<void, FsError>> VornFs::rename_in_gate(std::string from, std::string to) {
  VORN_CO_TRY(ResolvedParent source, co_await resolve_parent_asking(from));
  VORN_CO_TRY(ResolvedParent dest, co_await resolve_parent_asking(to));
  // Before anything below looks at or changes either place.
  VORN_CO_TRY_VOID(inside_repo(source.pin.addr(), "move", from));
  VORN_CO_TRY_VOID(inside_repo(dest.pin.addr(), "move to", to));
  VORN_CO_TRY_VOID(check_reachable_depth(to));
  // What the names hold now; a failure here is the inode layer's to report.
  auto moved_node = co_await resolve_asking(from, false);
  // A directory made here: another writer may have stored files in it.
  if (moved_node && ll_->is_local_dir(moved_node->pin.addr())) {
    co_await ask_service_for(from);
    moved_node = co_await resolve_no_follow(from);
  }
  // Nothing to move: the inode layer would find no local node and no tree entry.
  if (!moved_node && moved_node.error().holds<FsError::PathNotFound>()) co_return Err(std::move(moved_node).error());
  auto existing = co_await resolve_no_follow(to);
  if (moved_node && existing && existing->pin.addr() == moved_node->pin.addr()) co_return Result<void, FsError>{};
  // Into itself, then onto a directory above: both before what the names hold.
  if (moved_node && moved_node->attr.itype == InodeType::Directory &&
      ll_->is_within(dest.pin.addr(), moved_node->pin.addr()))
    co_return Err(FsError(FsError::InvalidArgument{"cannot move a directory into itself"}));
  if (moved_node && existing) {
    // A directory above the source holds it, so it is not empty, whatever
    // the source is.
    if (existing->attr.itype == InodeType::Directory && ll_->is_within(source.pin.addr(), existing->pin.addr()))
      co_return Err(FsError(FsError::NotEmpty{std::move(to)}));
    const bool moves_dir = moved_node->attr.itype == InodeType::Directory;
    const bool onto_dir = existing->attr.itype == InodeType::Directory;
    if (moves_dir && !onto_dir) co_return Err(FsError(FsError::NotDirectory{std::move(to)}));
    if (!moves_dir && onto_dir) co_return Err(FsError(FsError::IsDirectory{std::move(to)}));
  }
  if (moved_node && moved_node->attr.itype == InodeType::Directory)
    VORN_CO_TRY_VOID(co_await check_moved_depth(moved_node->pin, source.pin.addr(), dest.pin.addr()));
  // The mode of the empty directory the move replaces: made again when the
  // move then fails, so that it rejects having changed nothing.
  std::optional<std::uint32_t> replaced_dir;
  if (moved_node && existing && existing->attr.itype == InodeType::Directory) {
    // Only an empty directory is replaced, local entries counted.
    VORN_CO_TRY(std::vector<DirChild> inside, co_await readdir(to));
    if (!inside.empty()) co_return Err(FsError(FsError::NotEmpty{std::move(to)}));
    auto removed = co_await ll_->rmdir(dest.pin, dest.name);
    if (!removed) co_return Err(FsError(std::move(removed).error()));
    replaced_dir = existing->attr.perm;
  }
  // Any other failure at the destination is the inode layer's to report.
  auto moved = co_await ll_->rename(source.pin, std::move(source.name), dest.pin, dest.name);
  if (!moved) {
    // A local directory: made again here, with nothing to send.
    if (replaced_dir) (void)co_await ll_->mkdir(dest.pin, dest.name, *replaced_dir);
    co_return Err(FsError(std::move(moved).error()));
  }
  co_return Result<void, FsError>{};
}

boost::asio::awaitable<void> VornFs::ask_service_for(std::string path, bool on_change_only) {
  auto names = normalize_path(path);
  if (!names || names->size() < 2) co_return;
  auto repo = co_await resolve(join_path(join_path(root_path(), (*names)[0]), (*names)[1]));
  if (!repo) co_return;
  co_await ll_->ask_service(repo->pin.addr(), on_change_only);
}

boost::asio::awaitable<Result<Resolved, FsError>> VornFs::resolve_asking(std::string path, bool follow) {
  for (int asked = 0;; ++asked) {
    // One await per statement: g++ 12 mishandles co_await in a conditional.
    std::optional<Result<Resolved, FsError>> resolved;
    if (follow) {
      resolved.emplace(co_await resolve(path));
    } else {
      resolved.emplace(co_await resolve_no_follow(path));
    }
    if (asked > 0 || *resolved || !resolved->error().holds<FsError::PathNotFound>()) co_return std::move(*resolved);
    co_await ask_service_for(path);
  }
}

boost::asio::awaitable<Result<ResolvedParent, FsError>> VornFs::resolve_parent_asking(std::string path) {
  auto parent = co_await resolve_parent(path);
  if (parent || !parent.error().holds<FsError::PathNotFound>()) co_return parent;
  // Only a change being edited may hold what another writer made.
  co_await ask_service_for(path, true);
  co_return co_await resolve_parent(std::move(path));
}

}  // namespace vorn::core
