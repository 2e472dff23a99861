// Attributes of one inode, and the attribute records themselves.
#include "vorn_core/vorn_ll/inode_attr.hpp"

#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

InodeAttr InodeAttr::of(const InodeEntry& entry) { return entry; }

void InodeAttr::debug_fmt(DebugWriter& w) const {
  w.debug_struct("InodeAttr")
      .field("parent", parent)
      .field("addr", addr)
      .field("size", size)
      .field("uid", uid)
      .field("gid", gid)
      .field("perm", perm)
      .field("itype", itype)
      .finish_non_exhaustive();
}

void DirEntry::debug_fmt(DebugWriter& w) const {
  w.debug_struct("DirEntry").field("name", name).field("attr", attr).finish();
}

std::optional<Result<InodeAttr, LlError>> VornLL::getattr_now(std::uint64_t ino) {
  // Read in place: the entry's name and backing are not copied.
  std::optional<std::optional<InodeAttr>> attr = table_.itable_.visit(ino, [](const InodeEntry& e) -> std::optional<InodeAttr> {
    if (e.detached && e.multiplayer && e.itype == InodeType::File) return std::nullopt;
    if (const auto* stored = e.backing.get_if<InodeBacking::Stored>())
      if (stored->object.get_if<StoredObject::Conflict>() != nullptr) return std::nullopt;
    return InodeAttr::of(e);
  });
  if (!attr) return Result<InodeAttr, LlError>(Err(internal_fault("itable lookup failed on active inode")));
  if (!*attr) return std::nullopt;
  return **attr;
}

boost::asio::awaitable<Result<InodeAttr, LlError>> VornLL::getattr(std::uint64_t ino) {
  if (auto now = getattr_now(ino)) co_return std::move(*now);
  std::optional<InodeEntry> e = table_.entry(ino);
  if (!e) co_return Err(internal_fault("itable lookup failed on active inode"));
  InodeAttr attr = InodeAttr::of(*e);
  std::optional<StoredObject::Conflict> conflict;
  if (const auto* stored = e->backing.get_if<InodeBacking::Stored>())
    if (const auto* c = stored->object.get_if<StoredObject::Conflict>()) conflict = *c;

  // A file a change switch left detached in a multiplayer session may have
  // moved on at the backend: its live length wins when the backend has one.
  if (e->detached && e->multiplayer && attr.itype == InodeType::File) {
    Result<RepoContext, LlError> ctx = co_await walk_to_repo_root(ino);
    if (ctx) {
      Result<RepoState, DataError> state = vorn_data_->repo_state(ctx->org, ctx->repo);
      if (state) {
        auto live = co_await state->backend->file_size(std::move(ctx->path));
        if (live && *live) attr.size = **live;
      }
    }
  }

  // A conflicted file's content is its rendered text: its length is the size,
  // recorded (and announced) the first time it differs.
  if (conflict) {
    std::vector<sdk::CommitId> adds(conflict->adds.begin(), conflict->adds.end());
    std::vector<sdk::CommitId> removes(conflict->removes.begin(), conflict->removes.end());
    VORN_CO_TRY(auto text, co_await conflict_content(ino, std::move(adds), std::move(removes)));
    if (text->size() != attr.size) {
      attr.size = text->size();
      {
        auto current = table_.itable_.entry(ino);
        if (current.exists()) current.value().size = attr.size;
      }
      if (notifier_) notifier_->invalidate(InvalidationTarget::Inode{ino});
    }
  }
  co_return attr;
}

}  // namespace vorn::core
