// The write side of the inode layer: writes into the file's local store
// (write buffer, ephemeral heap, memory), syncs, and the quiescing of a
// repository before its head moves.
#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/debug/display.hpp"
#include "platform/trace/context.hpp"
#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "vorn_core/errors/heap_error.hpp"
#include "vorn_core/errors/io_error.hpp"
#include "vorn_core/vorn_ll/content.hpp"

namespace vorn::core {

namespace asio = boost::asio;
namespace trace = platform::trace;

namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

std::uint32_t capped(std::uint64_t n) { return static_cast<std::uint32_t>(std::min(n, kMaxCount)); }

// The bytes of a `Bare` inode with `bytes` written at `offset`; a system
// fault when they cannot be held in memory.
Result<std::string, LlError> patched(std::optional<std::string> old, std::uint64_t offset,
                                     const std::vector<std::uint8_t>& bytes, std::uint64_t end) {
  std::string content = old ? std::move(*old) : std::string();
  if (end > content.max_size())
    return Err(
        LlError(Fault::system(IoError::custom(IoErrorKind::OutOfMemory, "write exceeds the in-memory content limit"))));
  try {
    if (content.size() < end) content.resize(static_cast<std::size_t>(end), '\0');
  } catch (const std::bad_alloc&) {
    return Err(
        LlError(Fault::system(IoError::custom(IoErrorKind::OutOfMemory, "in-memory content allocation failed"))));
  } catch (const std::length_error&) {
    return Err(
        LlError(Fault::system(IoError::custom(IoErrorKind::OutOfMemory, "write exceeds the in-memory content limit"))));
  }
  std::copy(bytes.begin(), bytes.end(), content.begin() + static_cast<std::ptrdiff_t>(offset));
  return content;
}

}  // namespace

struct Content::Writes {
  // Records a successful write in the entry: a detached entry gives Stale
  // (the bytes stay where they went), otherwise the size and time are set.
  static Result<void, LlError> record_write(Content& self, std::uint64_t ino, SystemTime now, std::uint64_t size,
                                            bool grow_only) {
    {
      auto e = self.state_.table.entry_slot(ino);
      if (!e.exists()) return {};
      InodeEntry& entry = e.value();
      if (entry.detached) return Err(LlError(LlError::Stale{ino}));
      entry.mtime = now;
      entry.size = grow_only ? std::max(entry.size, size) : size;
    }
    self.state_.table.supersede_kept_mtime(ino, now);
    return {};
  }

  // A repository file's write: into its write buffer.
  static asio::awaitable<Result<std::uint32_t, LlError>> write_buffered(std::shared_ptr<Content> self, std::uint64_t a,
                                                                        bool conflicted, std::uint64_t offset,
                                                                        std::vector<std::uint8_t> bytes,
                                                                        SystemTime now) {
    const std::uint64_t end = offset + bytes.size();
    std::shared_ptr<WriteWal> wal = self->state_.wal;
    VORN_CO_TRY_VOID(co_await wal->ensure_buffer(a));
    VORN_CO_TRY(std::uint32_t count, co_await wal->write(a, offset, std::move(bytes)));
    if (const auto& conflicts = self->state_.conflicts) conflicts->remove(a);
    if (conflicted) self->retire_conflict_of(a);
    VORN_CO_TRY_VOID(record_write(*self, a, now, end, /*grow_only=*/true));
    co_return count;
  }

  // An ignored or local file's write: into its node.
  static Result<std::uint32_t, LlError> write_node(Content& self, std::uint64_t a, const EphemeralNodeRef& node,
                                                   std::uint64_t offset, const std::vector<std::uint8_t>& bytes,
                                                   SystemTime now) {
    auto count = self.state_.ephemeral->write(node, offset, bytes);
    if (!count) return Err(LlError::from_heap_error(std::move(count).error()));
    VORN_TRY_VOID(record_write(self, a, now, node->stat().size, /*grow_only=*/false));
    return *count;
  }

  // An ignored repository file written for the first time: into a local copy.
  static asio::awaitable<Result<std::uint32_t, LlError>> write_first_copy(std::shared_ptr<Content> self,
                                                                          std::uint64_t a, sdk::CommitId blob,
                                                                          std::uint64_t offset,
                                                                          std::vector<std::uint8_t> bytes,
                                                                          SystemTime now) {
    VORN_CO_TRY(auto repo, self->places_.inode_repo(a));
    VORN_CO_TRY(Bytes content,
                co_await self->state_.data->read_blob(std::move(repo.first), std::move(repo.second), blob, 0, 0));
    std::optional<InodeEntry> now_entry = self->state_.table.entry(a);
    const std::uint16_t mode = now_entry ? now_entry->perm : std::uint16_t{0644};
    auto made = self->state_.ephemeral->new_file(content, mode);
    if (!made) co_return Err(LlError::from_heap_error(std::move(made).error()));
    EphemeralNodeRef local = std::move(*made);
    auto count = self->state_.ephemeral->write(local, offset, bytes);
    if (!count) co_return Err(LlError::from_heap_error(std::move(count).error()));
    VORN_CO_TRY_VOID(self->keep_local_copy(a, local));
    const std::uint64_t size = local->stat().size;
    InodeBacking replaced = InodeBacking::Bare{};
    {
      auto entry = self->state_.table.entry_slot(a);
      if (entry.exists()) {
        if (entry.value().detached) co_return Err(LlError(LlError::Stale{a}));
        replaced = std::exchange(entry.value().backing, InodeBacking::Ignored{StoredObject::Blob{blob}, local});
        entry.value().size = size;
        entry.value().mtime = now;
      }
    }
    self->state_.table.supersede_kept_mtime(a, now);
    co_return *count;
  }

  // A `Bare` inode's write: into its in-memory content.
  static Result<std::uint32_t, LlError> write_in_memory(Content& self, std::uint64_t a, std::uint64_t offset,
                                                        const std::vector<std::uint8_t>& bytes, SystemTime now) {
    const std::uint64_t n = bytes.size();
    const std::uint64_t end = offset + n;
    std::optional<std::string> old = self.state_.local_contents.get(a);
    const bool had = old.has_value();
    VORN_TRY(std::string content, patched(std::move(old), offset, bytes, end));
    self.state_.local_contents.insert(a, std::move(content));
    trace::event(trace::Level::Debug, kLlTarget, had ? "extended local write buffer" : "created local write buffer",
                 {trace::field("addr", a), trace::field("new_size", end)});
    VORN_TRY_VOID(record_write(self, a, now, end, /*grow_only=*/true));
    return capped(n);
  }

  static asio::awaitable<Result<std::uint32_t, LlError>> write_at(std::shared_ptr<Content> self, std::uint64_t a,
                                                                  std::uint64_t offset,
                                                                  std::vector<std::uint8_t> bytes) {
    using Kind = FileStorage::Kind;
    const SystemTime now = std::chrono::system_clock::now();
    const std::uint64_t n = bytes.size();
    {
      std::optional<InodeEntry> e = self->state_.table.entry(a);
      if (e && e->detached) co_return Err(LlError(LlError::Stale{a}));
    }
    std::optional<InodeEntry> e = self->state_.table.entry(a);
    if (!e) co_return Err(missing_entry_fault());
    const FileStorage storage = FileStorage::of(e->backing);
    e.reset();

    // Refused before any local change: a buffer the service will never take
    // would read as written and stay dirty for good.
    VORN_CO_TRY_VOID(check_content_change(storage, self->state_.data->access_mode() == AccessMode::ReadOnly, "write"));
    if (offset > UINT64_MAX - n) {
      if (storage.kind != Kind::kBare) co_return Err(internal_fault("write offset overflow"));
      trace::event(trace::Level::Error, kLlTarget, "write offset + length overflow",
                   {trace::field("offset", offset), trace::field("data_len", n)});
      co_return Err(LlError(LlError::InvalidArgument{"write offset overflow"}));
    }

    if (storage.kind == Kind::kBlob || storage.kind == Kind::kConflict)
      co_return co_await write_buffered(self, a, storage.kind == Kind::kConflict, offset, std::move(bytes), now);
    if (storage.local_node()) co_return write_node(*self, a, storage.node, offset, bytes, now);
    if (storage.kind == Kind::kIgnoredBlob)
      co_return co_await write_first_copy(self, a, storage.blob, offset, std::move(bytes), now);
    co_return write_in_memory(*self, a, offset, bytes, now);
  }

  // A whole-file write or append of a file that never reaches the service:
  // the bytes go over the old ones first, then the rest is cut, so a failure
  // (no room) leaves the old content as it was.
  static asio::awaitable<Result<void, LlError>> write_whole_locally(std::shared_ptr<Content> self, std::uint64_t a,
                                                                    std::vector<std::uint8_t> bytes, bool append) {
    const std::uint64_t n = bytes.size();
    std::uint64_t offset = 0;
    if (append) {
      VORN_CO_TRY(InodeAttr attr, co_await self->getattr(a));
      offset = attr.size;
    }
    if (n > 0) {
      auto written = co_await write_at(self, a, offset, std::move(bytes));
      if (!written) co_return Err(std::move(written).error());
    }
    if (!append) VORN_CO_TRY_VOID(co_await self->truncate(a, n));
    co_return Result<void, LlError>{};
  }

  static asio::awaitable<Result<void, LlError>> write_whole_at(std::shared_ptr<Content> self, std::uint64_t a,
                                                               std::vector<std::uint8_t> bytes, bool append,
                                                               std::optional<sdk::CommitId> based_on,
                                                               std::optional<std::optional<sdk::CommitId>>* held,
                                                               std::vector<std::uint8_t>* unsent) {
    std::optional<InodeEntry> e = self->state_.table.entry(a);
    if (!e) co_return Err(missing_entry_fault());
    if (e->detached) {
      if (unsent != nullptr) *unsent = std::move(bytes);
      co_return Err(LlError(LlError::Stale{a}));
    }
    const FileStorage::Kind kind = FileStorage::kind_of(e->backing);
    if (kind != FileStorage::Kind::kBlob && kind != FileStorage::Kind::kConflict)
      co_return co_await write_whole_locally(std::move(self), a, std::move(bytes), append);
    const bool conflicted = kind == FileStorage::Kind::kConflict;
    e.reset();
    // Refused before anything is read for it.
    if (self->state_.data->access_mode() == AccessMode::ReadOnly)
      co_return Err(LlError(DataError(DataError::ReadOnly{})));
    std::shared_ptr<WriteWal> wal = self->state_.wal;

    // An upload of the buffer in flight lands before this one, never after.
    (void)co_await wal->await_upload(a);
    {
      // Turned away at once when a write it waited behind left the change
      // unsettled (see `begin_write`, which the upload runs from now on).
      VORN_CO_TRY(RepoContext ctx, self->places_.walk_to_repo_root(a));
      VORN_CO_TRY_VOID(self->sites_.journal().turn_away_queued(ctx.org, ctx.repo, platform::trace::limit_start()));
    }
    std::vector<std::uint8_t> content;
    // What an append's content was read from: it goes on top only of that.
    std::optional<std::optional<sdk::CommitId>> read_from;
    if (based_on) read_from = based_on;
    if (append) {
      Result<std::optional<sdk::CommitId>, LlError> stored = self->stored_oid(a);
      if (stored) read_from = *stored;
      std::optional<std::vector<std::uint8_t>> held = wal->content(a);
      if (!held) {
        VORN_CO_TRY(std::optional<std::vector<std::uint8_t>> old, co_await self->read_full_blob(a));
        held = old ? std::move(*old) : std::vector<std::uint8_t>{};
      }
      content = std::move(*held);
      content.insert(content.end(), bytes.begin(), bytes.end());
    } else {
      content = std::move(bytes);
    }
    const SystemTime now = std::chrono::system_clock::now();
    // The service first: until it has stored the content, this instance
    // reads what it read before.
    auto stored = co_await self->store_content(a, content, read_from, held);
    if (!stored) {
      // Taken away while the write waited for the write slot: nothing sent.
      if (unsent != nullptr && stored.error().holds<LlError::Stale>())
        *unsent = append ? std::move(bytes) : std::move(content);
      co_return Err(std::move(stored).error());
    }
    const sdk::CommitId blob = *stored;
    // Stored: nothing below fails the write. Without room for the bytes here,
    // reads fetch the stored blob. A file a peer took away meanwhile keeps
    // no buffer.
    const std::optional<InodeEntry> after = self->state_.table.entry(a);
    const bool gone = !after || after->detached;
    if (gone || !wal->put_stored(a, content, blob)) wal->remove(a);
    if (const auto& conflicts = self->state_.conflicts) conflicts->remove(a);
    if (conflicted) self->retire_conflict_of(a);
    {
      auto slot = self->state_.table.entry_slot(a);
      if (slot.exists()) {
        slot.value().size = content.size();
        slot.value().mtime = now;
      }
    }
    self->state_.table.supersede_kept_mtime(a, now);
    co_return Result<void, LlError>{};
  }
};

asio::awaitable<Result<void, LlError>> Content::write_whole(const InodeRef& pin, std::vector<std::uint8_t> bytes,
                                                            bool append, std::optional<sdk::CommitId> based_on,
                                                            std::optional<std::optional<sdk::CommitId>>* held,
                                                            std::vector<std::uint8_t>* unsent) {
  // Not a coroutine: the pin is read now.
  return Writes::write_whole_at(state_.life.hold(*this), pin.addr(), std::move(bytes), append, based_on, held,
                                unsent);
}

asio::awaitable<Result<std::uint32_t, LlError>> Content::write(const InodeRef& pin, std::uint64_t offset,
                                                               std::vector<std::uint8_t> bytes) {
  // Not a coroutine: the pin is read now, so the caller's handle need not outlive the call.
  return Writes::write_at(state_.life.hold(*this), pin.addr(), offset, std::move(bytes));
}

asio::awaitable<Result<void, LlError>> Content::fsync(std::uint64_t ino) {
  std::shared_ptr<WriteWal> wal = state_.wal;
  if (std::optional<InodeEntry> e = state_.table.entry(ino); e && e->detached)
    co_return Err(LlError(LlError::Stale{ino}));
  VORN_CO_TRY_VOID(co_await wal->flush(ino, WriteWal::InFlight::kWait));
  // A reset that came meanwhile took the buffer: finding none is no proof
  // that the bytes were stored.
  if (std::optional<InodeEntry> e = state_.table.entry(ino); e && e->detached)
    co_return Err(LlError(LlError::Stale{ino}));
  co_return Result<void, LlError>{};
}

asio::awaitable<RepoGates::RepoSwitch> Content::quiesce_repo(std::string org, std::string repo) {
  std::shared_ptr<RepoGates::RepoGate> gate = state_.gates.write_gate(org, repo);
  platform::rt::AsyncWriteGuard held = co_await gate->lock.write();
  // Buffers still dirty once no write is in flight belong to writes that
  // already rejected (or to direct writers without a sync): each is
  // uploaded once to the change it began in. One that cannot be is
  // dropped now, so that no upload of it can reach the change the head is
  // about to name.
  std::vector<std::uint64_t> leftovers;
  for (std::uint64_t ino : state_.wal->dirty_inodes()) {
    if (state_.table.repo_name_of(ino) == repo && state_.table.org_name_of(ino) == org) leftovers.push_back(ino);
  }
  for (std::uint64_t ino : leftovers) {
    auto flushed = co_await fsync(ino);
    if (flushed) continue;
    trace::event(trace::Level::Warn, kLlTarget, "discarding unflushed write buffer of a reset repo",
                 {trace::field("org", org), trace::field("repo", repo), trace::field("addr", ino),
                  trace::field("error", platform::debug::display_text(flushed.error()))});
    state_.wal->remove(ino);
  }
  // From here until the reset is done, no upload may start in this
  // repository: one would derive its change from a head that is moving.
  co_return RepoGates::RepoSwitch(std::move(gate), std::move(held));
}

Result<void, LlError> Content::keep_local_copy(std::uint64_t ino, EphemeralNodeRef node) {
  std::optional<InodeEntry> e = state_.table.entry(ino);
  if (!e || !e->parent) return Err(missing_entry_fault());
  VORN_TRY(RepoContext dir, places_.walk_to_repo_root(*e->parent));
  VORN_TRY(EphemeralNodeRef parent, places_.ensure_ephemeral_parents(dir.org, dir.repo, dir.path));
  auto inserted = parent->insert_child(std::move(e->name), std::move(node));
  if (!inserted) return Err(LlError::from_heap_error(std::move(inserted).error()));
  return {};
}

void Content::retire_conflict_of(std::uint64_t ino) {
  Result<RepoContext, LlError> at = places_.walk_to_repo_root(ino);
  if (at) state_.data->retire_conflict(at->org, at->repo, at->path);
}

}  // namespace vorn::core
