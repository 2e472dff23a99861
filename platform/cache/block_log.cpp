#include "platform/cache/block_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

}  // namespace

BlockFile::~BlockFile() { ::close(fd_); }

std::string frame_record(std::span<const std::byte> key, std::span<const std::byte> value) {
  std::string out;
  out.reserve(kRecordHeaderSize + key.size() + value.size());
  put_u32(out, kRecordMagic);
  put_u32(out, 0);  // checksum, filled below
  put_u32(out, static_cast<std::uint32_t>(key.size()));
  put_u32(out, 0);
  put_u64(out, value.size());
  put_bytes(out, key.data(), key.size());
  put_bytes(out, value.data(), value.size());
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
  if (key_len != key.size() || value_len != record.size() - kRecordHeaderSize - key_len) return std::nullopt;
  if (crc32c(record.subspan(8)) != crc) return std::nullopt;
  auto stored_key = record.subspan(kRecordHeaderSize, key_len);
  if (!std::equal(stored_key.begin(), stored_key.end(), key.begin(), key.end())) return std::nullopt;
  return record.subspan(kRecordHeaderSize + key_len);
}

[[nodiscard]] Result<void, CacheError> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part.empty() || part == prefix.root_path()) continue;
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

BlockLog::BlockLog(std::filesystem::path dir, std::uint64_t capacity)
    : dir_(std::move(dir)),
      capacity_(capacity),
      block_size_(std::max(std::min(capacity / 16, kMaxBlockSize), std::min(capacity, kMinBlockSize))) {}

BlockLog::~BlockLog() {
  blocks_.clear();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);  // best effort: a cache directory is disposable
}

Result<std::unique_ptr<BlockLog>, CacheError> BlockLog::open(const std::filesystem::path& parent,
                                                              std::uint64_t capacity) {
  std::string tmpl = (parent / "cache-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr)  // mode 0700
    return Err(CacheError::from_errno(fmt::format("creating a private directory in {}", parent.string()), errno));
  return std::unique_ptr<BlockLog>(new BlockLog(std::filesystem::path(tmpl), capacity));
}

Result<void, CacheError> BlockLog::start_block() {
  const std::uint64_t id = next_block_id_++;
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
  if (n > capacity_) return std::optional<BlockLocation>{};
  while (usage() + n > capacity_ && !blocks_.empty()) reclaim_oldest(reclaimed);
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
    if (r == 0) return std::vector<std::byte>{};  // truncated: not a record any more
    done += static_cast<std::uint64_t>(r);
  }
  return buf;
}

}  // namespace vorn::platform::cache
