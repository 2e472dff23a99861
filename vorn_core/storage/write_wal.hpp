// `WriteWal`: one local write buffer per file being written, keyed by inode
// number, holding the file's whole content as it will be stored, in a
// memory-mapped heap. Writes and truncations change only the buffer; reads see
// it; a flush uploads a snapshot through the inode layer (`WalBackend`, held
// weakly) and marks the buffer clean when nothing changed meanwhile. Nothing
// survives the process: dropping the store discards unflushed bytes and
// removes the heap's directory.
//
// Always held by `std::shared_ptr` (`create`). Thread-safe: buffers live in
// buckets, each under its own lock, held only for the in-memory update of one
// buffer, never across an await, a backend call or a pin release. Lock order:
// bucket, then the heap's allocator. Coroutines complete on the caller's
// executor. A buffer holds a pin on its inode exactly while it is dirty.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/keyed_hash.hpp"
#include "platform/base/result.hpp"
#include "platform/concurrent/sharded_map.hpp"
#include "platform/rt/single_flight.hpp"
#include "sdk/ids.hpp"
#include "vorn_core/config/config.hpp"
#include "vorn_core/errors/fault.hpp"
#include "vorn_core/storage/leaky_bucket.hpp"
#include "vorn_core/storage/mmap_heap.hpp"
#include "vorn_core/storage/sweep_backoff.hpp"
#include "vorn_core/storage/wal_backend.hpp"
#include "vorn_core/errors/wal_error.hpp"

namespace vorn::core {

using WalClock = std::function<std::chrono::steady_clock::time_point()>;

// One file's buffer (the value of the store's map).
struct LocalWriteBuffer {
  using Instant = std::chrono::steady_clock::time_point;

  // This buffer's own identity, unique in the process: an upload in flight
  // recognises its buffer by it, not by inode number and generation, which
  // a buffer made anew for the same inode may repeat.
  std::uint64_t id = 0;
  Instant last_write;
  Instant dirty_since;
  HeapBuf data;
  std::uint64_t generation = 0;
  std::unique_ptr<WalPin> pin;
  sdk::CommitId stored_oid;
  bool dirty = false;
  bool flush_started = false;  // an upload of this buffer is in flight
};

// What a test or the sweeper can see of a buffer.
struct WalBufferState {
  std::uint64_t generation;
  bool dirty;
  bool flush_started;
  bool pinned;
  std::size_t flush_waiters;  // flushes that joined the inode's upload in flight
  sdk::CommitId stored_oid;
  LocalWriteBuffer::Instant last_write;
  LocalWriteBuffer::Instant dirty_since;
};

class WriteWal : public std::enable_shared_from_this<WriteWal> {
 public:
  // What a flush does when another flush of the same buffer is in flight.
  enum class InFlight {
    kWait,  // wait for it, then flush again if still dirty (syncs)
    kSkip,  // return success at once (the sweeper)
  };

  // An empty store over `heap`. `clock` gives monotonic instants
  // (steady_clock::now by default).
  [[nodiscard]] static std::shared_ptr<WriteWal> create(std::unique_ptr<MmapHeap> heap, WalConfig config,
                                                        std::weak_ptr<WalBackend> backend, WalClock clock = {});
  ~WriteWal();

  // What a new buffer starts with: the stored content, or nothing (for a
  // caller about to empty it, which then need not fetch the old bytes).
  enum class Seed { kStored, kEmpty };

  // Makes sure the inode has a buffer, seeding a new one as `seed` says.
  // Errors: Backend("VornLL dropped before WAL backend call"),
  // Backend(stored_oid / read_full_blob error), Fault(system) when the heap
  // cannot hold the copy. A buffer inserted meanwhile by another task wins.
  [[nodiscard]] boost::asio::awaitable<Result<void, WalError>> ensure_buffer(std::uint64_t ino,
                                                                             Seed seed = Seed::kStored);

  // Writes `bytes` at `offset` (zero-filling a gap) and marks the buffer
  // dirty; the count is capped at 4,294,967,295. Faults: internal
  // "wal write: key missing on update" (no buffer), internal "write offset
  // overflow", system with the heap's I/O error (buffer unchanged).
  [[nodiscard]] boost::asio::awaitable<Result<std::uint32_t, Fault>> write(std::uint64_t ino, std::uint64_t offset,
                                                             std::vector<std::uint8_t> bytes);
  // Resizes the buffer (new bytes zero) and marks it dirty, also when the size
  // is unchanged. Faults: internal "wal truncate: key missing on update",
  // system with the heap's I/O error.
  [[nodiscard]] boost::asio::awaitable<Result<void, Fault>> truncate(std::uint64_t ino, std::uint64_t size);
  // Puts a clean buffer holding `bytes`, stored as blob `oid`, in place of the
  // inode's buffer, if any (its bytes and pin go): for content the service
  // has just stored. An upload of the replaced buffer in flight leaves the
  // new one alone. Fault (system) when the heap cannot hold the bytes; the
  // old buffer then stays.
  [[nodiscard]] Result<void, Fault> put_stored(std::uint64_t ino, std::span<const std::uint8_t> bytes,
                                               sdk::CommitId oid);
  // The buffer's whole content; none when the inode has no buffer.
  std::optional<std::vector<std::uint8_t>> content(std::uint64_t ino) const;
  // A copy of bytes [min(offset, len), min(offset + size, len)); none when
  // the inode has no buffer (the caller reads the stored content instead).
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> read(std::uint64_t ino, std::uint64_t offset,
                                                                         std::uint32_t size);

  // Uploads a dirty buffer. Success without upload for a missing or clean
  // buffer. The upload runs as its own task (rt::SingleFlight, one per inode
  // at a time): a flush whose caller is cancelled does not stop it. A flush
  // already in flight is joined (kWait: then the buffer is flushed again if
  // still dirty, so success means every byte written before the call is
  // stored) or left alone (kSkip). The buffer becomes clean only if it is the
  // same buffer and did not change during the upload; a failed upload leaves
  // it dirty. Errors: Backend("VornLL dropped before WAL backend call"),
  // Backend(upload error), Fault (internal) "wal flush: upload ended without
  // a result" when the upload's task was aborted.
  [[nodiscard]] boost::asio::awaitable<Result<void, WalError>> flush(std::uint64_t ino,
                                                                     InFlight in_flight = InFlight::kWait);
  // Waits for the upload of the inode's buffer in flight, if any, and starts
  // none: true when one was in flight at the call. An upload begun after the
  // call is not waited for. REQUIRES: the caller holds nothing an upload
  // needs (the repository's write handle).
  [[nodiscard]] boost::asio::awaitable<bool> await_upload(std::uint64_t ino);

  // Drops the inode's buffer, if any, discarding its bytes and releasing its
  // pin. Synchronous (eviction calls it from a pin release).
  void remove(std::uint64_t ino);
  // Drops the inode's buffer unless it holds unflushed changes: false when a
  // dirty buffer was found and kept, true otherwise (removed or absent).
  // Synchronous (eviction calls it).
  [[nodiscard]] bool remove_clean(std::uint64_t ino);

  // One sweep: flushes, in ascending inode order and one at a time, every
  // dirty buffer not in flight that was idle for `flush_idle` or dirty for
  // `flush_max_age`, unless an earlier failure holds it back (SweepBackoff:
  // a growing wait after a transient failure, none until the buffer changes
  // after a final one). Failures are logged (WARN) and skipped.
  boost::asio::awaitable<void> sweep();

  // The inodes whose buffers hold unflushed changes now, ascending.
  std::vector<std::uint64_t> dirty_inodes() const;

  const WalConfig& config() const { return config_; }
  LeakyBucket& bucket() { return bucket_; }
  std::optional<WalBufferState> state(std::uint64_t ino) const;
  const MmapHeap& heap() const { return *heap_; }

 private:
  // Buffers by inode number, in buckets that each have their own lock.
  using Buffers = platform::concurrent::ShardedMap<std::uint64_t, LocalWriteBuffer, KeyedHash>;
  static constexpr std::size_t kBuckets = 64;
  class FlightGuard;

  WriteWal(std::unique_ptr<MmapHeap> heap, WalConfig config, std::weak_ptr<WalBackend> backend, WalClock clock);
  Result<std::shared_ptr<WalBackend>, WalError> upgrade() const;
  // One upload of the inode's buffer (the body of a flush's flight): the
  // snapshot, the backend call, then clean if unchanged.
  [[nodiscard]] boost::asio::awaitable<Result<void, WalError>> upload(std::uint64_t ino);
  // Applies `change` to the buffer of `ino` under its bucket lock and marks
  // the buffer dirty (times stamped, generation bumped). A buffer turning
  // dirty takes the inode's pin first, outside the lock. `op` names the
  // caller in the internal faults "wal <op>: key missing on update" and
  // "wal <op>: inode to pin is gone"; `refused`, when set, is returned once
  // the buffer is found, before any pin is taken. A failed `change` leaves
  // the buffer's state unchanged. REQUIRES: `change` does not re-enter the
  // store (it runs under the bucket lock).
  Result<void, Fault> update_dirty(std::uint64_t ino, std::string_view op, std::optional<Fault> refused,
                                   const std::function<Result<void, Fault>(LocalWriteBuffer&)>& change);

  // Declared first so it is destroyed last: buffers go before their heap.
  std::unique_ptr<MmapHeap> heap_;
  const WalConfig config_;
  const std::weak_ptr<WalBackend> backend_;
  const WalClock clock_;
  LeakyBucket bucket_;
  SweepBackoff sweep_backoff_;
  platform::rt::SingleFlight<std::uint64_t, Result<void, WalError>> flushes_;
  // Declared last so it is destroyed first: buffers, and the pins they
  // release, go before everything else.
  Buffers buffers_{kBuckets};
};

}  // namespace vorn::core
