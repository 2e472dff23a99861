// Block files of the disk tier: an append-only log of records split over
// numbered block files in a private directory, reclaimed oldest-first.
//
// `BlockLog::open` makes a fresh private directory "cache-XXXXXX" (mode 0700)
// inside the given directory and holds an exclusive `flock` on it for its
// life; block files are created 0600; the destructor removes the directory
// and everything in it. Nothing is recovered from earlier instances: two logs
// over one directory never see each other's files, and `open` removes the
// sibling directories of that pattern whose lock nobody holds (left by a
// process that crashed), so they do not stay outside every size limit.
//
// Record framing: a 24-byte header (magic, CRC-32C of everything after the
// checksum field, key length, reserved, value length, little-endian) followed
// by the key bytes and the value bytes.
//
// Thread-safety: `append` is called from one writer thread only; `read`,
// `usage` and `directory` from any thread. Locations keep their block file
// open, so a read of a reclaimed block still reads the old bytes (callers
// drop such locations from their index when told about the reclaim).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/cache/cache_error.hpp"

namespace vorn::platform::cache {

// One block file, held open while a location points into it.
class BlockFile {
 public:
  BlockFile(std::uint64_t id, int fd, std::filesystem::path path) : id_(id), fd_(fd), path_(std::move(path)) {}
  ~BlockFile();
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;

  std::uint64_t id() const { return id_; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  const std::uint64_t id_;
  const int fd_;
  const std::filesystem::path path_;
};

struct BlockLocation {
  std::shared_ptr<const BlockFile> block;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

inline constexpr std::size_t kRecordHeaderSize = 24;

// The framed record for `key` and `value`.
[[nodiscard]] std::string frame_record(std::span<const std::byte> key, std::span<const std::byte> value);

// The value bytes of a framed record whose key is `key`; nullopt when the
// bytes are not a complete, intact record of that key.
[[nodiscard]] std::optional<std::span<const std::byte>> unframe_record(std::span<const std::byte> record,
                                                                       std::span<const std::byte> key);

// Creates every missing directory of `dir` with mode 0700 (existing ones are
// left as they are).
[[nodiscard]] Result<void, CacheError> create_private_dirs(const std::filesystem::path& dir);

class BlockLog {
 public:
  // Opens a new log with `capacity` bytes of block files in a fresh private
  // directory inside `parent` (which must exist), then removes the abandoned
  // private directories beside it.
  [[nodiscard]] static Result<std::unique_ptr<BlockLog>, CacheError> open(const std::filesystem::path& parent,
                                                                          std::uint64_t capacity);
  ~BlockLog();
  BlockLog(const BlockLog&) = delete;
  BlockLog& operator=(const BlockLog&) = delete;

  // Appends one framed record. Reclaims the oldest blocks first when the
  // record would take the files past the capacity; their ids are appended to
  // `reclaimed`. Result: the record's location, nullopt when the record is
  // larger than the whole capacity (nothing written), or the write's error.
  // REQUIRES: called from the single writer thread.
  [[nodiscard]] Result<std::optional<BlockLocation>, CacheError> append(std::span<const std::byte> record,
                                                                        std::vector<std::uint64_t>& reclaimed);

  // The record bytes at `loc`. A short read (a truncated or vanished file)
  // gives an empty vector; a failing read call gives its error.
  [[nodiscard]] static Result<std::vector<std::byte>, CacheError> read(const BlockLocation& loc);

  // Bytes held by block files of this log.
  std::uint64_t usage() const { return usage_.load(std::memory_order_relaxed); }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t block_size() const { return block_size_; }
  const std::filesystem::path& directory() const { return dir_; }

 private:
  struct Block {
    std::shared_ptr<BlockFile> file;
    std::uint64_t size = 0;
  };

  BlockLog(std::filesystem::path dir, std::uint64_t capacity, int lock_fd);
  [[nodiscard]] Result<void, CacheError> start_block();
  void reclaim_oldest(std::vector<std::uint64_t>& reclaimed);

  // Constant after construction.
  const std::filesystem::path dir_;
  const int lock_fd_;  // the directory, locked exclusively while this log lives
  const std::uint64_t capacity_;
  const std::uint64_t block_size_;

  // Writer thread only.
  std::deque<Block> blocks_;  // oldest first; back() is the one being filled
  std::uint64_t next_block_id_ = 0;

  std::atomic<std::uint64_t> usage_{0};
};

}  // namespace vorn::platform::cache
