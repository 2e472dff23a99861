// The loop of a whole-file read: a file of `size` bytes (as resolution saw
// it) read through a per-range reader in pieces of at most 4 MiB, so no
// single inode-layer read asks for more. The result is reserved once and
// never holds more than `size` bytes; a reader that returns no bytes ends
// the loop early (the file shrank meanwhile).
//
// A free function over a reader so that the piece sizes can be observed;
// the reader is called one piece at a time, from the awaiting coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/base/result.hpp"
#include "vorn_core/errors/ll_error.hpp"

namespace vorn::core {

inline constexpr std::uint32_t kReadPieceBytes = 4 * 1024 * 1024;

// Reads [offset, offset + len) of the file; fewer bytes near its end.
using PieceReader =
    std::function<boost::asio::awaitable<Result<std::vector<std::uint8_t>, LlError>>(std::uint64_t offset,
                                                                                       std::uint32_t len)>;

// Errors: the reader's first error, unchanged.
[[nodiscard]] boost::asio::awaitable<Result<std::vector<std::uint8_t>, LlError>> read_in_pieces(std::uint64_t size,
                                                                                              PieceReader read);

}  // namespace vorn::core
