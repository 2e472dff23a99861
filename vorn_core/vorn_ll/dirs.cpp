// Directories: mkdir makes local directories only (the service learns of
// them through the files later written below); rmdir removes a local one
// from the ephemeral heap or a tracked one from the current change.
#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "vorn_core/errors/heap_error.hpp"
#include "vorn_core/vorn_ll/names.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

namespace {

struct DirTarget {
  RepoContext parent;  // the parent's context
  std::string child_path;
};

}  // namespace

struct Names::Dirs {
  // The checks both operations start with, then the child's path.
  static Result<DirTarget, LlError> dir_target(Names& self, std::uint64_t parent, std::string name) {
    if (parent == kRootIno || self.state_.table.is_org(parent))
      return Err(LlError(LlError::OutsideRepoInterior{parent}));
    {
      std::optional<InodeEntry> p = self.state_.table.entry(parent);
      if (p && p->detached) return Err(LlError(LlError::Stale{parent}));
    }
    VORN_TRY(RepoContext ctx, self.places_.walk_to_repo_root(parent));
    std::string child_path = ctx.path.empty() ? std::move(name) : ctx.path + "/" + name;
    return DirTarget{std::move(ctx), std::move(child_path)};
  }

  static asio::awaitable<Result<Made, LlError>> mkdir_at(std::shared_ptr<Names> self, std::uint64_t parent,
                                                         std::string name, std::uint32_t mode) {
    VORN_CO_TRY(DirTarget t, dir_target(*self, parent, name));
    const RepoContext& ctx = t.parent;
    co_await self->places_.parent_ignore_context(ctx.org, ctx.repo, ctx.path, parent);
    const bool ignored = self->state_.data->is_ignored(ctx.org, ctx.repo, t.child_path, true);
    if (!ignored && self->state_.data->access_mode() == AccessMode::ReadOnly)
      co_return Err(LlError(DataError(DataError::ReadOnly{})));

    const auto perm = static_cast<std::uint16_t>(mode & 07777);
    EphemeralNodeRef node;
    auto dir = self->places_.ensure_ephemeral_parents_or(self->state_.table.ephemeral_dir_node(parent), ctx.org,
                                                         ctx.repo, ctx.path);
    if (!dir) {
      trace::event(trace::Level::Error, kLlTarget, "failed to add ephemeral dir",
                   {trace::debug_field("e", dir.error())});
    } else if (auto existing = (*dir)->lookup(name); existing && existing->kind == InodeType::Directory) {
      // Called for a name that is already a local directory: keep it and its children.
      node = std::move(existing->node);
    } else {
      node = EphemeralNode::new_dir(perm);
      if (auto inserted = (*dir)->insert_child(name, node); !inserted)
        trace::event(trace::Level::Error, kLlTarget, "failed to add ephemeral dir",
                     {trace::debug_field("e", inserted.error())});
    }
    if (!node) node = EphemeralNode::new_dir(perm);

    InodeBacking backing = ignored ? InodeBacking(InodeBacking::Ephemeral{node}) : InodeBacking(InodeBacking::Bare{});
    const std::uint64_t addr = self->state_.table.bind_addr(parent, name);
    auto [pin, inserted] = self->inodes_.pin_or_insert(
        self->inodes_.new_entry(parent, addr, std::move(name), InodeType::Directory, perm, std::move(backing)));
    (void)inserted;
    VORN_CO_TRY(InodeAttr attr, self->inodes_.settle_new(parent, addr));
    co_return Made{std::move(attr), std::move(pin)};
  }

  static const TreeItem* find_item(const TreeList& items, std::string_view name) {
    for (const TreeItem& item : items)
      if (item.name == name) return &item;
    return nullptr;
  }

  static asio::awaitable<Result<void, LlError>> rmdir_at(std::shared_ptr<Names> self, std::uint64_t parent,
                                                         std::string name) {
    VORN_CO_TRY(DirTarget t, dir_target(*self, parent, name));
    const RepoContext& ctx = t.parent;
    EphemeralHeap& heap = (*self->state_.ephemeral);

    if (EphemeralNodeRef node = heap.lookup_path(ctx.org, ctx.repo, t.child_path); node && !node->list().empty())
      co_return Err(LlError(LlError::NotEmpty{parent, name}));

    // A local directory of that name goes first, and alone unless the tree
    // holds the name too (another writer stored something below it).
    if (EphemeralNodeRef dir = heap.lookup_path(ctx.org, ctx.repo, ctx.path); dir && dir->lookup(name)) {
      VORN_CO_TRY(std::optional<TreeItem> stored, co_await self->lookups_.tree_item(ctx, parent, name));
      if (!stored || !stored->target.get_if<TreeItemTarget::Tree>()) {
        self->state_.table.publish([&] {
          EphemeralNodeRef removed = dir->remove_child(name);
          self->inodes_.forget_child(parent, name);
        });
        self->inodes_.touch_inode(parent);
        co_return Result<void, LlError>{};
      }
      EphemeralNodeRef removed = dir->remove_child(name);
    }

    std::optional<InodeEntry> p = self->state_.table.entry(parent);
    if (!p) co_return Err(missing_entry_fault());
    const StoredObject* object = nullptr;
    if (const auto* s = p->backing.get_if<InodeBacking::Stored>()) object = &s->object;
    if (const auto* i = p->backing.get_if<InodeBacking::Ignored>()) object = &i->object;
    const auto* tree = object != nullptr ? object->get_if<StoredObject::Tree>() : nullptr;
    if (tree == nullptr) co_return Err(LlError(LlError::PathNotFound{parent, name}));
    VORN_CO_TRY(TreeList items, co_await self->state_.data->list_tree(ctx.org, ctx.repo, tree->id));
    if (find_item(items, name) == nullptr) co_return Err(LlError(LlError::PathNotFound{parent, name}));

    {
      VORN_CO_TRY(WriteSite site, co_await self->sites_.begin_write(parent, ctx.org, ctx.repo));
      // As the change holds it with every write before shown (another
      // writer's work among them): the directory's entries decide.
      VORN_CO_TRY(std::optional<TreeItem> item, co_await self->lookups_.tree_item(site.at, parent, name));
      if (!item) co_return Err(LlError(LlError::PathNotFound{parent, name}));
      const auto* child = item->target.get_if<TreeItemTarget::Tree>();
      const std::optional<sdk::CommitId> child_tree = child != nullptr ? std::optional(child->id) : std::nullopt;
      // A tracked directory that still has entries is refused rather than
      // deleted with its subtree at the service.
      if (child_tree) {
        VORN_CO_TRY(TreeList below, co_await self->state_.data->list_tree(ctx.org, ctx.repo, *child_tree));
        if (!below.empty()) co_return Err(LlError(LlError::NotEmpty{parent, name}));
      }
      RepoContext at{site.at.org, site.at.repo, child_path(site.at, name)};
      std::optional<TreeItem> removed(std::move(*item));
      auto stored = co_await self->sites_.journal().delete_or_undo(site, std::move(at), std::move(removed));
      if (!stored) {
        co_await self->sites_.catch_up_refused(site, stored.error());
        co_return Err(std::move(stored).error());
      }
      VORN_CO_TRY(PathOids read,
                  co_await self->sites_.journal().read_stored_oids(parent, site.at, std::nullopt, *stored));
      // The listing and the name change together, under the write handle: no
      // reader sees the directory gone from the tree yet still bound.
      self->state_.table.publish([&] {
        self->sites_.set_path_oids(read);
        self->inodes_.forget_child(parent, name);
      });
      co_await self->sites_.catch_up(site.at.org, site.at.repo);
    }
    self->inodes_.touch_inode(parent);
    co_return Result<void, LlError>{};
  }
};

asio::awaitable<Result<Made, LlError>> Names::mkdir(const InodeRef& parent, std::string name, std::uint32_t mode) {
  // Not a coroutine: the pin is read now.
  return Dirs::mkdir_at(state_.life.hold(*this), parent.addr(), std::move(name), mode);
}

asio::awaitable<Result<void, LlError>> Names::rmdir(const InodeRef& parent, std::string name) {
  return Dirs::rmdir_at(state_.life.hold(*this), parent.addr(), std::move(name));
}

}  // namespace vorn::core
