/*
 * Manages the directory, chunk files and mappings behind an MmapHeap, and the entry points its
 * buffers use to reach the allocator. `create` claims a directory through `claim_dir` (lock,
 * ownership check, wipe of old chunk files) and falls back to a unique temporary directory when
 * another heap holds it. Chunks come from `make_chunk`: chunk 0 through
 * `ensure_mapped`/`first_chunk`, larger extra ones through `grow`, and each is claimed by the
 * RegionAllocator. Where both locks are held, the chunk list's is taken first. `heap_alloc` and
 * `heap_free` reach the allocator weakly, so they do nothing once the destructor resets it.
 */
#include "vorn_core/storage/mmap_heap.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "vorn_core/config/wal_dirs.hpp"

namespace vorn::core {
namespace {

// Closes a descriptor unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // With move assignment deleted, an Fd can only be moved into a new object, never over one that
  // holds an open descriptor.
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // After release the caller owns the descriptor and must close it; used when ownership passes to
  // a DIR* or out of claim_dir.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// "chunk_<digits>.bin": the only names a heap creates.
bool is_chunk_name(std::string_view name) {
  constexpr std::string_view kPrefix = "chunk_", kSuffix = ".bin";
  // There must be at least one character between prefix and suffix: "chunk_.bin" is rejected,
  // "chunk_0.bin" passes.
  if (name.size() <= kPrefix.size() + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  for (char c : name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()))
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Creates `dir` and its missing parents with mode 0700.
Result<void, IoError> make_dirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  // Builds the path one component at a time; for "/a/b" it tries "/", "/a", then "/a/b". EEXIST
  // counts as success, and existing parents keep their mode.
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return Err(IoError::last_os_error());
  }
  return {};
}

// The names in the directory, each checked to be one of our chunk files.
Result<std::vector<std::string>, IoError> our_chunk_files(int dir_fd, const std::filesystem::path& dir) {
  // fdopendir takes ownership of the descriptor it is given, so a duplicate keeps dir_fd open for
  // the caller; if fdopendir fails, the Fd still closes the duplicate.
  Fd dup_fd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (dup_fd.get() < 0) return Err(IoError::last_os_error());
  DIR* d = ::fdopendir(dup_fd.get());
  if (d == nullptr) return Err(IoError::last_os_error());
  // From here closedir closes the duplicate. The rewind matters because a dup shares its file
  // offset with dir_fd.
  dup_fd.release();
  ::rewinddir(d);
  std::vector<std::string> names;
  bool foreign = false;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Any entry that is not a regular file with a chunk name stops the scan and fails the whole
    // call, so nothing is deleted from a directory holding other files. This includes a symlink,
    // since fstatat does not follow it.
    if (!is_chunk_name(name) || ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      foreign = true;
      break;
    }
    names.emplace_back(name);
  }
  ::closedir(d);
  if (foreign)
    return Err(IoError::custom(
        IoErrorKind::AlreadyExists,
        fmt::format("refusing to use {} as a heap directory: it holds files the heap did not create", dir.string())));
  return names;
}

enum class Claim { kOk, kHeld };

// Opens (creating if needed) `dir`, checks it is ours, locks it and wipes our
// old chunk files. kHeld when another live heap holds the directory's lock.
Result<std::pair<Claim, int>, IoError> claim_dir(const std::filesystem::path& dir) {
  struct stat st {};
  // A symbolic link at `dir` is removed rather than followed; any other non-directory is refused
  // with ENOTDIR.
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      if (::unlink(dir.c_str()) != 0) return Err(IoError::last_os_error());
    } else if (!S_ISDIR(st.st_mode)) {
      return Err(IoError::from_errno(ENOTDIR));
    }
  } else if (errno != ENOENT) {
    return Err(IoError::last_os_error());
  }
  VORN_TRY_VOID(make_dirs(dir));

  // O_NOFOLLOW and the fstat on the opened descriptor check the directory actually used, not
  // whatever the path may name later. The uid test turns away a directory of another user.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Err(IoError::last_os_error());
  if (::fstat(fd.get(), &st) != 0) return Err(IoError::last_os_error());
  if (st.st_uid != ::geteuid())
    return Err(IoError::custom(IoErrorKind::PermissionDenied,
                               fmt::format("heap directory {} belongs to another user", dir.string())));
  // The non-blocking exclusive flock lasts while the descriptor is open. EWOULDBLOCK means another
  // heap holds it and is reported as kHeld, and the Fd closes this descriptor on that return.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::pair{Claim::kHeld, -1};
    return Err(IoError::last_os_error());
  }
  // Only the permission bits are compared; a directory made earlier with a wider mode is tightened
  // to 0700.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return Err(IoError::last_os_error());

  // Wiping starts only once the lock is held, so a live heap's files are never removed. A file
  // vanishing meanwhile (ENOENT) is not an error.
  VORN_TRY(auto names, our_chunk_files(fd.get(), dir));
  for (const auto& name : names)
    if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) return Err(IoError::last_os_error());
  // On success the descriptor, and with it the lock, passes to the caller.
  return std::pair{Claim::kOk, fd.release()};
}

}  // namespace

MmapHeap::MmapHeap(std::filesystem::path dir, int dir_fd, std::uint64_t chunk_size)
    : dir_(std::move(dir)), dir_fd_(dir_fd), chunk_size_(chunk_size), allocator_(std::make_shared<AllocatorCell>()) {}

Result<std::unique_ptr<MmapHeap>, IoError> MmapHeap::create(std::filesystem::path dir, std::uint64_t chunk_size) {
  VORN_TRY(auto claimed, claim_dir(dir));
  if (claimed.first == Claim::kHeld) {
    // Another live heap uses this directory: wiping it would destroy its data.
    dir = unique_temp_dir("vornfs-heap");
    VORN_TRY(claimed, claim_dir(dir));
    // The temporary directory goes through the same checks; if even that one is held, create fails
    // with EWOULDBLOCK.
    if (claimed.first == Claim::kHeld) return Err(IoError::from_errno(EWOULDBLOCK));
  }
  // The heap owns claimed.second from here on, and its destructor closes it.
  std::unique_ptr<MmapHeap> heap(new MmapHeap(std::move(dir), claimed.second, chunk_size));
  // A chunk too small for the allocator's header can never serve a block:
  // refuse it now, as an unusable heap, rather than on its first write.
  if (chunk_size < RegionAllocator::kRegionHeader + RegionAllocator::kGranule) {
    // With kRegionHeader 64 and kGranule 16, any chunk_size below 80 (say 40) builds chunk_0.bin,
    // fails the claim and disables the heap before create returns the error. remove_on_failure
    // false leaves the file for the next claim_dir to wipe.
    VORN_TRY_VOID(heap->first_chunk(*heap->chunks_.lock(), /*remove_on_failure=*/false));
  }
  return heap;
}

Result<void, IoError> MmapHeap::ensure_mapped() {
  // The acquire load pairs with the release store in first_chunk, so a caller that sees true also
  // sees the pushed chunk. Otherwise first_chunk checks the list again under its lock, so racing
  // callers make only one chunk.
  if (mapped_.load(std::memory_order_acquire)) return {};
  return first_chunk(*chunks_.lock(), true);
}

Result<void, IoError> MmapHeap::first_chunk(std::vector<Chunk>& chunks, bool remove_on_failure) {
  if (!chunks.empty()) return {};
  VORN_TRY(Chunk chunk, make_chunk(0, chunk_size_, remove_on_failure));
  // The caller already holds the chunk list lock here, which keeps the lock order.
  const bool claimed_ok = allocator_->lock()->claim(chunk.mapping, chunk.fd);
  if (!claimed_ok) {
    if (remove_on_failure) {
      discard_chunk(chunk);
      return Err(IoError::other("heap too small for metadata"));
    }
    // The file stays behind (the next build of the directory wipes it) and
    // this heap is unusable: its destructor must not touch the directory.
    chunk.mapping.reset();
    ::close(chunk.fd);
    ::close(std::exchange(dir_fd_, -1));
    // With allocator_ null, dir_ empty and dir_fd_ -1, the destructor and discard_chunk leave the
    // directory and its files alone.
    allocator_.reset();
    dir_.clear();
    return Err(IoError::other("heap too small for metadata"));
  }
  chunks.push_back(std::move(chunk));
  // Stored only after the chunk is in the list, and only ever set to true.
  mapped_.store(true, std::memory_order_release);
  return {};
}

namespace {

// The pid of a "{prefix}-{pid}-{n}" name; none for any other name.
std::optional<pid_t> owner_pid(std::string_view name, std::string_view prefix) {
  // The prefix must be followed directly by '-'. With prefix "vornfs-heap", the name
  // "vornfs-heap-4242-3" yields 4242. The names "vornfs-heap-4242-", "vornfs-heap--3" and
  // "vornfs-heap-42x-3" yield none.
  if (!name.starts_with(prefix) || name.size() <= prefix.size() || name[prefix.size()] != '-') return std::nullopt;
  name.remove_prefix(prefix.size() + 1);
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == name.size()) return std::nullopt;
  auto all_digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
  };
  // At most nine digits are accepted, which keeps the value below 10^9 and within a 32-bit pid_t.
  if (!all_digits(name.substr(0, dash)) || !all_digits(name.substr(dash + 1)) || dash > 9) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(name.substr(0, dash))));
}

// Signal 0 only probes. ESRCH means no such process, while success or EPERM (a process of another
// user) counts as alive. pid 0 is excluded because kill(0, ...) would address the caller's own
// process group.
bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Wipes and removes one abandoned heap directory, if no live heap locks it.
bool reclaim_heap_dir(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // Any failure returns false and leaves the directory as it is.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  // A held lock means a live heap still uses the directory, so it is skipped rather than waited
  // for.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  auto names = our_chunk_files(fd.get(), dir);
  if (!names) return false;
  for (const auto& name : *names)
    if (::unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) return false;
  // rmdir runs while the lock is still held and fails if anything else remains; the Fd drops the
  // lock when it closes.
  return ::rmdir(dir.c_str()) == 0;
}

}  // namespace

std::size_t MmapHeap::reclaim_abandoned(const std::filesystem::path& parent, std::string_view prefix,
                                        std::string_view subdir) {
  std::size_t reclaimed = 0;
  // A missing or unreadable parent reclaims nothing.
  DIR* d = ::opendir(parent.c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> candidates;
  // Names are gathered first and handled after closedir, so removing entries never disturbs the
  // readdir scan.
  while (dirent* e = ::readdir(d)) {
    std::optional<pid_t> pid = owner_pid(e->d_name, prefix);
    // A live process may be between naming its directory and locking it.
    if (pid && process_gone(*pid)) candidates.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : candidates) {
    const std::filesystem::path entry = parent / name;
    struct stat st {};
    // lstat rather than stat, so a symlink named like a heap directory is skipped, as is anything
    // owned by another user.
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (subdir.empty()) {
      reclaimed += reclaim_heap_dir(entry) ? 1 : 0;
    } else {
      const std::filesystem::path heap_dir = entry / subdir;
      // If the subdirectory is absent, the entry is only rmdir'd, which works only when it is
      // empty. If the subdirectory exists but cannot be reclaimed, the entry is kept.
      if (::lstat(heap_dir.c_str(), &st) == 0 && !reclaim_heap_dir(heap_dir)) continue;
      reclaimed += ::rmdir(entry.c_str()) == 0 ? 1 : 0;
    }
  }
  return reclaimed;
}

MmapHeap::~MmapHeap() {
  // Surviving buffers now find their heap gone and never touch the allocator.
  allocator_.reset();
  // The list is swapped out under the lock and discarded afterwards, so unlinking and closing run
  // without holding it.
  std::vector<Chunk> chunks;
  chunks.swap(*chunks_.lock());
  for (auto& chunk : chunks) discard_chunk(chunk);
  // dir_ is empty on a heap disabled by first_chunk. The directory descriptor, and so its flock,
  // goes last, after rmdir.
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void MmapHeap::discard_chunk(Chunk& chunk) {
  // dir_fd_ is -1 on a disabled heap, whose files stay for the next claim of the directory.
  if (dir_fd_ >= 0) ::unlinkat(dir_fd_, chunk.name.c_str(), 0);
  // The mapping itself goes with its last holder (surviving buffers keep it).
  chunk.mapping.reset();
  if (chunk.fd >= 0) ::close(std::exchange(chunk.fd, -1));
}

std::size_t MmapHeap::chunk_count() const {
  return chunks_.with([](const std::vector<Chunk>& chunks) { return chunks.size(); });
}

std::uint64_t MmapHeap::growth_chunk_size(std::uint64_t needed, std::uint64_t chunk_size) {
  // Example: needed 10000 gives want 10000 + 2500 + 4096 = 16596, rounded up to 32768, and with
  // chunk_size 1048576 the result is 1048576. A want above 2^63 has no 64-bit power of two, so
  // pow2 is 0 and chunk_size wins.
  auto sat_add = [](std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  const std::uint64_t want = sat_add(sat_add(needed, needed / 4), 4096);
  const std::uint64_t pow2 = want > (std::uint64_t{1} << 63) ? 0 : std::bit_ceil(want);
  return std::max(pow2, chunk_size);
}

Result<MmapHeap::Chunk, IoError> MmapHeap::make_chunk(std::size_t index, std::uint64_t size,
                                                      bool remove_on_failure) {
  // The index is the current list size, so files are named chunk_0.bin, chunk_1.bin and so on in
  // order.
  Chunk chunk{fmt::format("chunk_{}.bin", index), -1, nullptr};
  // Past off_t's range a length would turn negative.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return Err(IoError::from_errno(EFBIG));
  // O_EXCL turns an existing file of that name into an error instead of reusing it; mode 0600
  // keeps the bytes to this user.
  chunk.fd = ::openat(dir_fd_, chunk.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (chunk.fd < 0) return Err(IoError::last_os_error());
  auto fail = [&](IoError e) -> Result<Chunk, IoError> {
    if (remove_on_failure)
      discard_chunk(chunk);
    else
      ::close(chunk.fd);
    return Err(std::move(e));
  };
  int rc;
  // ftruncate extends the empty file to `size` without writing, so it stays sparse until the
  // allocator backs block pages. The call is retried while a signal interrupts it.
  do rc = ::ftruncate(chunk.fd, static_cast<off_t>(size));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(IoError::last_os_error());
  struct stat st {};
  if (::fstat(chunk.fd, &st) != 0) return fail(IoError::last_os_error());
  // The length is the file's actual size from fstat. A zero size still maps one byte, because mmap
  // refuses length 0, and Mapping's destructor unmaps that one byte.
  const auto len = static_cast<std::uint64_t>(st.st_size);
  void* addr = ::mmap(nullptr, len == 0 ? 1 : len, PROT_READ | PROT_WRITE, MAP_SHARED, chunk.fd, 0);
  if (addr == MAP_FAILED) return fail(IoError::last_os_error());
  chunk.mapping = std::make_shared<const Mapping>(static_cast<std::byte*>(addr), len);
  return chunk;
}

Result<void, IoError> MmapHeap::grow(std::uint64_t needed) {
  // The chunk list stays locked for the whole growth, so concurrent grow calls add chunks one at a
  // time, each with its own index.
  auto chunks = chunks_.lock();
  // Growth adds a chunk beside the first one, as if that had always been there.
  VORN_TRY_VOID(first_chunk(*chunks, true));
  VORN_TRY(Chunk chunk, make_chunk(chunks->size(), growth_chunk_size(needed, chunk_size_), true));
  const bool ok = allocator_->lock()->claim(chunk.mapping, chunk.fd);
  if (!ok) {
    discard_chunk(chunk);
    return Err(IoError::other("failed to claim new chunk"));
  }
  chunks->push_back(std::move(chunk));
  return {};
}

Result<std::optional<HeapBlock>, IoError> heap_alloc(const std::weak_ptr<AllocatorCell>& heap, std::uint64_t align,
                                                     std::uint64_t size) {
  // The strong reference keeps the allocator alive for this call. A heap that is already gone
  // yields no block rather than an error.
  auto cell = heap.lock();
  if (!cell) return std::optional<HeapBlock>{};
  return cell->lock()->allocate(size, align);
}

void heap_free(const std::weak_ptr<AllocatorCell>& heap, std::byte* ptr, std::uint64_t size) {
  if (size == 0) return;
  auto cell = heap.lock();
  if (!cell) return;
  // release ignores any pointer the allocator did not hand out.
  cell->lock()->release(ptr);
}

}  // namespace vorn::core
