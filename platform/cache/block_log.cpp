/*
 * Keeps the disk tier's records in numbered block files. `open` makes and locks a private
 * directory, then sweeps unlocked siblings. `append` writes a framed record into the newest block,
 * starts a block when the current one would overflow, and unlinks the oldest while usage would
 * pass the capacity. `read` goes through a `BlockLocation`, whose shared `BlockFile` keeps the
 * descriptor open. `frame_record` and `unframe_record` build and check the 24-byte header. Of the
 * mutable state, only `usage_` is read from other threads.
 */
#include "platform/cache/block_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>

#include "platform/cache/codec.hpp"
#include "platform/cache/crc32c.hpp"

namespace vorn::platform::cache {
namespace {

constexpr std::uint32_t kRecordMagic = 0x31435256u;  // "VRC1"
constexpr std::uint64_t kMaxBlockSize = 16ull << 20;
constexpr std::uint64_t kMinBlockSize = 4096;

std::span<const std::byte> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

constexpr std::string_view kDirPrefix = "cache-";

// Whether `name` is one of our private directories: "cache-" and the six
// characters mkdtemp fills in.
bool is_log_dir_name(std::string_view name) {
  // Exactly the prefix plus six alphanumerics, so other names in the parent are never touched by
  // the sweep.
  if (!name.starts_with(kDirPrefix) || name.size() != kDirPrefix.size() + 6) return false;
  return std::all_of(name.begin() + kDirPrefix.size(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The directory `path` opened for its lock (not following a link); -1 when
// it cannot be opened.
int open_dir(const std::filesystem::path& path) {
  // O_DIRECTORY rejects plain files and O_NOFOLLOW rejects a symlink, so the sweep never locks or
  // removes through a link.
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool try_lock(int fd) {
  int rc;
  // LOCK_NB fails at once on a lock held by a live log instead of waiting; only EINTR retries.
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Removes the private directories in `parent` that no live log holds locked
// (left by a process that ended without removing them). Best effort.
void remove_abandoned(const std::filesystem::path& parent) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path path = it->path();
    if (!is_log_dir_name(path.filename().string())) continue;
    const int fd = open_dir(path);
    if (fd < 0) continue;  // not a directory, or a link
    // Succeeds only when no live log holds the directory; it is removed while still locked, and
    // the descriptor is closed afterwards.
    if (try_lock(fd)) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    ::close(fd);
  }
}

}  // namespace

BlockFile::~BlockFile() { ::close(fd_); }

std::string frame_record(std::span<const std::byte> key, std::span<const std::byte> value) {
  std::string out;
  out.reserve(kRecordHeaderSize + key.size() + value.size());
  // Header layout: magic at 0, checksum at 4, key length at 8, reserved zero at 12, value length
  // at 16, 24 bytes in all.
  put_u32(out, kRecordMagic);
  put_u32(out, 0);  // checksum, filled below
  put_u32(out, static_cast<std::uint32_t>(key.size()));
  put_u32(out, 0);
  put_u64(out, value.size());
  put_bytes(out, key.data(), key.size());
  put_bytes(out, value.data(), value.size());
  // The CRC covers bytes 8 onward (lengths, key and value), so the zero placeholder never feeds
  // it; the magic is checked on its own.
  const std::uint32_t crc = crc32c(as_bytes(out).subspan(8));
  std::string crc_bytes;
  put_u32(crc_bytes, crc);
  out.replace(4, 4, crc_bytes);
  return out;
}

std::optional<std::span<const std::byte>> unframe_record(std::span<const std::byte> record,
                                                         std::span<const std::byte> key) {
  ByteReader r(record);
  std::uint32_t magic = 0, crc = 0, key_len = 0, reserved = 0;
  std::uint64_t value_len = 0;
  if (!r.u32(magic) || !r.u32(crc) || !r.u32(key_len) || !r.u32(reserved) || !r.u64(value_len)) return std::nullopt;
  if (magic != kRecordMagic || reserved != 0) return std::nullopt;
  // The value must fill the rest of the record exactly, so a record cut short or padded is
  // refused.
  if (key_len != key.size() || value_len != record.size() - kRecordHeaderSize - key_len) return std::nullopt;
  if (crc32c(record.subspan(8)) != crc) return std::nullopt;
  auto stored_key = record.subspan(kRecordHeaderSize, key_len);
  // Checked even after the CRC passes, so an intact record of another key cannot answer for this
  // one.
  if (!std::equal(stored_key.begin(), stored_key.end(), key.begin(), key.end())) return std::nullopt;
  return record.subspan(kRecordHeaderSize + key_len);
}

[[nodiscard]] Result<void, CacheError> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
    // An existing directory keeps its mode; EEXIST may also mean a file, which the stat below
    // catches.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return Err(CacheError::from_errno(fmt::format("creating directory {}", prefix.string()), errno));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0)
    return Err(CacheError::from_errno(fmt::format("creating directory {}", dir.string()), errno));
  if (!S_ISDIR(st.st_mode))
    return Err(CacheError::from_errno(fmt::format("creating directory {}", dir.string()), ENOTDIR));
  return {};
}

BlockLog::BlockLog(std::filesystem::path dir, std::uint64_t capacity, int lock_fd)
    : dir_(std::move(dir)),
      lock_fd_(lock_fd),
      capacity_(capacity),
      block_size_(std::max(std::min(capacity / 16, kMaxBlockSize), std::min(capacity, kMinBlockSize))) {}

BlockLog::~BlockLog() {
  // Drops this log's references; a BlockFile still held by a location stays open until that
  // location goes.
  blocks_.clear();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);  // best effort: a cache directory is disposable
  ::close(lock_fd_);                      // after the removal: a sweeper must not race it
}

Result<std::unique_ptr<BlockLog>, CacheError> BlockLog::open(const std::filesystem::path& parent,
                                                              std::uint64_t capacity) {
  // A fresh directory is unlocked until its creator locks it, so a sweep by
  // another process may remove it in between: then make another.
  for (int attempt = 0;; ++attempt) {
    std::string tmpl = (parent / (std::string(kDirPrefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr)  // mode 0700
      return Err(CacheError::from_errno(fmt::format("creating a private directory in {}", parent.string()), errno));
    const std::filesystem::path dir(tmpl);
    const int fd = open_dir(dir);
    // Open and lock failures retry: attempts 0 to 2 try a new directory, and attempt 3 returns the
    // error.
    if (fd < 0) {
      ::rmdir(dir.c_str());
      if (attempt < 3) continue;
      return Err(CacheError::from_errno(fmt::format("opening private directory {}", dir.string()), errno));
    }
    struct stat held {}, named {};
    // When the name no longer leads to the inode the descriptor locked, the lock guards nothing at
    // that path, so this attempt is dropped.
    if (!try_lock(fd) || ::fstat(fd, &held) != 0 || ::stat(dir.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      ::close(fd);
      if (attempt < 3) continue;
      return Err(CacheError::from_errno(fmt::format("locking private directory {}", dir.string()), EAGAIN));
    }
    // Sweeping only after this lock is held keeps the sweep from removing the new directory.
    remove_abandoned(parent);
    return std::unique_ptr<BlockLog>(new BlockLog(dir, capacity, fd));
  }
}

Result<void, CacheError> BlockLog::start_block() {
  const std::uint64_t id = next_block_id_++;
  // Ids only grow and are zero-padded to eight digits, e.g. 00000007.blk; O_EXCL refuses a name
  // that already exists.
  auto path = dir_ / fmt::format("{:08}.blk", id);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err(CacheError::from_errno(fmt::format("creating block {}", id), errno));
  blocks_.push_back(Block{std::make_shared<BlockFile>(id, fd, std::move(path)), 0});
  return {};
}

void BlockLog::reclaim_oldest(std::vector<std::uint64_t>& reclaimed) {
  Block& oldest = blocks_.front();
  ::unlink(oldest.file->path().c_str());
  usage_.fetch_sub(oldest.size, std::memory_order_relaxed);
  reclaimed.push_back(oldest.file->id());
  blocks_.pop_front();
}

Result<std::optional<BlockLocation>, CacheError> BlockLog::append(std::span<const std::byte> record,
                                                                  std::vector<std::uint64_t>& reclaimed) {
  const std::uint64_t n = record.size();
  // Too large for the whole capacity: nothing is reclaimed or written.
  if (n > capacity_) return std::optional<BlockLocation>{};
  while (usage() + n > capacity_ && !blocks_.empty()) reclaim_oldest(reclaimed);
  // A block that is still empty takes any record, so one larger than block_size still gets
  // written. Example: with block_size 4096, a block at 4000 bytes and a 200-byte record start a
  // new block.
  if (blocks_.empty() || (blocks_.back().size > 0 && blocks_.back().size + n > block_size_)) {
    VORN_TRY_VOID(start_block());
  }
  Block& block = blocks_.back();
  std::uint64_t done = 0;
  while (done < n) {
    const ssize_t w = ::pwrite(block.file->fd(), record.data() + done, n - done,
                               static_cast<off_t>(block.size + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int code = w < 0 ? errno : ENOSPC;
      // Leave the file as long as the records it holds, so the usage stays true.
      (void)::ftruncate(block.file->fd(), static_cast<off_t>(block.size));
      return Err(CacheError::from_errno(fmt::format("writing block {}", block.file->id()), code));
    }
    done += static_cast<std::uint64_t>(w);
  }
  // The offset is taken before block.size grows, and usage counts the record only once all of it
  // is written.
  BlockLocation loc{block.file, block.size, n};
  block.size += n;
  usage_.fetch_add(n, std::memory_order_relaxed);
  return std::optional<BlockLocation>(std::move(loc));
}

Result<std::vector<std::byte>, CacheError> BlockLog::read(const BlockLocation& loc) {
  std::vector<std::byte> buf(loc.length);
  std::uint64_t done = 0;
  while (done < loc.length) {
    const ssize_t r = ::pread(loc.block->fd(), buf.data() + done, loc.length - done,
                              static_cast<off_t>(loc.offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Err(CacheError::from_errno(fmt::format("reading block {}", loc.block->id()), errno));
    // End of file before length bytes means the file was truncated; the empty vector stands for no
    // record.
    if (r == 0) return std::vector<std::byte>{};  // truncated: not a record any more
    done += static_cast<std::uint64_t>(r);
  }
  return buf;
}

}  // namespace vorn::platform::cache
