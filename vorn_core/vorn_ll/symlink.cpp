// Symlink creation: a local node for an ignored path, otherwise a link in
// the repository's current change; then bound, entered and pinned.
#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "vorn_core/errors/heap_error.hpp"
#include "vorn_core/vorn_ll/name_site.hpp"
#include "vorn_core/vorn_ll/names.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

namespace {
constexpr std::uint16_t kSymlinkPerm = 0777;
constexpr std::uint32_t kSymlinkGitMode = 120000;
}  // namespace

asio::awaitable<Result<std::pair<InodeRef, InodeAttr>, LlError>> Names::symlink(std::uint64_t parent, std::string name,
                                                                                std::string target) {
  VORN_CO_TRY(NameSite site, co_await name_site(state_, places_, parent, name));
  const RepoContext& dir = site.dir;

  InodeBacking backing = InodeBacking::Bare{};
  if (site.ignored) {
    auto made = state_.ephemeral->new_symlink(Bytes(target.begin(), target.end()));
    if (!made) co_return Err(LlError::from_heap_error(std::move(made).error()));
    auto parent_node =
        places_.ensure_ephemeral_parents_or(state_.table.ephemeral_dir_node(parent), dir.org, dir.repo, dir.path);
    if (!parent_node) {
      trace::event(trace::Level::Error, kLlTarget, "failed to add ephemeral symlink",
                   {trace::debug_field("e", parent_node.error())});
    } else if (auto inserted = (*parent_node)->insert_child(name, *made); !inserted) {
      // The inode is still made, over a node the heap does not reach.
      trace::event(trace::Level::Error, kLlTarget, "failed to add ephemeral symlink",
                   {trace::debug_field("e", inserted.error())});
    }
    backing = InodeBacking::Ephemeral{std::move(*made)};
  } else {
    VORN_CO_TRY(WriteSite held, co_await sites_.begin_write(parent, dir.org, dir.repo));
    ChangeWrite& write = held.write;
    std::string path = child_path(held.at, name);
    // The caller found no such name; what the change holds now, with every
    // write that went before shown (another writer's, or this instance's
    // own in flight), decides: a link never replaces what is there.
    VORN_CO_TRY(bool there, co_await lookups_.child_in_tree(held.at, parent, name));
    if (there) co_return Err(changed_since_read("symlink", RepoContext{held.at.org, held.at.repo, path}));
    held.path = path;
    const Bytes link(target.begin(), target.end());
    held.journal.push_back(sites_.journal().only_own(
        held.at.org, held.at.repo,
        {Left{path, false, git_blob_id(link), std::nullopt, WriteJournal::held_before(std::nullopt)}},
        WriteJournal::take_back_new(path)));
    auto linked = co_await write.handle.backend()->set_symlink(write.change_id, path, target);
    if (!linked) co_return Err(co_await sites_.abandon_write(held, LlError(DataError(std::move(linked).error()))));
    VORN_CO_TRY(sdk::CommitId stored, co_await sites_.journal().commit(held));
    // A link's length is its target's, as it is shown here.
    sites_.foresee_trees(RepoContext{held.at.org, held.at.repo, path},
                         TreeItem{name, TreeItemTarget::Blob{git_blob_id(link)}, link.size(), kSymlinkGitMode,
                                  TreeItemKind::Symlink});
    VORN_CO_TRY(std::optional<sdk::CommitId> blob,
                co_await sites_.journal().repoint_stored(parent, held.at, name, stored));
    if (blob) backing = InodeBacking::Stored{StoredObject::Blob{*blob}};
    co_await sites_.catch_up(held.at.org, held.at.repo);
  }

  const std::uint64_t addr = state_.table.bind_addr(parent, name);
  InodeEntry e = inodes_.new_entry(parent, addr, std::move(name), InodeType::Symlink, kSymlinkPerm, std::move(backing));
  e.size = target.size();
  const bool bare = FileStorage::kind_of(e.backing) == FileStorage::Kind::kBare;
  // An entry already under the number stays, and its attributes are returned.
  auto [pin, inserted] = inodes_.pin_or_insert(std::move(e));
  // The target in memory: what a `Bare` link reads, and a local link's copy.
  if (inserted && (site.ignored || bare)) state_.local_contents.insert(addr, std::move(target));
  VORN_CO_TRY(InodeAttr attr, inodes_.settle_new(parent, addr));
  co_return std::pair<InodeRef, InodeAttr>(std::move(pin), std::move(attr));
}

}  // namespace vorn::core
