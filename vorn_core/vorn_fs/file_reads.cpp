// Whole-file reads.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "vorn_core/vorn_fs/named_failure.hpp"
#include "vorn_core/vorn_fs/read_pieces.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {

// ------------------------------------------------------------------ reads

namespace {

// A piece of a whole-file read: the first from `first`, read already, the
// others from the inode layer. A first piece that shares its bytes stays in
// `first` until the read ends: part of a blob the cache does not keep views
// the whole blob, which the data layer then serves the later pieces from
// instead of fetching it again.
boost::asio::awaitable<Result<std::vector<std::uint8_t>, LlError>> next_piece(std::shared_ptr<VornLL> ll,
                                                                            std::uint64_t ino,
                                                                            std::shared_ptr<SharedBytes> first,
                                                                            std::uint64_t offset, std::uint32_t len) {
  if (offset != 0) co_return co_await ll->read(ino, offset, len);
  if (first->sole()) co_return std::move(*first).into_vector();
  co_return std::vector<std::uint8_t>(first->span().begin(), first->span().end());
}

}  // namespace

FsError naming_path(FsError error, const std::string& path) {
  const auto* ll = error.get_if<LlError>();
  const DataError* data = ll != nullptr ? ll->get_if<DataError>() : nullptr;
  const DataError::Sdk* failed = data != nullptr ? data->get_if<DataError::Sdk>() : nullptr;
  if (failed == nullptr) return error;
  const sdk::VcsError* vcs = failed->source.vcs();
  if (vcs == nullptr) return error;
  const sdk::Status& status = vcs->status();
  std::string resource;
  if (failed->context.op == "get_blob" && status.code == sdk::Status::Code::DataLoss) {
    // A blob the service sent wrong (its size or id, which the data layer checks).
    resource = fmt::format("{} (blob {})", path, failed->context.resource);
  } else if (failed->context.op == "list_tree" &&
             (status.unreadable_reply || status.code == sdk::Status::Code::DataLoss)) {
    // A listing reply that could not be read, or that would never end: the
    // tree is one on the way to the path.
    resource = fmt::format("{} (resolving {})", failed->context.resource, path);
  } else {
    return error;
  }
  DataError::Sdk named{SdkContext{failed->context.op, std::move(resource)}, failed->source};
  return FsError(LlError(DataError(std::move(named))));
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>, FsError>> VornFs::read_file(std::string path) {
  VORN_CO_TRY(SharedBytes bytes, co_await read_shared(std::move(path)));
  co_return std::move(bytes).into_vector();
}

boost::asio::awaitable<Result<SharedBytes, FsError>> VornFs::read_shared(std::string path) {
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
  auto first = std::make_shared<SharedBytes>();
  if (size != 0) {
    const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, kReadPieceBytes));
    auto piece = co_await ll->read_shared(ino, 0, len);
    if (!piece) co_return Err(naming_path(FsError(std::move(piece).error()), path));
    // A file of one piece is that piece.
    if (size <= kReadPieceBytes && piece->size() >= size) co_return std::move(*piece).prefix(size);
    *first = std::move(*piece);
  }
  PieceReader reader = [ll, ino, first](std::uint64_t offset, std::uint32_t len) {
    return next_piece(ll, ino, first, offset, len);
  };
  auto bytes = co_await read_in_pieces(size, std::move(reader));
  if (!bytes) co_return Err(naming_path(FsError(std::move(bytes).error()), path));
  co_return SharedBytes::of(std::move(*bytes));
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>, FsError>> VornFs::read(std::string path) {
  VORN_CO_TRY(std::vector<std::uint8_t> bytes, co_await read_file(std::move(path)));
  if (bytes.capacity() != bytes.size()) bytes.shrink_to_fit();
  co_return bytes;
}

}  // namespace vorn::core
