// Attributes of one inode, and the attribute records themselves.
#include "vorn_core/vorn_ll/inode_attr.hpp"

#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

InodeAttr InodeAttr::of(const InodeEntry& entry) {
  return InodeAttr{entry.parent, entry.crtime, entry.mtime, entry.addr, entry.size,
                   entry.uid,    entry.gid,    entry.perm,  entry.itype};
}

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

boost::asio::awaitable<Result<InodeAttr, LlError>> VornLL::getattr(std::uint64_t ino) {
  std::optional<InodeEntry> e = entry(ino);
  if (!e) co_return Err(internal_fault("itable lookup failed on active inode"));
  InodeAttr attr = InodeAttr::of(*e);
  bool conflicted = false;
  if (const auto* stored = e->backing.get_if<InodeBacking::Stored>())
    conflicted = stored->object.get_if<StoredObject::Conflict>() != nullptr;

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

  // Rendering a conflict (and correcting the recorded size to its length)
  // belongs to conflict rendering, which is not part of this layer yet.
  if (conflicted) co_return Err(internal_fault("getattr: conflict rendering is not built yet"));
  co_return attr;
}

}  // namespace vorn::core
