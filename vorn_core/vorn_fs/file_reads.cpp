// Whole-file reads, and the multiplayer event door of a repository.
#include <optional>
#include <utility>

#include "vorn_core/vorn_fs/read_pieces.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {

// ------------------------------------------------------------------ reads

namespace {

boost::asio::awaitable<Result<std::vector<std::uint8_t>, LlError>> ready(std::vector<std::uint8_t> bytes) {
  co_return bytes;
}

}  // namespace

boost::asio::awaitable<Result<std::vector<std::uint8_t>, FsError>> VornFs::read_file(std::string path) {
  VORN_CO_TRY(SharedRange bytes, co_await read_shared(std::move(path)));
  co_return std::move(bytes).into_vector();
}

boost::asio::awaitable<Result<SharedRange, FsError>> VornFs::read_shared(std::string path) {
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
  const std::uint64_t size = now->size;
  // The first piece, shared; a file of one piece is that piece.
  auto first = std::make_shared<std::optional<SharedRange>>();
  if (size != 0 && size <= kReadPieceBytes) {
    auto piece = co_await ll->read_shared(ino, 0, static_cast<std::uint32_t>(size));
    if (!piece) co_return Err(FsError(std::move(piece).error()));
    if (piece->size() >= size) co_return std::move(*piece).prefix(size);
    // Shorter than resolution said: the loop goes on from it.
    *first = std::move(*piece);
  }
  PieceReader reader = [ll, ino, first](std::uint64_t offset, std::uint32_t len) {
    if (offset == 0 && first->has_value()) {
      std::vector<std::uint8_t> bytes = std::move(**first).into_vector();
      first->reset();
      return ready(std::move(bytes));
    }
    return ll->read(ino, offset, len);
  };
  auto bytes = co_await read_in_pieces(size, std::move(reader));
  if (!bytes) co_return Err(FsError(std::move(bytes).error()));
  co_return SharedRange::of(std::move(*bytes));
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
