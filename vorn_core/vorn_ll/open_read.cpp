// Opening files and reading byte ranges from the one source that holds an
// inode's content: its local node, its write buffer, the multiplayer
// backend's live content, its blob, or its in-memory content.
#include <algorithm>

#include "vorn_core/vorn_ll/content.hpp"

namespace vorn::core {

namespace {

// Bytes [min(offset, len), min(offset + size, len)) of `all`.
template <class Range>
Bytes clamp_range(const Range& all, std::uint64_t offset, std::uint32_t size) {
  // The end is computed from len - start so that offset + size cannot overflow. With len 10,
  // offset 8 and size 5 the range is [8, 10), two bytes; an offset of 12 gives [10, 10), nothing.
  const std::uint64_t len = all.size();
  const std::uint64_t start = std::min(offset, len);
  const std::uint64_t end = start + std::min<std::uint64_t>(size, len - start);
  return Bytes(all.begin() + static_cast<std::ptrdiff_t>(start), all.begin() + static_cast<std::ptrdiff_t>(end));
}

// Copies a conflict's term ids into a plain vector for conflict_content.
template <class Ids>
std::vector<sdk::CommitId> terms(const Ids& ids) {
  return std::vector<sdk::CommitId>(ids.begin(), ids.end());
}

Bytes node_range(const EphemeralNodeRef& node, std::uint64_t offset, std::uint32_t size) {
  // A null node or a failed read gives empty bytes rather than an error.
  std::optional<Bytes> bytes = node ? node->read(offset, size) : std::nullopt;
  return bytes ? std::move(*bytes) : Bytes{};
}

boost::asio::awaitable<Result<SharedBytes, LlError>> blob_range(VornData& data,
                                                                std::pair<std::string, std::string> repo,
                                                                sdk::CommitId blob, std::uint64_t offset,
                                                                std::uint32_t size) {
  auto bytes = co_await data.read_blob_shared(std::move(repo.first), std::move(repo.second), blob, offset, size);
  if (!bytes) co_return Err(LlError(std::move(bytes).error()));
  co_return std::move(*bytes);
}

}  // namespace

// For a conflicted file, the entry's size becomes the length of the rendered text and the inode is
// invalidated. The truncate flag then empties the file before a handle number is drawn, so a
// failed truncation hands out no handle.
boost::asio::awaitable<Result<std::pair<InodeRef, std::uint64_t>, LlError>> Content::open(std::uint64_t ino,
                                                                                          std::int32_t flags) {
  std::optional<InodeEntry> e = state_.table.entry(ino);
  if (!e) co_return Err(internal_fault("itable lookup failed"));
  if (const FileStorage storage = FileStorage::of(e->backing); storage.kind == FileStorage::Kind::kConflict) {
    // The size a reader will see is the rendered text's length.
    std::vector<sdk::CommitId> adds = terms(storage.conflict.adds);
    std::vector<sdk::CommitId> removes = terms(storage.conflict.removes);
    VORN_CO_TRY(auto text, co_await conflict_content(ino, std::move(adds), std::move(removes)));
    {
      // Looked up again after the render, since the entry may have gone while it was awaited; a
      // gone entry is not updated.
      auto current = state_.table.entry_slot(ino);
      if (current.exists()) current.value().size = text->size();
    }
    // The notifier is optional; without one, no invalidation is sent.
    if (state_.notifier) state_.notifier->invalidate(InvalidationTarget::Inode{ino});
  }
  if ((flags & kOpenTruncate) != 0) VORN_CO_TRY_VOID(co_await truncate(ino, 0));
  const std::uint64_t fh = state_.table.draw_fh();
  co_return std::pair<InodeRef, std::uint64_t>(inodes_.acquire_inode(ino), fh);
}

boost::asio::awaitable<Result<Bytes, LlError>> Content::read(std::uint64_t ino, std::uint64_t offset,
                                                             std::uint32_t size) {
  // Copies the shared bytes into an owned vector; read_shared does the work.
  VORN_CO_TRY(SharedBytes bytes, co_await read_shared(ino, offset, size));
  co_return std::move(bytes).into_vector();
}

boost::asio::awaitable<Result<SharedBytes, LlError>> Content::read_shared(std::uint64_t ino, std::uint64_t offset,
                                                                          std::uint32_t size) {
  using Kind = FileStorage::Kind;
  std::optional<InodeEntry> e = state_.table.entry(ino);
  if (!e) co_return Err(missing_entry_fault());
  // Taken before the copy is dropped. Only a detached entry of a multiplayer repository may read
  // the backend's live content below.
  const bool live = e->detached && e->multiplayer;
  const FileStorage storage = FileStorage::of(e->backing);
  e.reset();

  // Local, bare and ignored kinds are answered here; only blob and conflict files go on to the
  // write buffer.
  switch (storage.kind) {
    case Kind::kIgnoredCopy:
    case Kind::kLocal:
      co_return SharedBytes::of(node_range(storage.node, offset, size));
    case Kind::kRepoTree:
    case Kind::kIgnoredTree:
      co_return Err(internal_fault("read called on a directory inode"));
    case Kind::kIgnoredConflict:
      co_return Err(internal_fault("conflicted file cannot be gitignored"));
    case Kind::kIgnoredBlob: {
      // An ignored file never written locally: its repository blob only.
      if (size == 0) co_return SharedBytes();
      VORN_CO_TRY(auto repo, places_.inode_repo(ino));
      co_return co_await blob_range(*state_.data, std::move(repo), storage.blob, offset, size);
    }
    case Kind::kBare: {
      // The in-memory content; the root and organisations read as empty.
      std::optional<std::string> text = state_.local_contents.get(ino);
      if (!text) co_return SharedBytes();
      co_return SharedBytes::of(clamp_range(*text, offset, size));
    }
    case Kind::kBlob:
    case Kind::kConflict:
      break;
  }

  std::shared_ptr<WriteWal> wal = state_.wal;
  // A buffer, even an empty one, is the file's content.
  std::optional<Bytes> buffered = co_await wal->read(ino, offset, size);
  if (buffered) co_return SharedBytes::of(std::move(*buffered));

  // The conflict text comes from conflict_content on each read and is clamped like any other
  // range.
  if (storage.kind == Kind::kConflict) {
    std::vector<sdk::CommitId> adds = terms(storage.conflict.adds);
    std::vector<sdk::CommitId> removes = terms(storage.conflict.removes);
    VORN_CO_TRY(auto text, co_await conflict_content(ino, std::move(adds), std::move(removes)));
    co_return SharedBytes::of(clamp_range(*text, offset, size));
  }
  // Checked only after the buffer and conflict cases, so an empty read of those still goes through
  // them.
  if (size == 0) co_return SharedBytes();

  if (live) {
    // Detached in a multiplayer session: the blob ID may be out of date.
    VORN_CO_TRY(RepoContext ctx, places_.walk_to_repo_root(ino));
    VORN_CO_TRY(RepoState state, state_.data->repo_state(ctx.org, ctx.repo));
    auto current = co_await state.backend->read_range(ctx.path, offset, size);
    if (!current) co_return Err(LlError(DataError(std::move(current).error())));
    // An empty answer from the backend falls through to the blob read below, as does every entry
    // that is not live.
    if (*current) co_return SharedBytes::of(std::move(**current));
  }
  VORN_CO_TRY(auto repo, places_.inode_repo(ino));
  co_return co_await blob_range(*state_.data, std::move(repo), storage.blob, offset, size);
}

}  // namespace vorn::core
