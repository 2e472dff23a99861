// The inode layer's side of the write journal: what the journal asks of the
// layer (`WriteJournal::Layer`), and the take-backs that also change what
// this instance shows.
#include <utility>

#include <fmt/format.h>

#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

namespace asio = boost::asio;

std::optional<bool> VornLL::detached(std::uint64_t addr) {
  std::optional<InodeEntry> e = state_.table.entry(addr);
  if (!e) return std::nullopt;
  return e->detached;
}

std::optional<sdk::CommitId> VornLL::shown_blob(std::uint64_t parent, const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::optional<std::uint64_t> child = state_.table.bound_addr(parent, *name);
  if (!child) return std::nullopt;
  std::optional<InodeEntry> e = state_.table.entry(*child);
  if (!e) return std::nullopt;
  const FileStorage storage = FileStorage::of(e->backing);
  if (storage.kind != FileStorage::Kind::kBlob) return std::nullopt;
  return storage.blob;
}

void VornLL::show_blob(std::uint64_t parent, const std::string& name, sdk::CommitId blob) {
  // Only a file still bound there and stored.
  std::optional<std::uint64_t> child = state_.table.bound_addr(parent, name);
  if (!child) return;
  auto slot = state_.table.entry_slot(*child);
  if (!slot.exists()) return;
  if (FileStorage::kind_of(slot.value().backing) == FileStorage::Kind::kBlob)
    slot.value().backing = InodeBacking::Stored{StoredObject::Blob{blob}};
}

std::weak_ptr<WriteJournal> VornLL::journal_handle() {
  std::shared_ptr<VornLL> self = weak_from_this().lock();
  if (!self) return {};
  return std::shared_ptr<WriteJournal>(std::move(self), &journal_);
}

asio::awaitable<void> VornLL::set_mode_back(const InodeRef& file, std::uint16_t perm,
                                            std::optional<sdk::CommitId> content) {
  const std::uint64_t ino = file.addr();
  std::optional<InodeEntry> e = state_.table.entry(ino);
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
    auto slot = state_.table.entry_slot(ino);
    if (slot.exists()) slot.value().perm = shown;
  }
  state_.table.keep_perm(ino, repo, settled ? std::nullopt : std::optional<std::uint16_t>(shown));
}

}  // namespace vorn::core
