// The inode layer's side of the write journal: what the journal asks of the
// layer (`WriteJournal::Layer`), and the take-backs that also change what
// this instance shows.
#include <utility>

#include <fmt/format.h>

#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

namespace asio = boost::asio;

asio::awaitable<Result<VornLL::WriteSite, LlError>> VornLL::write_site(std::uint64_t anchor, std::string org,
                                                                        std::string repo) {
  return begin_write(anchor, std::move(org), std::move(repo));
}

Result<RepoContext, LlError> VornLL::place_of(std::uint64_t addr) { return walk_to_repo_root(addr); }

std::optional<bool> VornLL::detached(std::uint64_t addr) {
  std::optional<InodeEntry> e = table_.entry(addr);
  if (!e) return std::nullopt;
  return e->detached;
}

asio::awaitable<Result<VornLL::PathOids, LlError>> VornLL::read_trees(std::uint64_t parent, const RepoContext& dir,
                                                                     std::optional<std::string> name,
                                                                     sdk::CommitId root_tree) {
  return read_path_oids(parent, dir, std::move(name), root_tree);
}

std::optional<sdk::CommitId> VornLL::set_trees(const PathOids& read) { return set_path_oids(read); }

std::optional<sdk::CommitId> VornLL::shown_blob(std::uint64_t parent, const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::optional<std::uint64_t> child = table_.name_index_.get(NameKey(parent, *name));
  if (!child) return std::nullopt;
  std::optional<InodeEntry> e = table_.entry(*child);
  const auto* stored = e ? e->backing.get_if<InodeBacking::Stored>() : nullptr;
  const auto* blob = stored != nullptr ? stored->object.get_if<StoredObject::Blob>() : nullptr;
  if (blob == nullptr) return std::nullopt;
  return blob->id;
}

void VornLL::show_blob(std::uint64_t parent, const std::string& name, sdk::CommitId blob) {
  // Only a file still bound there and stored.
  std::optional<std::uint64_t> child = table_.name_index_.get(NameKey(parent, name));
  if (!child) return;
  auto slot = table_.entry_slot(*child);
  if (!slot.exists()) return;
  const auto* stored = slot.value().backing.get_if<InodeBacking::Stored>();
  if (stored != nullptr && stored->object.get_if<StoredObject::Blob>() != nullptr)
    slot.value().backing = InodeBacking::Stored{StoredObject::Blob{blob}};
}

std::weak_ptr<WriteJournal> VornLL::journal_handle() {
  std::shared_ptr<VornLL> self = weak_from_this().lock();
  if (!self) return {};
  return std::shared_ptr<WriteJournal>(std::move(self), &journal_);
}

asio::awaitable<Result<std::optional<VornLL::Removed>, LlError>> VornLL::stored_entry(std::uint64_t parent,
                                                                                      std::string name) {
  VORN_CO_TRY(RepoContext dir, walk_to_repo_root(parent));
  RepoContext at{dir.org, dir.repo, child_path(dir, name)};
  VORN_CO_TRY(std::optional<TreeItem> item, co_await tree_item(std::move(dir), parent, std::move(name)));
  if (!item) co_return std::optional<Removed>{};
  co_return std::optional<Removed>(Removed{parent, std::move(at), std::move(*item)});
}

asio::awaitable<Result<VornLL::Copied, LlError>> VornLL::copy_target(std::uint64_t parent, std::string name) {
  VORN_CO_TRY(RepoContext dir, walk_to_repo_root(parent));
  RepoContext at{dir.org, dir.repo, child_path(dir, name)};
  VORN_CO_TRY(std::optional<TreeItem> item, co_await tree_item(std::move(dir), parent, std::move(name)));
  co_return Copied{parent, std::move(at), std::move(item), sdk::CommitId()};
}

asio::awaitable<void> VornLL::set_mode_back(const InodeRef& file, std::uint16_t perm,
                                            std::optional<sdk::CommitId> content) {
  const std::uint64_t ino = file.addr();
  std::optional<InodeEntry> e = table_.entry(ino);
  if (!e || !e->parent) co_return;
  const std::uint64_t parent = *e->parent;
  auto at = walk_to_repo_root(ino);
  if (!at) co_return;
  const bool executable = (perm & 0111) != 0;
  const std::uint32_t git_mode = git_file_mode(executable);
  // Set back only while the path holds the other mode, which the failed
  // step stored, and the content it had before.
  std::vector<Undo> undoings;
  undoings.push_back(journal_.only_own(at->org, at->repo,
                                       {Left{at->path, false, content, git_file_mode(!executable), std::nullopt}},
                                       WriteJournal::take_back_mode(at->path, git_mode)));
  std::vector<std::uint64_t> dirs{parent};
  std::string what = fmt::format("{}/{}/{}", at->org, at->repo, at->path);
  const bool settled = co_await journal_.take_back_stored(parent, at->org, at->repo, std::move(what),
                                                          std::move(undoings), std::move(dirs));
  // Shown as it was, whether the service holds it yet or will: until then
  // the stored tree says otherwise, so the bits are kept here.
  const std::uint16_t shown = executable ? 0755 : 0644;
  std::optional<std::pair<std::string, std::string>> repo(std::in_place, at->org, at->repo);
  {
    auto slot = table_.entry_slot(ino);
    if (slot.exists()) slot.value().perm = shown;
  }
  table_.keep_perm(ino, repo, settled ? std::nullopt : std::optional<std::uint16_t>(shown));
}

}  // namespace vorn::core
