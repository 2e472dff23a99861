// What the write-buffer store asks of the inode layer (`WalBackend`): the
// stored blob of a file, its stored content, the upload of a buffer, pins.
#include "platform/base/overload.hpp"
#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

namespace {
using Content = std::optional<std::vector<std::uint8_t>>;
}  // namespace

Result<std::optional<sdk::CommitId>, LlError> VornLL::stored_oid(std::uint64_t ino) {
  std::optional<InodeEntry> e = entry(ino);
  if (e) {
    if (const auto* stored = e->backing.get_if<InodeBacking::Stored>()) {
      if (const auto* blob = stored->object.get_if<StoredObject::Blob>()) return std::optional<sdk::CommitId>(blob->id);
      if (stored->object.get_if<StoredObject::Conflict>() != nullptr) return std::optional<sdk::CommitId>{};
    }
  }
  return Err(internal_fault("stored_oid called on non-blob inode"));
}

namespace {
Content node_content(const EphemeralNodeRef& node) { return node ? node->read_all() : std::nullopt; }
}  // namespace

boost::asio::awaitable<Result<Content, LlError>> VornLL::read_full_blob(std::uint64_t ino) {
  std::optional<InodeEntry> e = entry(ino);
  if (!e) co_return Err(internal_fault("itable lookup failed on active inode"));

  const StoredObject* object = nullptr;
  bool ignored = false;
  if (const auto* eph = e->backing.get_if<InodeBacking::Ephemeral>()) co_return node_content(eph->node);
  if (const auto* ign = e->backing.get_if<InodeBacking::Ignored>()) {
    if (ign->local) co_return node_content(ign->local);
    object = &ign->object;
    ignored = true;
  } else if (const auto* stored = e->backing.get_if<InodeBacking::Stored>()) {
    object = &stored->object;
  } else {
    // Bare: the in-memory content, if any.
    std::optional<std::string> text = symlink_targets_.get(ino);
    if (!text) co_return Content{};
    co_return Content(std::in_place, text->begin(), text->end());
  }

  if (object->get_if<StoredObject::Tree>() != nullptr)
    co_return Err(internal_fault("read_full_blob called on a directory inode"));
  if (object->get_if<StoredObject::Conflict>() != nullptr) {
    if (ignored) co_return Err(internal_fault("conflicted file cannot be gitignored"));
    co_return Err(internal_fault("read_full_blob: conflict rendering is not built yet"));
  }
  const sdk::CommitId blob = object->get_if<StoredObject::Blob>()->id;
  VORN_CO_TRY(auto repo, co_await inode_repo(ino));
  VORN_CO_TRY(Bytes bytes, co_await vorn_data_->read_blob(std::move(repo.first), std::move(repo.second), blob, 0, 0));
  co_return Content(std::move(bytes));
}

boost::asio::awaitable<Result<sdk::CommitId, LlError>> VornLL::flush_stored_content(std::uint64_t /*ino*/,
                                                                                    std::vector<std::uint8_t> /*bytes*/) {
  co_return Err(internal_fault("flush_stored_content: the flush to the repository's change is not built yet"));
}

}  // namespace vorn::core
