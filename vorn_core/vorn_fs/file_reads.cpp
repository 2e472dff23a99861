// Whole-file reads, and the multiplayer event door of a repository.
#include <optional>
#include <utility>

#include "vorn_core/vorn_fs/read_pieces.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {

// ------------------------------------------------------------------ reads

boost::asio::awaitable<Result<std::vector<std::uint8_t>, FsError>> VornFs::read_file(std::string path) {
  VORN_CO_TRY(Resolved file, co_await resolve(path));
  if (file.attr.itype == InodeType::Directory) co_return Err(FsError(FsError::IsDirectory{std::move(path)}));
  auto opened = co_await ll_->open(file.pin.addr(), 0);
  if (!opened) co_return Err(FsError(std::move(opened).error()));
  InodeRef open_pin = std::move(opened->first);
  // A conflicted file reads as its rendered text, longer than the stored size.
  auto now = co_await ll_->getattr(file.pin);
  if (!now) co_return Err(FsError(std::move(now).error()));
  std::shared_ptr<VornLL> ll = ll_;
  const std::uint64_t ino = file.pin.addr();
  PieceReader reader = [ll, ino](std::uint64_t offset, std::uint32_t len) { return ll->read(ino, offset, len); };
  auto bytes = co_await read_in_pieces(now->size, std::move(reader));
  if (!bytes) co_return Err(FsError(std::move(bytes).error()));
  co_return std::move(*bytes);
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>, FsError>> VornFs::read(std::string path) {
  VORN_CO_TRY(std::vector<std::uint8_t> bytes, co_await read_file(std::move(path)));
  if (bytes.capacity() != bytes.size()) bytes.shrink_to_fit();
  co_return bytes;
}

// ------------------------------------------------------------------ multiplayer events

std::optional<platform::rt::BroadcastReceiver<MpEvent>> VornFs::mp_events(const std::string& org,
                                                                          const std::string& repo) const {
  auto state = ll_->vorn_data()->repo_state(org, repo);
  if (!state) return std::nullopt;
  return state->backend->subscribe();
}

}  // namespace vorn::core
