// Symlink targets: a local link's target, or the stored content of a
// repository link.
#include "vorn_core/vorn_ll/content.hpp"

namespace vorn::core {

boost::asio::awaitable<Result<Bytes, LlError>> Content::readlink(std::uint64_t ino) {
  std::optional<InodeEntry> e = state_.table.entry(ino);
  if (!e) co_return Err(missing_entry_fault());
  if (e->itype != InodeType::Symlink) co_return Err(LlError(LlError::InvalidArgument{"inode is not a symlink"}));
  if (const FileStorage storage = FileStorage::of(e->backing); storage.kind == FileStorage::Kind::kLocal) {
    std::optional<Bytes> target = storage.node ? storage.node->read_link() : std::nullopt;
    if (!target) co_return Err(missing_entry_fault());
    co_return std::move(*target);
  }
  VORN_CO_TRY(std::optional<Bytes> stored, co_await read_full_blob(ino));
  co_return stored ? std::move(*stored) : Bytes{};
}

}  // namespace vorn::core
