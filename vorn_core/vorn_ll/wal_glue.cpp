// What the write-buffer store asks of the inode layer (`WalBackend`): the
// stored blob of a file, its stored content, the upload of a buffer to the
// repository's current change, pins.
#include <fmt/format.h>

#include "platform/base/overload.hpp"
#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "sdk/client/vcs_write_types.hpp"
#include "vorn_core/vorn_ll/content.hpp"

namespace vorn::core {

namespace {
using FileBytes = std::optional<std::vector<std::uint8_t>>;
}  // namespace

Result<std::optional<sdk::CommitId>, LlError> Content::stored_oid(std::uint64_t ino) {
  std::optional<InodeEntry> e = state_.table.entry(ino);
  if (e) {
    const FileStorage storage = FileStorage::of(e->backing);
    if (storage.kind == FileStorage::Kind::kBlob) return std::optional<sdk::CommitId>(storage.blob);
    if (storage.kind == FileStorage::Kind::kConflict) return std::optional<sdk::CommitId>{};
  }
  return Err(internal_fault("stored_oid called on non-blob inode"));
}

namespace {
FileBytes node_content(const EphemeralNodeRef& node) { return node ? node->read_all() : std::nullopt; }

// A file missing from the tree its own upload made was removed or renamed
// by another writer (a peer in a session) meanwhile: it goes here too, as
// that change's remote update would take it, with its buffer, so that
// nothing of the write is sent again or read here under the old name.
void drop_removed_file(LayerState& state, Inodes& inodes, const RepoContext& at, std::uint64_t parent, std::string name,
                       std::uint64_t ino, bool in_session) {
  state.wal->remove(ino);
  state.table.forget_kept_attrs(ino);
  const std::vector<Descendant> gone{Descendant{std::move(name), ino, parent}};
  inodes.drop_inodes(at.org, at.repo, gone, in_session);
  inodes.notify_dropped(gone);
}
}  // namespace

boost::asio::awaitable<Result<FileBytes, LlError>> Content::read_full_blob(std::uint64_t ino) {
  using Kind = FileStorage::Kind;
  std::optional<InodeEntry> e = state_.table.entry(ino);
  if (!e) co_return Err(missing_entry_fault());
  const FileStorage storage = FileStorage::of(e->backing);
  e.reset();

  switch (storage.kind) {
    case Kind::kIgnoredCopy:
    case Kind::kLocal:
      co_return node_content(storage.node);
    case Kind::kBare: {
      // The in-memory content, if any.
      std::optional<std::string> text = state_.local_contents.get(ino);
      if (!text) co_return FileBytes{};
      co_return FileBytes(std::in_place, text->begin(), text->end());
    }
    case Kind::kRepoTree:
    case Kind::kIgnoredTree:
      co_return Err(internal_fault("read_full_blob called on a directory inode"));
    case Kind::kIgnoredConflict:
      co_return Err(internal_fault("conflicted file cannot be gitignored"));
    case Kind::kConflict: {
      const StoredObject::Conflict& conflict = storage.conflict;
      VORN_CO_TRY(
          std::shared_ptr<const Bytes> text,
          co_await conflict_content(ino, std::vector<sdk::CommitId>(conflict.adds.begin(), conflict.adds.end()),
                                    std::vector<sdk::CommitId>(conflict.removes.begin(), conflict.removes.end())));
      co_return FileBytes(*text);
    }
    case Kind::kBlob:
    case Kind::kIgnoredBlob:
      break;
  }
  VORN_CO_TRY(auto repo, places_.inode_repo(ino));
  VORN_CO_TRY(Bytes bytes,
              co_await state_.data->read_blob(std::move(repo.first), std::move(repo.second), storage.blob, 0, 0));
  co_return FileBytes(std::move(bytes));
}

Result<Undo, LlError> Content::restore_stored(std::uint64_t ino, RepoContext at) {
  VORN_TRY(std::optional<sdk::CommitId> blob, stored_oid(ino));
  if (!blob) return Err(internal_fault("a conflicted file's terms cannot be put back"));
  // The blob is taken now: the undoing may run later, once the inode has
  // moved on.
  return Undo([data = state_.data, at = std::move(at), blob = *blob](ChangeWrite& w)
                  -> boost::asio::awaitable<Result<void, LlError>> {
    VORN_CO_TRY(Bytes bytes, co_await data->read_blob(at.org, at.repo, blob, 0, 0));
    auto modified = co_await w.handle.backend()->modify_file(w.change_id, at.path, std::move(bytes));
    if (!modified) co_return Err(LlError(DataError(std::move(modified).error())));
    co_return Result<void, LlError>{};
  });
}

boost::asio::awaitable<Result<sdk::CommitId, LlError>> Content::flush_stored_content(std::uint64_t ino,
                                                                                     std::vector<std::uint8_t> bytes) {
  return store_content(ino, std::move(bytes), std::nullopt, nullptr);
}

LlError changed_since_read(std::string_view op, const RepoContext& at) {
  sdk::Status refusal(sdk::Status::Code::Aborted,
                      fmt::format("{} (/{}/{}/{} changed since this instance read it; the write was not applied)",
                                  sdk::kModifiedElsewhere, at.org, at.repo, at.path));
  return LlError(DataError(DataError::Sdk{SdkContext{op, at.path}, sdk::SdkError(sdk::VcsError(std::move(refusal)))}));
}

bool refused_as_elsewhere(const LlError& e) {
  const auto* data = e.get_if<DataError>();
  const auto* failure = data != nullptr ? data->get_if<DataError::Sdk>() : nullptr;
  const auto* vcs = failure != nullptr ? failure->source.vcs() : nullptr;
  return vcs != nullptr && sdk::is_modified_elsewhere(vcs->status());
}

boost::asio::awaitable<Result<sdk::CommitId, LlError>> Content::store_content(
    std::uint64_t ino, std::vector<std::uint8_t> bytes, std::optional<std::optional<sdk::CommitId>> read_from,
    std::optional<std::optional<sdk::CommitId>>* held) {
  {
    std::optional<InodeEntry> e = state_.table.entry(ino);
    if (e && e->detached) co_return Err(LlError(LlError::Stale{ino}));
  }
  VORN_CO_TRY(RepoContext ctx, places_.walk_to_repo_root(ino));
  // The change and the path are those in force once the write slot is held.
  VORN_CO_TRY(WriteSite site, co_await sites_.begin_write(ino, std::move(ctx.org), std::move(ctx.repo)));
  ChangeWrite& write = site.write;
  // Based on content another writer replaced meanwhile (shown since, with
  // the write slot held): nothing is sent, and a retry reads the new one.
  if (read_from) {
    Result<std::optional<sdk::CommitId>, LlError> now = stored_oid(ino);
    if (!now || *now != *read_from) co_return Err(changed_since_read("modify_file", site.at));
  }
  // Still the stored content's blob: the backing changes only below. A
  // file without one (a conflict's terms) cannot be put back: its undoing
  // fails, and the write stays unsettled if it has to run.
  Result<Undo, LlError> put_back = restore_stored(ino, site.at);
  if (!put_back) {
    put_back = Undo([e = put_back.error()](ChangeWrite&) -> boost::asio::awaitable<Result<void, LlError>> {
      co_return Err(e);
    });
  }
  const sdk::CommitId written = git_blob_id(bytes);
  const std::uint64_t size = bytes.size();
  std::optional<std::optional<sdk::CommitId>> before;
  if (auto old = stored_oid(ino); old && *old) before = std::optional<sdk::CommitId>(**old);
  if (held != nullptr) *held = before;
  site.journal.push_back(sites_.journal().only_own(
      site.at.org, site.at.repo, {Left{site.at.path, false, written, std::nullopt, before}}, std::move(*put_back)));
  auto modified = co_await write.handle.backend()->modify_file(write.change_id, site.at.path, std::move(bytes));
  if (!modified) co_return Err(co_await sites_.abandon_write(site, LlError(DataError(std::move(modified).error()))));
  VORN_CO_TRY(sdk::CommitId stored, co_await sites_.journal().commit(site));
  sites_.foresee_trees(site.at, TreeItemTarget::Blob{written}, size);

  std::optional<InodeEntry> e = state_.table.entry(ino);
  if (!e) co_return Err(missing_entry_fault());
  if (!e->parent) co_return Err(internal_fault("flush: repo-interior file has parent=None"));
  // Still under the write handle: a later flush of this repository cannot
  // re-point these directories before this one has.
  VORN_CO_TRY(std::optional<sdk::CommitId> blob,
              co_await sites_.journal().repoint_stored(*e->parent, dir_of(site.at), e->name, stored, written));
  if (!blob) {
    // The write resolved: the service (in a session, the server) holds it,
    // whatever another writer did with the path before the snapshot (its
    // bytes went with a rename, or a removal came after them).
    const bool in_session = state_.mp_repos.contains(RepoKey(site.at.org, site.at.repo));
    drop_removed_file(state_, inodes_, site.at, *e->parent, std::move(e->name), ino, in_session);
    if (!in_session) co_await sites_.catch_up(site.at.org, site.at.repo);
    co_return written;
  }
  InodeBacking previous = InodeBacking::Stored{StoredObject::Blob{*blob}};
  {
    // Shown whole before the catch-up, which then tells it from another
    // writer's work.
    auto slot = state_.table.entry_slot(ino);
    if (slot.exists()) {
      std::swap(slot.value().backing, previous);
      slot.value().size = size;
    }
  }
  co_await sites_.catch_up(site.at.org, site.at.repo);
  platform::trace::event(platform::trace::Level::Debug, kLlTarget, "updated inode backing after flush_stored_content",
                         {platform::trace::field("addr", ino)});
  co_return *blob;
}

namespace {

// A pin handed to the write-buffer store.
class InodeWalPin final : public WalPin {
 public:
  explicit InodeWalPin(InodeRef pin) : pin_(std::move(pin)) {}

 private:
  InodeRef pin_;
};

}  // namespace

std::unique_ptr<WalPin> Content::pin(std::uint64_t ino) {
  InodeRef ref = inodes_.acquire_inode(ino);
  if (!ref.counted()) return nullptr;
  return std::make_unique<InodeWalPin>(std::move(ref));
}

}  // namespace vorn::core
