// The re-pointing of directories after a repository change: the trees of
// the directories above what a write changed, read from the new snapshot,
// then set in one step.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "vorn_core/vorn_ll/write_sites.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

namespace {

// Sets the backing of `ino` if it still has an entry; the old backing (and
// any node it held) is dropped after the bucket lock.
void set_backing(InodeTable& table, std::uint64_t ino, InodeBacking backing) {
  {
    auto e = table.entry_slot(ino);
    if (!e.exists()) return;
    std::swap(e.value().backing, backing);
  }
}

template <class List>
auto* find_item(List& items, std::string_view name) {
  auto it = std::find_if(items.begin(), items.end(), [&](const TreeItem& item) { return item.name == name; });
  return it == items.end() ? nullptr : &*it;
}

}  // namespace

asio::awaitable<Result<std::optional<sdk::CommitId>, LlError>> WriteSites::update_path_oids(
    std::uint64_t parent, std::optional<std::string> name, sdk::CommitId root_tree) {
  VORN_CO_TRY(RepoContext dir, places_.walk_to_repo_root(parent));
  VORN_CO_TRY(PathOids read, co_await read_path_oids(parent, dir, std::move(name), root_tree));
  co_return set_path_oids(read);
}

asio::awaitable<Result<PathOids, LlError>> WriteSites::read_path_oids(std::uint64_t parent, const RepoContext& dir,
                                                                      std::optional<std::string> name,
                                                                      sdk::CommitId root_tree) {
  PathOids out;
  out.org = dir.org;
  out.repo = dir.repo;

  // (number, name) from the repository root down to `parent`.
  std::vector<std::pair<std::uint64_t, std::string>>& chain = out.chain;
  const auto step = [&](InodeTable::ParentLink& link) {
    chain.emplace_back(link.addr, std::move(link.name));
    return !link.org;
  };
  const InodeTable::WalkEnded end = state_.table.walk_up(parent, true, step);
  if (end.how == InodeTable::WalkEnd::kMissing) {
    // The write is stored all the same: what still leads to its place here
    // is re-pointed; what was dropped is read afresh when next looked up.
    chain.clear();
    out.whole = bound_chain(dir, chain);
    if (!out.whole) name.reset();
  } else if (end.how != InodeTable::WalkEnd::kStopped) {
    co_return Err(places_.walk_failure(parent, end));
  } else {
    std::reverse(chain.begin(), chain.end());
  }
  co_return co_await read_chain_oids(std::move(out), std::move(name), root_tree);
}

bool WriteSites::bound_chain(const RepoContext& dir, std::vector<std::pair<std::uint64_t, std::string>>& chain) const {
  const std::optional<std::uint64_t> org = state_.table.org_number(dir.org);
  std::optional<std::uint64_t> at = org ? state_.table.bound_addr(*org, dir.repo) : std::nullopt;
  std::string name = dir.repo;
  std::string_view rest = dir.path;
  for (;;) {
    if (!at) return false;
    std::optional<InodeEntry> e = state_.table.entry(*at);
    if (!e || e->detached) return false;
    chain.emplace_back(*at, std::move(name));
    if (rest.empty()) return true;
    const std::size_t slash = rest.find('/');
    name = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    at = state_.table.bound_addr(*at, name);
  }
}

asio::awaitable<Result<PathOids, LlError>> WriteSites::read_chain_oids(PathOids out, std::optional<std::string> name,
                                                                       sdk::CommitId root_tree) {
  const std::vector<std::pair<std::uint64_t, std::string>>& chain = out.chain;
  out.trees.push_back(root_tree);
  sdk::CommitId tree = root_tree;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    VORN_CO_TRY(TreeList items, co_await state_.data->list_tree(out.org, out.repo, tree));
    const TreeItem* item = find_item(items, chain[i].second);
    if (item == nullptr) {
      // Left out of the tree this writer's own edit made: another writer (a
      // peer in a session) removed it since, and the named child with it.
      // Without a name it was pruned (it became empty).
      if (!name) out.pruned = i;
      co_return out;
    }
    const auto* sub = item->target.get_if<TreeItemTarget::Tree>();
    // A file now: a peer in a session made it one after this writer's edit
    // went in. The path no longer leads here; the remote reset follows it.
    if (sub == nullptr) co_return out;
    tree = sub->id;
    out.trees.push_back(tree);
  }

  if (!name) co_return out;
  VORN_CO_TRY(TreeList items, co_await state_.data->list_tree(out.org, out.repo, tree));
  const TreeItem* item = find_item(items, *name);
  if (item == nullptr) co_return out;
  if (const auto* blob = item->target.get_if<TreeItemTarget::Blob>()) {
    out.object = blob->id;
  } else if (const auto* conflict = item->target.get_if<TreeItemTarget::Conflict>()) {
    if (!conflict->adds.empty()) out.object = conflict->adds.front();
  }
  co_return out;
}

template <class Edit>
void WriteSites::foresee(const RepoContext& at, Edit edit) {
  const std::optional<std::uint64_t> org = state_.table.org_number(at.org);
  const std::optional<std::uint64_t> root = org ? state_.table.bound_addr(*org, at.repo) : std::nullopt;
  const std::optional<InodeEntry> shown = root ? state_.table.entry(*root) : std::nullopt;
  std::optional<sdk::CommitId> tree = shown ? shown->backing.directory_tree().value_or(std::nullopt) : std::nullopt;
  if (!tree || at.path.empty()) return;
  std::vector<std::string_view> names;
  for (std::string_view rest = at.path;;) {
    const std::size_t slash = rest.find('/');
    names.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The listings on the way down, as this instance holds them.
  std::vector<std::shared_ptr<const TreeList>> levels;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::shared_ptr<const TreeList> listing = state_.data->held_tree(at.org, at.repo, *tree);
    if (!listing) return;
    levels.push_back(std::move(listing));
    if (i + 1 == names.size()) break;
    const TreeItem* item = find_item(*levels.back(), names[i]);
    const auto* sub = item != nullptr ? item->target.get_if<TreeItemTarget::Tree>() : nullptr;
    // A directory's size is the service's to say for its new tree.
    if (sub == nullptr || item->size != 0) return;
    tree = sub->id;
  }
  // Back up, each listing with the new entry below it in place. A directory
  // left empty is no tree's: its name goes from the one above.
  std::optional<TreeItemTarget> below;
  for (std::size_t i = levels.size(); i-- > 0;) {
    TreeList items = *levels[i];
    if (i + 1 == levels.size()) {
      if (!edit(items, names[i])) return;
    } else {
      auto it = std::find_if(items.begin(), items.end(), [&](const TreeItem& item) { return item.name == names[i]; });
      if (it == items.end()) return;
      if (below) {
        it->target = std::move(*below);
      } else {
        items.erase(it);
      }
    }
    below.reset();
    if (items.empty() && i > 0) continue;
    std::optional<sdk::CommitId> made = state_.data->hold_tree(at.org, at.repo, std::move(items));
    if (!made) return;
    below = TreeItemTarget::Tree{*made};
  }
}

void WriteSites::foresee_trees(const RepoContext& at, TreeItemTarget target, std::uint64_t size) {
  foresee(at, [&](TreeList& items, std::string_view name) {
    TreeItem* item = find_item(items, name);
    if (item == nullptr || !item->target.holds<TreeItemTarget::Blob>()) return false;
    item->size = size;
    item->target = std::move(target);
    return true;
  });
}

void WriteSites::foresee_trees(const RepoContext& at, std::optional<TreeItem> made) {
  foresee(at, [&](TreeList& items, std::string_view name) {
    auto it = std::find_if(items.begin(), items.end(), [&](const TreeItem& item) { return item.name == name; });
    if (made) {
      // Only where nothing was: what a create replaces is not shown here.
      if (it != items.end()) return false;
      made->name = std::string(name);
      // Where the service lists it: trees keep git's order.
      const std::string key = git_tree_key(*made);
      auto at =
          std::find_if(items.begin(), items.end(), [&](const TreeItem& item) { return key < git_tree_key(item); });
      items.insert(at, std::move(*made));
      return true;
    }
    if (it == items.end() || !it->target.holds<TreeItemTarget::Blob>()) return false;
    items.erase(it);
    return true;
  });
}

std::optional<sdk::CommitId> WriteSites::set_path_oids(const PathOids& read) {
  const auto& chain = read.chain;
  for (std::size_t i = 0; i < read.trees.size() && i < chain.size(); ++i)
    set_backing(state_.table, chain[i].first, InodeBacking::Stored{StoredObject::Tree{read.trees[i]}});
  if (!read.pruned) return read.object;
  // Pruned directories and those below them live on as local directories.
  for (std::size_t j = *read.pruned; j < chain.size(); ++j) {
    std::optional<InodeEntry> d = state_.table.entry(chain[j].first);
    if (!d) continue;
    std::vector<std::string_view> above;
    for (std::size_t k = 1; k < j; ++k) above.emplace_back(chain[k].second);
    const std::string dir_path = fmt::format("{}", fmt::join(above, "/"));
    auto node = places_.ensure_ephemeral_parents(read.org, read.repo, dir_path);
    if (!node) {
      trace::event(trace::Level::Error, kLlTarget, "failed to preserve pruned synthetic dir",
                   {trace::debug_field("e", node.error())});
    } else if (!(*node)->lookup(chain[j].second)) {
      auto inserted = (*node)->insert_child(chain[j].second, EphemeralNode::new_dir(d->perm));
      if (!inserted)
        trace::event(trace::Level::Error, kLlTarget, "failed to preserve pruned synthetic dir",
                     {trace::debug_field("e", inserted.error())});
    }
    set_backing(state_.table, chain[j].first, InodeBacking::Bare{});
  }
  return read.object;
}

}  // namespace vorn::core
