// `WalBackend`: what the write-buffer store needs from the inode layer: the
// stored object ID of a file inode, its whole stored content, the upload of a
// buffer as the file's new content, and pins that keep an inode in the inode
// table. The inode layer implements it; the store holds it only weakly
// (`std::weak_ptr<WalBackend>`), so the store never keeps the inode layer alive.
//
// Implementations must be thread-safe. The store never holds a bucket lock
// while it calls the backend or releases a pin; releasing a pin may evict the
// inode and so call `WriteWal::remove`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/result.hpp"
#include "sdk/ids.hpp"
#include "vorn_core/errors/ll_error.hpp"

namespace vorn::core {

// One pin on an inode; destroying it releases the pin.
class WalPin {
 public:
  virtual ~WalPin() = default;
};

class WalBackend {
 public:
  virtual ~WalBackend() = default;

  // The blob a file inode stands for; none for a conflicted file. The
  // internal fault "stored_oid called on non-blob inode" for any other inode
  // or one missing from the inode table.
  [[nodiscard]] virtual Result<std::optional<sdk::CommitId>, LlError> stored_oid(std::uint64_t ino) = 0;
  // The file's whole stored content, or none.
  [[nodiscard]] virtual boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>, LlError>>
  read_full_blob(std::uint64_t ino) = 0;
  // Stores `bytes` as the file's content at the service; the new blob's ID.
  [[nodiscard]] virtual boost::asio::awaitable<Result<sdk::CommitId, LlError>> flush_stored_content(
      std::uint64_t ino, std::vector<std::uint8_t> bytes) = 0;
  // A new pin on the inode; nullptr when the inode is not in the table.
  virtual std::unique_ptr<WalPin> pin(std::uint64_t ino) = 0;
};

}  // namespace vorn::core
