// Where an inode lies: walks up the parents, the per-repository
// modification time, the mounted-repository filter, local parent directories,
// the root tree a repository's cache shows.
#include "vorn_core/vorn_ll/places.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "vorn_core/vorn_ll/log_target.hpp"

namespace vorn::core {

namespace trace = platform::trace;

Result<RepoContext, LlError> Places::walk_to_repo_root(std::uint64_t addr) {
  // Read before the first entry: a change after this point makes what this
  // walk remembers stale.
  const std::uint64_t gen = state_.table.topology_gen();
  std::vector<std::string> names;  // from the inode upwards
  std::optional<RepoContext> found;
  bool too_deep = false;
  // A remembered walk of `at`, with `names` below it.
  const auto recalled = [&](std::uint64_t at) {
    std::optional<InodeTable::WalkMemo> known = state_.table.recall_walk(at, gen);
    if (!known) return false;
    const std::uint64_t depth = known->depth + names.size();
    if (depth >= kMaxParentWalkDepth) {
      too_deep = true;
      return true;
    }
    RepoContext ctx = std::move(known->ctx);
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (!ctx.path.empty()) ctx.path.push_back('/');
      ctx.path.append(*it);
    }
    if (at != addr) state_.table.remember_walk(addr, gen, depth, ctx);
    found = std::move(ctx);
    return true;
  };
  InodeTable::WalkEnded end{InodeTable::WalkEnd::kStopped, addr, 0};
  if (!recalled(addr)) {
    const auto step = [&](InodeTable::ParentLink& link) {
      if (link.org) {
        std::reverse(names.begin(), names.end());
        found = RepoContext{std::move(*link.org), std::move(link.name), fmt::format("{}", fmt::join(names, "/"))};
        state_.table.remember_walk(addr, gen, names.size(), *found);
        return false;
      }
      names.push_back(std::move(link.name));
      return !recalled(link.parent);
    };
    end = state_.table.walk_up(addr, true, step);
  }
  if (too_deep) end.how = InodeTable::WalkEnd::kTooDeep;
  if (found && end.how != InodeTable::WalkEnd::kTooDeep) return std::move(*found);
  return Err(walk_failure(addr, end));
}

LlError Places::walk_failure(std::uint64_t addr, InodeTable::WalkEnded end) const {
  if (end.how == InodeTable::WalkEnd::kTooDeep) {
    trace::event(trace::Level::Error, kLlTarget, "parent chain exceeded MAX_PARENT_WALK_DEPTH",
                 {trace::field("addr", addr)});
    return internal_fault(fmt::format("parent chain exceeded MAX_PARENT_WALK_DEPTH for inode {}", addr));
  }
  // The root and the organisations lie above every repository: a caller's
  // question, not a broken chain.
  if (addr == kRootIno || state_.table.is_org(addr)) return LlError(LlError::OutsideRepoInterior{addr});
  // An ancestor gone while the inode is still pinned: a reset or a removal
  // took the chain away under it.
  if (end.how == InodeTable::WalkEnd::kMissing && end.depth > 0) return LlError(LlError::Stale{addr});
  if (end.how == InodeTable::WalkEnd::kMissing) return missing_entry_fault();
  return internal_fault("walk-up reached None parent on repo-interior inode");
}

Result<std::pair<std::string, std::string>, LlError> Places::inode_repo(std::uint64_t addr) {
  VORN_TRY(RepoContext ctx, walk_to_repo_root(addr));
  return std::pair<std::string, std::string>(std::move(ctx.org), std::move(ctx.repo));
}

std::optional<RepoContext> Places::repo_relative_path(std::uint64_t addr) {
  if (!state_.table.repo_name_of(addr)) return std::nullopt;
  Result<RepoContext, LlError> ctx = walk_to_repo_root(addr);
  if (!ctx) {
    trace::event(trace::Level::Debug, kLlTarget, "repo_relative_path: failed to resolve",
                 {trace::field("addr", addr), trace::debug_field("e", ctx.error())});
    return std::nullopt;
  }
  return std::move(*ctx);
}

SystemTime Places::repo_mtime(std::string_view org, std::string_view repo) const {
  std::string key;
  key.reserve(org.size() + 1 + repo.size());
  key.append(org).append("/").append(repo);
  std::optional<SystemTime> stored = state_.repo_mtimes.get(key);
  return stored ? *stored : std::chrono::system_clock::now();
}

boost::asio::awaitable<void> Places::parent_ignore_context(std::string org, std::string repo, std::string parent_path,
                                                           std::uint64_t parent) {
  std::optional<InodeEntry> e = state_.table.entry(parent);
  if (!e) co_return;
  std::optional<sdk::CommitId> tree;
  const auto tree_of = [&tree](const StoredObject& object) {
    if (const auto* t = object.get_if<StoredObject::Tree>()) tree = t->id;
  };
  if (const auto* ignored = e->backing.get_if<InodeBacking::Ignored>()) tree_of(ignored->object);
  if (const auto* stored = e->backing.get_if<InodeBacking::Stored>()) tree_of(stored->object);
  if (!tree) co_return;
  auto listing = co_await state_.data->list_tree(org, repo, *tree);
  if (!listing) co_return;
  co_await state_.data->get_or_create_ignore_tracker(std::move(org), std::move(repo), std::move(parent_path),
                                                     std::move(*listing));
}

bool Places::is_repo_mounted(const std::string& org, const std::string& repo) const {
  auto selection = state_.data->mounted_repos(org);
  if (!selection) return true;
  return repo_name_allowed(*selection, repo);
}

bool Places::is_within(std::uint64_t addr, std::uint64_t dir) const {
  if (addr == dir) return true;
  bool within = false;
  const auto step = [&](InodeTable::ParentLink& link) {
    within = link.parent == dir;
    return !within;
  };
  state_.table.walk_up(addr, false, step);
  return within;
}

bool Places::is_local_dir(std::uint64_t addr) const {
  std::optional<InodeEntry> e = state_.table.entry(addr);
  return e && e->itype == InodeType::Directory && FileStorage::kind_of(e->backing) == FileStorage::Kind::kBare &&
         state_.table.is_repo_interior(addr);
}

Result<EphemeralNodeRef, LlError> Places::ensure_ephemeral_parents(std::string_view org, std::string_view repo,
                                                                   std::string_view path) {
  // A chain that is all there already ends at the node the lookup finds
  // (without a walk from the root when it was found recently). Empty pieces
  // are skipped below but name nothing to the lookup, so they take the walk.
  const bool plain = !path.starts_with('/') && path.find("//") == std::string_view::npos;
  if (plain) {
    if (EphemeralNodeRef there = state_.ephemeral->lookup_path(org, repo, path)) return there;
  }
  EphemeralNodeRef node = state_.ephemeral->repo_root(org, repo);
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (piece.empty()) continue;
    if (auto child = node->lookup(piece)) {
      node = std::move(child->node);
      continue;
    }
    EphemeralNodeRef dir = EphemeralNode::new_dir(kDirPerm);
    // Below a file or a symlink this fails; the caller gets the heap's error
    // rather than a directory attached nowhere.
    auto inserted = node->insert_child(std::string(piece), dir);
    if (!inserted) return Err(LlError::from_heap_error(std::move(inserted).error()));
    node = std::move(dir);
  }
  return node;
}

Result<EphemeralNodeRef, LlError> Places::ensure_ephemeral_parents_or(EphemeralNodeRef node, std::string_view org,
                                                                      std::string_view repo, std::string_view path) {
  if (node) return node;
  return ensure_ephemeral_parents(org, repo, path);
}

void Places::shown_root(const std::string& org, const std::string& repo, sdk::CommitId root_tree, bool only_first) {
  auto slot = state_.shown_roots.entry(RepoKey(org, repo));
  if (!slot.exists())
    slot.emplace(root_tree);
  else if (!only_first)
    slot.value() = root_tree;
}

}  // namespace vorn::core
