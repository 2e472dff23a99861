// Attributes of one inode, and the attribute records themselves.
#include "vorn_core/vorn_ll/inode_attr.hpp"

#include "vorn_core/vorn_ll/content.hpp"

namespace vorn::core {

InodeAttr InodeAttr::of(const InodeEntry& entry) { return entry; }

void DirEntry::debug_fmt(DebugWriter& w) const {
  w.debug_struct("DirEntry").field("name", name).field("attr", attr).finish();
}

boost::asio::awaitable<Result<InodeAttr, LlError>> Content::getattr(std::uint64_t ino) {
  platform::rt::Begun<Result<InodeAttr, LlError>> begun = getattr_begin(ino);
  co_return co_await platform::rt::finish(std::move(begun));
}

platform::rt::Begun<Result<InodeAttr, LlError>> Content::getattr_begin(std::uint64_t ino) {
  using Attr = Result<InodeAttr, LlError>;
  // Read in place: the entry's name and backing are not copied.
  InodeAttr attr;
  bool live = false;
  std::optional<StoredObject::Conflict> conflict;
  const bool found = state_.table.read_entry(ino, [&](const InodeEntry& e) {
    attr = InodeAttr::of(e);
    // A file a change switch left detached in a multiplayer session may have
    // moved on at the backend.
    live = e.detached && e.multiplayer && e.itype == InodeType::File;
    if (FileStorage::kind_of(e.backing) == FileStorage::Kind::kConflict) conflict = FileStorage::of(e.backing).conflict;
  });
  if (!found) return Attr(Err(missing_entry_fault()));
  if (!live && !conflict) return Attr(attr);
  return [](Content& self, std::uint64_t ino, InodeAttr attr, bool live,
            std::optional<StoredObject::Conflict> conflict) -> boost::asio::awaitable<Attr> {
    // Its live length wins when the backend has one.
    if (live) {
      Result<RepoContext, LlError> ctx = self.places_.walk_to_repo_root(ino);
      if (ctx) {
        Result<RepoState, DataError> state = self.state_.data->repo_state(ctx->org, ctx->repo);
        if (state) {
          auto size = co_await state->backend->file_size(std::move(ctx->path));
          if (size && *size) attr.size = **size;
        }
      }
    }
    // A conflicted file's content is its rendered text: its length is the
    // size, recorded (and announced) the first time it differs.
    if (conflict) {
      std::vector<sdk::CommitId> adds(conflict->adds.begin(), conflict->adds.end());
      std::vector<sdk::CommitId> removes(conflict->removes.begin(), conflict->removes.end());
      VORN_CO_TRY(auto text, co_await self.conflict_content(ino, std::move(adds), std::move(removes)));
      if (text->size() != attr.size) {
        attr.size = text->size();
        {
          auto current = self.state_.table.entry_slot(ino);
          if (current.exists()) current.value().size = attr.size;
        }
        if (self.state_.notifier) self.state_.notifier->invalidate(InvalidationTarget::Inode{ino});
      }
    }
    co_return attr;
  }(*this, ino, attr, live, std::move(conflict));
}

}  // namespace vorn::core
