// Attribute change and truncation. Sizes stay local until the file's next
// flush; a mode change of a repository file goes to the service at once (and
// is set back there, `set_mode_back`, when a step that stored it failed);
// times live in the inode table, with a copy kept past eviction.
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "vorn_core/errors/heap_error.hpp"
#include "vorn_core/errors/io_error.hpp"
#include "vorn_core/vorn_ll/content.hpp"

namespace vorn::core {

namespace asio = boost::asio;

namespace {

using KeptRepo = std::optional<std::pair<std::string, std::string>>;

}  // namespace

struct Content::Modes {
  // Sends the new git mode of a repository file and re-points its directories.
  // `had`: the mode the path had as the view showed it once caught up.
  static asio::awaitable<Result<void, LlError>> send_mode(std::shared_ptr<Content> self, std::uint64_t ino,
                                                          std::uint32_t git_mode, std::optional<std::uint32_t>& had) {
    VORN_CO_TRY(RepoContext ctx, self->places_.walk_to_repo_root(ino));
    VORN_CO_TRY(WriteSite site, co_await self->sites_.begin_write(ino, std::move(ctx.org), std::move(ctx.repo)));
    ChangeWrite& write = site.write;
    std::optional<InodeEntry> e = self->state_.table.entry(ino);
    if (!e) co_return Err(missing_entry_fault());
    if (!e->parent) co_return Err(internal_fault("setattr: file has parent=None"));
    // The mode it had, set back when no snapshot can record the new one.
    VORN_CO_TRY(std::optional<TreeItem> before, co_await self->lookups_.tree_item(site.at, *e->parent, e->name));
    if (before) had = before->mode;
    Undo set_back = [path = site.at.path, before](ChangeWrite& w) -> asio::awaitable<Result<void, LlError>> {
      if (!before) co_return Result<void, LlError>{};
      auto back = co_await w.handle.backend()->set_mode(w.change_id, path, before->mode);
      if (!back) co_return Err(LlError(DataError(std::move(back).error())));
      co_return Result<void, LlError>{};
    };
    // Set back only while the path holds this mode and the content it had.
    const std::optional<sdk::CommitId> content = WriteJournal::held_before(before).value_or(std::nullopt);
    site.journal.push_back(self->sites_.journal().only_own(
        site.at.org, site.at.repo, {Left{site.at.path, false, content, git_mode, std::nullopt}}, std::move(set_back)));
    auto set = co_await write.handle.backend()->set_mode(write.change_id, site.at.path, git_mode);
    if (!set) co_return Err(co_await self->sites_.abandon_write(site, LlError(DataError(std::move(set).error()))));
    VORN_CO_TRY(sdk::CommitId stored, co_await self->sites_.journal().commit(site));
    // Re-pointed under the write handle.
    VORN_CO_TRY(std::optional<sdk::CommitId> blob, co_await self->sites_.journal().repoint_stored(
                                                       *e->parent, dir_of(site.at), std::move(e->name), stored));
    if (blob) {
      // Shown whole before the catch-up, which then tells it from another
      // writer's work.
      InodeBacking previous = InodeBacking::Stored{StoredObject::Blob{*blob}};
      auto slot = self->state_.table.entry_slot(ino);
      if (slot.exists()) {
        std::swap(slot.value().backing, previous);
        slot.value().perm = git_mode == git_file_mode(true) ? 0755 : 0644;
      }
    }
    co_await self->sites_.catch_up(site.at.org, site.at.repo);
    co_return Result<void, LlError>{};
  }

  static asio::awaitable<Result<InodeAttr, LlError>> setattr_at(std::shared_ptr<Content> self, std::uint64_t ino,
                                                                std::optional<std::uint64_t> size,
                                                                std::optional<std::uint32_t> mode,
                                                                std::optional<SystemTime> atime,
                                                                std::optional<SystemTime> mtime,
                                                                std::optional<std::uint16_t>* replaced) {
    if (!self->state_.table.is_repo_interior(ino)) co_return Err(LlError(LlError::NotRepoInterior{ino}));
    {
      std::optional<InodeEntry> e = self->state_.table.entry(ino);
      if (e && e->detached) {
        if (!size && !mode && e->multiplayer) co_return co_await self->getattr(ino);
        co_return Err(LlError(LlError::Stale{ino}));
      }
      // Times are the one change here that stays in this instance, so nothing
      // below would refuse them; what is held locally keeps taking them (an
      // entry gone from the table counts as the repository's).
      if ((atime || mtime) && self->state_.data->access_mode() == AccessMode::ReadOnly &&
          (!e || FileStorage::repository_backed(FileStorage::kind_of(e->backing))))
        co_return Err(LlError(DataError(DataError::ReadOnly{})));
    }
    if (size) {
      VORN_CO_TRY_VOID(co_await self->truncate(ino, *size));
    }
    VORN_CO_TRY(InodeAttr attr, co_await self->getattr(ino));
    KeptRepo repo;
    if (mode || mtime) {
      auto found = self->places_.inode_repo(ino);
      if (found) repo = std::move(*found);
    }

    if (mode) {
      std::optional<InodeEntry> e = self->state_.table.entry(ino);
      const FileStorage storage = e ? FileStorage::of(e->backing) : FileStorage{};
      e.reset();
      const bool executable = (*mode & 0111) != 0;
      std::uint16_t perm = attr.perm;
      if (attr.itype == InodeType::Symlink) {
        perm = EphemeralNode::kSymlinkMode;
      } else if (attr.itype == InodeType::File) {
        perm = executable ? 0755 : 0644;
        if (perm == attr.perm && !storage.node && storage.repository_backed()) {
          // Nothing to do as this instance shows it: the service's word
          // first, another writer may have set other bits since.
          co_await self->sites_.ask_service(ino);
          VORN_CO_TRY(attr, co_await self->getattr(ino));
        }
        if (perm != attr.perm) {
          const EphemeralNodeRef& local = storage.node;
          // An ignored file's local node is not in the heap's tree, so a
          // rebuilt entry would take the tree's mode: the bits are kept here.
          const bool ignored_local = storage.kind == FileStorage::Kind::kIgnoredCopy;
          if (local) {
            local->set_mode(perm);
          } else {
            std::optional<std::uint32_t> had;
            VORN_CO_TRY_VOID(co_await send_mode(self, ino, git_file_mode(executable), had));
            if (replaced != nullptr && had) *replaced = (*had & 0111) != 0 ? 0755 : 0644;
          }
          self->state_.table.keep_perm(ino, repo, ignored_local ? std::optional<std::uint16_t>(perm) : std::nullopt);
        }
      }
      {
        auto slot = self->state_.table.entry_slot(ino);
        if (slot.exists()) slot.value().perm = perm;
      }
      attr.perm = perm;
    }

    if (atime || mtime) {
      const SystemTime when = mtime ? *mtime : attr.mtime;
      if (mtime) self->state_.table.keep_mtime(ino, repo, when);
      {
        auto slot = self->state_.table.entry_slot(ino);
        if (slot.exists()) slot.value().mtime = when;
      }
      attr.mtime = when;
    }
    co_return attr;
  }
};

asio::awaitable<Result<InodeAttr, LlError>> Content::setattr(const InodeRef& ino, std::optional<std::uint64_t> size,
                                                             std::optional<std::uint32_t> mode,
                                                             std::optional<SystemTime> atime,
                                                             std::optional<SystemTime> mtime,
                                                             std::optional<std::uint16_t>* replaced) {
  // Not a coroutine: the pin is read now.
  return Modes::setattr_at(state_.life.hold(*this), ino.addr(), size, mode, atime, mtime, replaced);
}

asio::awaitable<Result<void, LlError>> Content::truncate(std::uint64_t ino, std::uint64_t size) {
  using Kind = FileStorage::Kind;
  const SystemTime now = std::chrono::system_clock::now();
  std::optional<InodeEntry> e = state_.table.entry(ino);
  if (!e) co_return Err(missing_entry_fault());
  const FileStorage storage = FileStorage::of(e->backing);
  e.reset();
  VORN_CO_TRY_VOID(check_content_change(storage, state_.data->access_mode() == AccessMode::ReadOnly, "truncate"));

  switch (storage.kind) {
    case Kind::kRepoTree:
    case Kind::kIgnoredTree:
    case Kind::kIgnoredConflict:
      break;  // refused by `check_content_change`
    case Kind::kBlob:
    case Kind::kConflict: {
      std::shared_ptr<WriteWal> wal = state_.wal;
      // Emptying a file needs none of its old bytes.
      const WriteWal::Seed seed = size == 0 ? WriteWal::Seed::kEmpty : WriteWal::Seed::kStored;
      VORN_CO_TRY_VOID(co_await wal->ensure_buffer(ino, seed));
      VORN_CO_TRY_VOID(co_await wal->truncate(ino, size));
      if (state_.conflicts) state_.conflicts->remove(ino);
      if (storage.kind == Kind::kConflict) retire_conflict_of(ino);
      break;
    }
    case Kind::kBare: {
      VORN_CO_TRY(std::optional<std::vector<std::uint8_t>> content, co_await read_full_blob(ino));
      std::string text = content ? std::string(content->begin(), content->end()) : std::string();
      if (size > text.max_size())
        co_return Err(LlError(
            Fault::system(IoError::custom(IoErrorKind::OutOfMemory, "truncate exceeds the in-memory content limit"))));
      try {
        text.resize(static_cast<std::size_t>(size), '\0');
      } catch (const std::exception&) {
        co_return Err(
            LlError(Fault::system(IoError::custom(IoErrorKind::OutOfMemory, "in-memory content allocation failed"))));
      }
      state_.local_contents.insert(ino, std::move(text));
      break;
    }
    case Kind::kIgnoredCopy:
    case Kind::kLocal: {
      auto done = state_.ephemeral->truncate(storage.node, size);
      if (!done) co_return Err(LlError::from_heap_error(std::move(done).error()));
      break;
    }
    case Kind::kIgnoredBlob: {
      VORN_CO_TRY(auto repo, places_.inode_repo(ino));
      VORN_CO_TRY(Bytes bytes,
                  co_await state_.data->read_blob(std::move(repo.first), std::move(repo.second), storage.blob, 0, 0));
      std::optional<InodeEntry> again = state_.table.entry(ino);
      const std::uint16_t perm = again ? again->perm : std::uint16_t{0644};
      auto made = state_.ephemeral->new_file(bytes, perm);
      if (!made) co_return Err(LlError::from_heap_error(std::move(made).error()));
      auto done = state_.ephemeral->truncate(*made, size);
      if (!done) co_return Err(LlError::from_heap_error(std::move(done).error()));
      VORN_CO_TRY_VOID(keep_local_copy(ino, *made));
      InodeBacking previous = InodeBacking::Ignored{StoredObject::Blob{storage.blob}, std::move(*made)};
      {
        auto slot = state_.table.entry_slot(ino);
        if (slot.exists()) std::swap(slot.value().backing, previous);
      }
      break;
    }
  }

  {
    auto slot = state_.table.entry_slot(ino);
    if (slot.exists()) {
      slot.value().size = size;
      slot.value().mtime = now;
    }
  }
  state_.table.supersede_kept_mtime(ino, now);
  co_return Result<void, LlError>{};
}

asio::awaitable<void> Content::set_mode_back(const InodeRef& file, std::uint16_t perm) {
  const std::uint64_t ino = file.addr();
  std::optional<InodeEntry> e = state_.table.entry(ino);
  if (!e || !e->parent) co_return;
  const std::uint64_t parent = *e->parent;
  auto at = places_.walk_to_repo_root(ino);
  if (!at) co_return;
  const bool executable = (perm & 0111) != 0;
  const std::uint32_t git_mode = git_file_mode(executable);
  // Set back only while the path holds the other mode, which the failed
  // step stored: a rewrite made since keeps its content, not those bits.
  std::vector<Undo> undoings;
  undoings.push_back(sites_.journal().only_own(
      at->org, at->repo, {Left{at->path, false, std::nullopt, git_file_mode(!executable), std::nullopt}},
      WriteJournal::take_back_mode(at->path, git_mode)));
  std::vector<std::uint64_t> dirs{parent};
  std::string what = fmt::format("{}/{}/{}", at->org, at->repo, at->path);
  const bool settled = co_await sites_.journal().take_back_stored(parent, at->org, at->repo, std::move(what),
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
