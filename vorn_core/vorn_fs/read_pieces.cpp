#include "vorn_core/vorn_fs/read_pieces.hpp"

#include <algorithm>

namespace vorn::core {

namespace {
constexpr std::uint64_t kReadReserveBytes = std::uint64_t{64} * kReadPieceBytes;
}  // namespace

boost::asio::awaitable<Result<std::vector<std::uint8_t>, LlError>> read_in_pieces(std::uint64_t size,
                                                                                PieceReader read) {
  std::vector<std::uint8_t> out;
  while (out.size() < size) {
    const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - out.size(), kReadPieceBytes));
    auto piece = co_await read(out.size(), len);
    if (!piece) co_return Err(std::move(piece).error());
    if (piece->empty()) break;
    // A reader that returns more than asked (it should not) cannot push the
    // result past the size resolution reported.
    const std::size_t take = std::min<std::size_t>(piece->size(), size - out.size());
    if (out.empty()) {
      // The first piece is the result as it is: a file of one piece is not copied.
      piece->resize(take);
      out = std::move(*piece);
      // The size came from the service: room for more is made as it arrives,
      // beyond a bound.
      if (out.size() < size) out.reserve(std::min<std::uint64_t>(size, kReadReserveBytes));
      continue;
    }
    out.insert(out.end(), piece->begin(), piece->begin() + static_cast<std::ptrdiff_t>(take));
  }
  co_return out;
}

}  // namespace vorn::core
