// The inode layer's side of the write journal: what the journal asks of the
// layer (`WriteJournal::Layer`).
#include <utility>

#include "vorn_core/vorn_ll/write_sites.hpp"

namespace vorn::core {

Result<RepoContext, LlError> WriteSites::walk_to_repo_root(std::uint64_t addr) {
  return places_.walk_to_repo_root(addr);
}

// Empty when the number has no entry, so each caller picks its own default for that case.
std::optional<bool> WriteSites::detached(std::uint64_t addr) {
  std::optional<InodeEntry> e = state_.table.entry(addr);
  if (!e) return std::nullopt;
  return e->detached;
}

// The blob a bound child is stored as; empty when there is no name, the name is unbound, the entry
// is gone, or the storage is not a blob.
std::optional<sdk::CommitId> WriteSites::shown_blob(std::uint64_t parent, const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::optional<std::uint64_t> child = state_.table.bound_addr(parent, *name);
  if (!child) return std::nullopt;
  std::optional<InodeEntry> e = state_.table.entry(*child);
  if (!e) return std::nullopt;
  const FileStorage storage = FileStorage::of(e->backing);
  if (storage.kind != FileStorage::Kind::kBlob) return std::nullopt;
  return storage.blob;
}

void WriteSites::show_blob(std::uint64_t parent, const std::string& name, sdk::CommitId blob) {
  // Only a file still bound there and stored.
  std::optional<std::uint64_t> child = state_.table.bound_addr(parent, name);
  if (!child) return;
  // The entry's bucket stays held from the kind check through the reassignment.
  auto slot = state_.table.entry_slot(*child);
  if (!slot.exists()) return;
  if (FileStorage::kind_of(slot.value().backing) == FileStorage::Kind::kBlob)
    slot.value().backing = InodeBacking::Stored{StoredObject::Blob{blob}};
}

std::weak_ptr<WriteJournal> WriteSites::journal_handle() {
  std::shared_ptr<WriteSites> self = state_.life.hold(*this);
  if (!self) return {};
  // Aliasing pointer: it shares the count of this part's holder but points at its journal, so the
  // journal lives exactly as long as this part does.
  return std::shared_ptr<WriteJournal>(std::move(self), &journal_);
}

}  // namespace vorn::core
