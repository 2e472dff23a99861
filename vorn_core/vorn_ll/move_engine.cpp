// The move engine: the local content a move brings into the change and its
// upload, the uploads below a moved directory, the rebinding of the moved
// number, and the backings and session tree ids that follow a move.
#include "vorn_core/vorn_ll/move_engine.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

// Writes each item at to_path joined with its rel and stops at the first backend failure,
// returning it as a Data error, with earlier items left in the change. A file is written over what
// is there when it is a copy the change carries, or when it is the moved name itself landing where
// the change moved it or on a tracked file; any other file is created fresh.
asio::awaitable<Result<void, LlError>> MoveEngine::track_moved(ChangeWrite& write, const std::string& to_path,
                                                               const std::vector<MovedContent>& items,
                                                               bool moved_in_change,
                                                               const std::optional<TreeItem>& at_dest) {
  const std::shared_ptr<Backend> backend = write.handle.backend();
  for (const MovedContent& c : items) {
    // An empty rel is the moved name itself: to_path "a/b" with rel "" gives "a/b", and with rel
    // "c/d" gives "a/b/c/d".
    const std::string path = c.rel.empty() ? to_path : to_path + "/" + c.rel;
    Result<void, BackendError> done;
    if (c.kind == InodeType::Symlink) {
      std::string target(c.bytes.begin(), c.bytes.end());
      done = co_await backend->set_symlink(write.change_id, path, std::move(target));
    } else if (c.in_tree || (c.rel.empty() && (moved_in_change || (at_dest && at_dest->kind == TreeItemKind::File)))) {
      done = co_await backend->modify_file(write.change_id, path, c.bytes);
      // The bytes keep the mode of the file they land on; the moved file's
      // own bits go with them.
      const std::uint32_t wanted = git_file_mode((c.perm & 0111) != 0);
      // Only the moved name landing on a tracked file is reset. Perm 0755 has execute bits because
      // 0755 & 0111 is nonzero, so the wanted mode is the executable one, and it is set only when
      // the destination's mode differs.
      if (done && c.rel.empty() && at_dest && at_dest->kind == TreeItemKind::File && at_dest->mode != wanted)
        done = co_await backend->set_mode(write.change_id, path, wanted);
    } else {
      // Here the moved name lands on something other than a tracked file, outside a move in the
      // change, so that entry is deleted first. Otherwise done stays a default, successful Result
      // and the creation runs.
      if (c.rel.empty() && at_dest) done = co_await backend->delete_path(write.change_id, path);
      if (done) {
        const std::uint32_t mode = git_file_mode((c.perm & 0111) != 0);
        done = co_await backend->create_file(write.change_id, path, c.bytes, mode);
      }
    }
    if (!done) co_return Err(LlError(DataError(std::move(done).error())));
  }
  co_return Result<void, LlError>{};
}

std::vector<MovedContent> MoveEngine::content_to_track(const std::string& org, const std::string& repo,
                                                       EphemeralNodeRef node, InodeType kind,
                                                       const std::string& to_path) {
  std::vector<MovedContent> out;
  // A failed read gives empty bytes rather than an error, so the item is still tracked, as an
  // empty file.
  const auto content_of = [](const EphemeralNodeRef& n, InodeType k) {
    std::optional<std::vector<std::uint8_t>> bytes = k == InodeType::Symlink ? n->read_link() : n->read_all();
    return bytes ? std::move(*bytes) : Bytes{};
  };
  if (kind != InodeType::Directory) {
    out.push_back(MovedContent{"", kind, content_of(node, kind), node->stat().mode});
    return out;
  }
  // A stack of directories still to list, each with its path below the moved name, so items come
  // out in stack order.
  std::vector<std::pair<EphemeralNodeRef, std::string>> pending;
  pending.emplace_back(std::move(node), std::string());
  while (!pending.empty()) {
    auto [dir, rel] = std::move(pending.back());
    pending.pop_back();
    for (EphemeralEntry& child : dir->list()) {
      std::string child_rel = rel.empty() ? child.name : rel + "/" + child.name;
      std::string full = to_path + "/" + child_rel;
      const bool is_dir = child.kind == InodeType::Directory;
      // The test runs on the destination path, not the source. With to_path "x", a child "build"
      // ignored at "x/build" is skipped, and since it is a directory nothing below it is listed.
      if (state_.data->is_ignored(org, repo, std::move(full), is_dir)) continue;
      if (is_dir) {
        pending.emplace_back(std::move(child.node), std::move(child_rel));
      } else {
        Bytes bytes = content_of(child.node, child.kind);
        out.push_back(MovedContent{std::move(child_rel), child.kind, std::move(bytes), child.mode});
      }
    }
  }
  return out;
}

// Goes over every dirty inode the journal holds, not over the directory. The first failed upload
// ends the walk with its error.
asio::awaitable<Result<void, LlError>> MoveEngine::flush_below(const RepoContext& at) {
  std::shared_ptr<WriteWal> wal = state_.wal;
  // The slash keeps the match strictly below at: with at.path "src", "src/f" matches but "src2/f"
  // and "src" itself do not.
  const std::string prefix = at.path + "/";
  for (std::uint64_t ino : wal->dirty_inodes()) {
    std::optional<RepoContext> ctx = places_.repo_relative_path(ino);
    if (!ctx || ctx->org != at.org || ctx->repo != at.repo || !ctx->path.starts_with(prefix)) continue;
    VORN_CO_TRY_VOID(co_await content_.fsync(ino));
  }
  co_return Result<void, LlError>{};
}

// Works from one copy of the parent map taken at the start, so entries bound after it are not
// resettled.
asio::awaitable<void> MoveEngine::resettle_below(std::uint64_t top) {
  const std::unordered_map<std::uint64_t, std::uint64_t> parents = state_.table.parents_by_addr();
  // Parents before children: a child is resolved in its parent's new tree.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> order;
  for (const auto& [addr, parent] : parents) {
    std::optional<std::uint64_t> below;  // depth below `top`
    // Records the depth when the walk reaches top and stops there, or stops at an entry with no
    // recorded parent; otherwise it goes on to the parent.
    const auto step = [&](std::uint64_t at, std::uint64_t depth) -> ParentStep {
      if (at == top) below = depth;
      auto it = parents.find(at);
      if (below || it == parents.end()) return {};
      return {it->second};
    };
    walk_parents(addr, step);
    if (below) order.emplace_back(*below, addr);
  }
  // Sorting the (depth, address) pairs puts shallower entries first.
  std::sort(order.begin(), order.end());
  for (const auto& [depth, addr] : order) {
    std::optional<InodeEntry> e = state_.table.entry(addr);
    // Entries that are missing, detached or without a parent keep their backing, as does any entry
    // whose resolution below fails.
    if (!e || e->detached || !e->parent) continue;
    auto fresh = co_await lookups_.resolve_interior_child(*e->parent, e->name);
    if (!fresh) continue;
    // Looked up again because the entry may have gone while the resolution was awaited.
    auto slot = state_.table.entry_slot(addr);
    if (!slot.exists()) continue;
    // Swapping hands the old backing to fresh, which is dropped at the end of the iteration.
    std::swap(slot.value().backing, fresh->entry.backing);
    slot.value().itype = fresh->entry.itype;
    slot.value().size = fresh->entry.size;
    slot.value().perm = fresh->entry.perm;
  }
}

// A session's directory ids follow their paths: a moved directory and the
// directories cached below it take the ids of their new paths.
asio::awaitable<std::vector<PathOids>> MoveEngine::read_moved_dirs(std::uint64_t moved, PathOids dest,
                                                                         std::string new_name,
                                                                         sdk::CommitId root_tree) {
  using Chain = std::vector<std::pair<std::uint64_t, std::string>>;
  // Each directory's chain as it will be once the move is shown: the new
  // parent's, then the names below it.
  std::unordered_map<std::uint64_t, Chain> chains;
  Chain top = dest.chain;
  top.emplace_back(moved, std::move(new_name));
  chains.emplace(moved, std::move(top));
  std::vector<std::uint64_t> dirs{moved};
  // A descendant is chained only when its parent's chain is already in the map. One listed before
  // its parent, or under an unchained parent, is left out.
  for (auto& d : inodes_.collect_descendants({moved})) {
    auto above = chains.find(d.parent);
    if (above == chains.end()) continue;
    Chain chain = above->second;
    chain.emplace_back(d.addr, std::move(d.name));
    chains.emplace(d.addr, std::move(chain));
    dirs.push_back(d.addr);
  }
  std::vector<PathOids> out;
  for (std::uint64_t dir : dirs) {
    std::optional<InodeEntry> e = state_.table.entry(dir);
    // Only entries that are still directories are read.
    if (!e || e->itype != InodeType::Directory) continue;
    PathOids at{dest.org, dest.repo, chains[dir], {}, std::nullopt, std::nullopt};
    // Read against root_tree, the tree that dest was resolved in, not the current head.
    auto read = co_await sites_.read_chain_oids(std::move(at), std::nullopt, root_tree);
    if (!read) {
      trace::event(trace::Level::Warn, kLlTarget, "failed to re-point a moved directory",
                   {trace::field("ino", dir), trace::debug_field("e", read.error())});
      continue;
    }
    out.push_back(std::move(*read));
  }
  co_return out;
}

void MoveEngine::rebind_moved(std::uint64_t parent, std::string name, std::uint64_t new_parent,
                              std::string new_name) {
  // Read here, under the publication: a lookup may have bound either pair
  // since the move began.
  const std::optional<std::uint64_t> moved = state_.table.bound_addr(parent, name);
  const std::optional<std::uint64_t> replaced = state_.table.bound_addr(new_parent, new_name);
  // The replaced name first, so that the moved number takes the pair.
  if (replaced && replaced != moved) {
    if (std::shared_ptr<WriteWal> wal = state_.wal) wal->remove(*replaced);
    inodes_.forget_child(new_parent, new_name);
  }
  // Re-keyed before new_name is moved into the entry, while new_name is still intact.
  state_.table.rekey_child(parent, std::move(name), new_parent, new_name);
  if (moved) state_.table.move_entry(*moved, new_parent, std::move(new_name));
}

bool MoveEngine::upload_in_flight(std::uint64_t ino) const {
  std::shared_ptr<WriteWal> wal = state_.wal;
  // Returns false when the journal has no state for the inode, or when the buffer's upload has not
  // started.
  std::optional<WalBufferState> state = wal->state(ino);
  return state && state->flush_started;
}

}  // namespace vorn::core
