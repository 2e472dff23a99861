/*
 * Keeps each file's pending content in a heap-backed buffer, keyed by inode number, and moves it
 * between clean and dirty. `ensure_buffer` seeds a clean buffer from the backend. `write` and
 * `truncate` go through `update_dirty`, which takes an inode pin before a buffer first turns
 * dirty. `flush` runs `upload` once per inode through `flushes_`, and `upload` clears the dirty
 * flag only when the buffer's id and generation still match its snapshot. `sweep` picks idle or
 * aged dirty buffers and flushes them with backoff. Bucket entries sit in narrow blocks so that
 * pins and dropped buffers are destroyed after the lock is gone.
 */
#include "vorn_core/storage/write_wal.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "platform/debug/display.hpp"
#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"

namespace vorn::core {

namespace asio = boost::asio;

namespace {

// Message of the internal fault returned whenever the weak backend handle no longer locks.
constexpr std::string_view kBackendGone = "VornLL dropped before WAL backend call";

// Clamps the range to the buffer without computing offset + size, which could wrap. With 10 bytes,
// offset 8 and size 5 give start 8 and, since 5 > 2, end 10, so two bytes are copied. Offset 20
// gives start 10 and an empty copy, and size 0 gives an empty copy.
std::vector<std::uint8_t> copy_range(std::span<const std::uint8_t> all, std::uint64_t offset, std::uint64_t size) {
  const std::uint64_t len = all.size();
  const std::uint64_t start = std::min(offset, len);
  const std::uint64_t end = size > len - start ? len : start + size;
  return {all.begin() + static_cast<std::ptrdiff_t>(start), all.begin() + static_cast<std::ptrdiff_t>(end)};
}

// Buffer identities: unique within the process, never reused.
std::atomic<std::uint64_t> next_buffer_id{1};

}  // namespace

// Ends an upload whatever way it ends (success, failure, or its task
// aborted): clears `flush_started` if the buffer it uploads is still there.
class WriteWal::FlightGuard {
 public:
  // Holds the store by shared_ptr so that `buffers_` is still alive when the destructor runs at
  // the end of the upload task.
  FlightGuard(std::shared_ptr<WriteWal> wal, std::uint64_t ino, std::uint64_t buffer_id)
      : wal_(std::move(wal)), ino_(ino), buffer_id_(buffer_id) {}
  FlightGuard(const FlightGuard&) = delete;
  FlightGuard& operator=(const FlightGuard&) = delete;
  // Matches by buffer id, not inode alone: a buffer that replaced the uploaded one meanwhile keeps
  // its own `flush_started` as it is.
  ~FlightGuard() {
    auto e = wal_->buffers_.entry(ino_);
    if (e.exists() && e.value().id == buffer_id_) e.value().flush_started = false;
  }

 private:
  std::shared_ptr<WriteWal> wal_;
  std::uint64_t ino_;
  std::uint64_t buffer_id_;
};

// An empty `clock` falls back to steady_clock::now, so `clock_` can always be called.
WriteWal::WriteWal(std::unique_ptr<MmapHeap> heap, WalConfig config, std::weak_ptr<WalBackend> backend,
                   WalClock clock)
    : heap_(std::move(heap)),
      config_(std::move(config)),
      backend_(std::move(backend)),
      clock_(clock ? std::move(clock) : WalClock([] { return std::chrono::steady_clock::now(); })) {}

// Uses `new` because the constructor is private; the store must live in a shared_ptr for
// `shared_from_this` in `flush` and `upload`.
std::shared_ptr<WriteWal> WriteWal::create(std::unique_ptr<MmapHeap> heap, WalConfig config,
                                           std::weak_ptr<WalBackend> backend, WalClock clock) {
  return std::shared_ptr<WriteWal>(
      new WriteWal(std::move(heap), std::move(config), std::move(backend), std::move(clock)));
}

// Buffers (and the pins they release) go first: `buffers_` is the last member.
WriteWal::~WriteWal() = default;

// Turns a dropped inode layer into a Backend error instead of a call through a null pointer.
Result<std::shared_ptr<WalBackend>, WalError> WriteWal::upgrade() const {
  auto backend = backend_.lock();
  if (!backend) return Err(WalError(WalError::Backend{internal_fault(kBackendGone)}));
  return backend;
}

// Returns at once when a buffer exists. Otherwise the checks and awaits below run unlocked, so
// another task may insert a buffer for the same inode first, and that buffer is kept. With
// `Seed::kEmpty`, or when the backend reports no content, the new buffer starts with zero bytes.
asio::awaitable<Result<void, WalError>> WriteWal::ensure_buffer(std::uint64_t ino, Seed seed) {
  if (buffers_.contains(ino)) co_return Result<void, WalError>{};
  VORN_CO_TRY(auto backend, upgrade());
  auto oid = backend->stored_oid(ino);
  if (!oid) co_return Err(WalError(WalError::Backend{std::move(oid).error()}));
  std::optional<std::vector<std::uint8_t>> content;
  if (seed == Seed::kStored) {
    auto stored = co_await backend->read_full_blob(ino);
    if (!stored) co_return Err(WalError(WalError::Backend{std::move(stored).error()}));
    content = std::move(*stored);
  }
  // Drops the strong reference before the heap copy, so the store holds the inode layer only for
  // the duration of the backend calls.
  backend.reset();

  std::span<const std::uint8_t> bytes;
  if (content) bytes = *content;
  auto data = HeapBuf::from_slice(*heap_, bytes);
  if (!data) co_return Err(WalError(Fault::system(std::move(data).error())));

  LocalWriteBuffer fresh;
  // A new buffer starts clean, unpinned and at generation 0; its fresh id means no older upload's
  // guard or id check can match it.
  fresh.id = next_buffer_id.fetch_add(1, std::memory_order_relaxed);
  fresh.last_write = fresh.dirty_since = clock_();
  fresh.data = std::move(*data);
  // A conflicted file has no stored blob and records a default-constructed CommitId.
  fresh.stored_oid = oid->value_or(sdk::CommitId());
  {
    auto e = buffers_.entry(ino);
    if (!e.exists()) e.emplace(std::move(fresh));  // a buffer inserted meanwhile stays
  }
  co_return Result<void, WalError>{};
}

Result<void, Fault> WriteWal::update_dirty(std::uint64_t ino, std::string_view op, std::optional<Fault> refused,
                                           const std::function<Result<void, Fault>(LocalWriteBuffer&)>& change) {
  // One timestamp serves both `dirty_since` and `last_write`, taken before any pin is fetched.
  const auto now = clock_();
  // Released after the bucket lock (declared before it): pin releases may
  // evict the inode and re-enter the store.
  std::unique_ptr<WalPin> spare_pin, old_pin;
  // Runs at most twice. The first pass finds a clean buffer with no pin in hand, leaves the lock,
  // fetches a pin and retries, and the retry always applies the change. If another writer dirtied
  // the buffer meanwhile, the unused spare pin is released on return.
  while (true) {
    {
      auto e = buffers_.entry(ino);
      if (!e.exists()) return Err(Fault::internal(fmt::format("wal {}: key missing on update", op)));
      // Checked after the existence test, so a missing buffer is reported first, even for a
      // refused write.
      if (refused) return Err(std::move(*refused));
      if (e.value().dirty || spare_pin) {
        LocalWriteBuffer& buf = e.value();
        // A failing change returns here, before the flags, times or generation move.
        VORN_TRY_VOID(change(buf));
        if (!buf.dirty) {
          buf.dirty_since = now;
          // The buffer now holds the pin taken outside the lock; any previous pin moves to
          // `old_pin` and is released after the lock.
          old_pin = std::exchange(buf.pin, std::move(spare_pin));
          buf.dirty = true;
        }
        buf.last_write = now;
        // Every successful change bumps the generation, which is how `upload` notices writes that
        // arrived during its upload.
        buf.generation += 1;
        return {};
      }
    }
    // Turning dirty needs a pin, which is never taken under the bucket lock.
    auto backend = upgrade();
    if (!backend) return Err(Fault::internal(kBackendGone));
    // Taken with no bucket lock held, because pinning goes through the inode layer.
    spare_pin = (*backend)->pin(ino);
    if (!spare_pin) return Err(Fault::internal(fmt::format("wal {}: inode to pin is gone", op)));
  }
}

asio::awaitable<Result<std::uint32_t, Fault>> WriteWal::write(std::uint64_t ino, std::uint64_t offset,
                                                              std::vector<std::uint8_t> bytes) {
  const std::uint64_t n = bytes.size();
  std::optional<Fault> refused;
  // Refuses when offset + n would wrap past UINT64_MAX; for example, offset UINT64_MAX - 2 with 4
  // bytes.
  if (offset > UINT64_MAX - n) refused = Fault::internal("write offset overflow");
  auto write_bytes = [&](LocalWriteBuffer& buf) -> Result<void, Fault> {
    // Runs under the bucket lock inside `update_dirty`. Capturing `offset` and `bytes` by
    // reference holds because `update_dirty` runs synchronously within this frame.
    auto written = buf.data.write_at(*heap_, offset, bytes);
    if (!written) return Err(Fault::system(std::move(written).error()));
    return {};
  };
  VORN_CO_TRY_VOID(update_dirty(ino, "write", std::move(refused), write_bytes));
  // The count is reported in 32 bits: a 5,000,000,000-byte write returns 4,294,967,295, although
  // every byte was written.
  co_return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
}

asio::awaitable<Result<void, Fault>> WriteWal::truncate(std::uint64_t ino, std::uint64_t size) {
  auto resize = [&](LocalWriteBuffer& buf) -> Result<void, Fault> {
    auto resized = buf.data.resize(*heap_, size);
    if (!resized) return Err(Fault::system(std::move(resized).error()));
    return {};
  };
  // Completes without suspending, since `update_dirty` is synchronous.
  co_return update_dirty(ino, "truncate", std::nullopt, resize);
}

Result<void, Fault> WriteWal::put_stored(std::uint64_t ino, std::span<const std::uint8_t> bytes, sdk::CommitId oid) {
  // Copies into the heap before taking the lock, so a failed allocation leaves the current buffer
  // untouched.
  auto data = HeapBuf::from_slice(*heap_, bytes);
  if (!data) return Err(Fault::system(std::move(data).error()));
  LocalWriteBuffer fresh;
  // A fresh id makes an upload of the replaced buffer that is still in flight fail its id check,
  // so it neither cleans this buffer nor clears its flag.
  fresh.id = next_buffer_id.fetch_add(1, std::memory_order_relaxed);
  fresh.last_write = fresh.dirty_since = clock_();
  fresh.data = std::move(*data);
  fresh.stored_oid = oid;
  {
    auto e = buffers_.entry(ino);
    // Swapping moves the old buffer, with its pin, into `fresh`, which outlives the entry and so
    // is destroyed after the lock is released.
    if (e.exists())
      std::swap(e.value(), fresh);
    else
      e.emplace(std::move(fresh));
  }
  return {};  // the replaced buffer (now in `fresh`) goes here, after the lock
}

// Copies under the bucket lock; `visit` yields none when the inode has no buffer.
std::optional<std::vector<std::uint8_t>> WriteWal::content(std::uint64_t ino) const {
  return buffers_.visit(ino, [](const LocalWriteBuffer& buf) {
    auto bytes = buf.data.bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  });
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> WriteWal::read(std::uint64_t ino, std::uint64_t offset,
                                                                          std::uint32_t size) {
  // Clamped by copy_range: a read past the end gives a short or empty copy, not none.
  auto copy = [offset, size](const LocalWriteBuffer& buf) { return copy_range(buf.data.bytes(), offset, size); };
  co_return buffers_.visit(ino, copy);
}

asio::awaitable<Result<void, WalError>> WriteWal::flush(std::uint64_t ino, InFlight in_flight) {
  // Keeps the store alive for the upload task, which may outlive this coroutine when its caller is
  // cancelled.
  auto self = shared_from_this();
  // Whether the buffer needs an upload now: dirty, and for the sweeper not
  // in flight (a flight that starts right after this check is joined and
  // waited for once).
  auto wanted = [this, ino, in_flight](const LocalWriteBuffer& buf) {
    // For kWait only `dirty` matters. For kSkip, a set `flush_started` or an upload already
    // registered in `flushes_` means the inode is left alone.
    return buf.dirty && !(in_flight == InFlight::kSkip && (buf.flush_started || flushes_.in_flight(ino)));
  };
  while (true) {
    // A missing buffer makes `visit` return none, which counts as nothing to flush.
    if (!buffers_.visit(ino, wanted).value_or(false)) co_return Result<void, WalError>{};
    auto upload = [self, ino] { return self->upload(ino); };
    auto joined = co_await flushes_.run(ino, std::move(upload));
    // An empty result means the upload task ended without producing one.
    if (!joined) co_return Err(WalError(Fault::internal("wal flush: upload ended without a result")));
    // When `led` is set, the snapshot was taken after this call began, so it covers every earlier
    // write, and its result is returned as is.
    if (joined->led) co_return *joined->value;
    // The sweeper accepts an upload it merely joined.
    if (in_flight == InFlight::kSkip) co_return Result<void, WalError>{};
    // A sync that found an upload in flight: that snapshot may predate its
    // bytes, so it flushes again while the buffer is dirty.
  }
}

asio::awaitable<bool> WriteWal::await_upload(std::uint64_t ino) {
  // Checks first so that no new flight starts when none runs. The empty task passed to `run`
  // executes only if the flight ended between this check and the join.
  if (!flushes_.in_flight(ino)) co_return false;
  // Joins the flight; when it ended just now, this empty one takes its place
  // and ends at once.
  auto nothing = []() -> asio::awaitable<Result<void, WalError>> { co_return Result<void, WalError>{}; };
  (void)co_await flushes_.run(ino, std::move(nothing));
  co_return true;
}

// Takes the snapshot, id and generation under the lock and sets `flush_started`. A missing or
// already clean buffer returns success without a backend call.
asio::awaitable<Result<void, WalError>> WriteWal::upload(std::uint64_t ino) {
  std::vector<std::uint8_t> snapshot;
  std::uint64_t generation = 0;
  std::uint64_t buffer_id = 0;
  {
    auto e = buffers_.entry(ino);
    if (!e.exists() || !e.value().dirty) co_return Result<void, WalError>{};
    LocalWriteBuffer& buf = e.value();
    buf.flush_started = true;
    auto bytes = buf.data.bytes();
    snapshot.assign(bytes.begin(), bytes.end());
    generation = buf.generation;
    buffer_id = buf.id;
  }

  // Created after the lock is released, because its destructor takes the lock again. It precedes
  // the first step that can fail, so every later exit clears `flush_started`.
  FlightGuard flight(shared_from_this(), ino, buffer_id);
  VORN_CO_TRY(auto backend, upgrade());
  auto uploaded = co_await backend->flush_stored_content(ino, std::move(snapshot));
  // Drops the backend reference before relocking the bucket.
  backend.reset();
  // A failed upload changes nothing: the buffer stays dirty, keeps its pin and its old stored_oid.
  if (!uploaded) co_return Err(WalError(WalError::Backend{std::move(uploaded).error()}));

  std::unique_ptr<WalPin> released;  // released after the lock: it may evict the inode
  {
    // For example, a snapshot at generation 7 followed by a write during the upload leaves
    // generation 8. The check then fails, the buffer stays dirty and pinned, and the next flush
    // uploads generation 8.
    auto e = buffers_.entry(ino);
    // Only the buffer that was uploaded, unchanged since: a buffer made anew
    // for the same inode meanwhile keeps its bytes dirty and its pin.
    if (e.exists() && e.value().id == buffer_id && e.value().generation == generation) {
      e.value().dirty = false;
      e.value().stored_oid = *uploaded;
      // Cleaning gives up the pin, since a clean buffer holds none.
      released = std::move(e.value().pin);
    }
  }
  // Released explicitly after the entry's block, because releasing may evict the inode and call
  // `remove`, which takes a bucket lock.
  released.reset();
  co_return Result<void, WalError>{};
}

void WriteWal::remove(std::uint64_t ino) {
  // The removed buffer's pin and heap bytes go when `removed` is destroyed at the end of this
  // function.
  std::optional<LocalWriteBuffer> removed = buffers_.remove(ino);  // dropped here, after the lock
}

bool WriteWal::remove_clean(std::uint64_t ino) {
  std::optional<LocalWriteBuffer> removed;  // dropped after the lock (declared before the guard)
  auto e = buffers_.entry(ino);
  if (!e.exists()) return true;
  // A dirty buffer is kept with its pin and bytes, so this path never discards unflushed writes.
  if (e.value().dirty) return false;
  removed = e.remove();
  return true;
}

asio::awaitable<void> WriteWal::sweep() {
  // One clock reading decides which buffers are due; the failure time is read afresh after each
  // flush.
  const auto now = clock_();
  auto elapsed = [&](LocalWriteBuffer::Instant since, std::chrono::milliseconds limit) {
    // A stamp later than `now`, from a write after this reading, counts as not elapsed rather than
    // producing a negative duration.
    return now >= since && now - since >= limit;
  };
  std::vector<SweepBackoff::Buffer> due;
  std::vector<std::uint64_t> dirty;
  // Collects while visiting the buckets and flushes only afterwards, since flushing awaits.
  buffers_.for_each([&](std::uint64_t ino, const LocalWriteBuffer& buf) {
    if (buf.dirty) dirty.push_back(ino);
    if (buf.dirty && !buf.flush_started &&
        (elapsed(buf.last_write, config_.flush_idle) || elapsed(buf.dirty_since, config_.flush_max_age)))
      due.push_back({ino, buf.id, buf.generation});
  });
  // Sorted before `keep_only`, which receives the inodes dirty at this sweep in ascending order.
  std::sort(dirty.begin(), dirty.end());
  sweep_backoff_.keep_only(dirty);
  // Flushes go in ascending inode order, each awaited before the next.
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.ino < b.ino; });
  for (const SweepBackoff::Buffer& b : due) {
    // The backoff sees the buffer's id and generation, so it can tell a held-back buffer from a
    // changed or new one.
    if (!sweep_backoff_.ready(b, now)) continue;
    // With kSkip, an upload that started since the scan is left alone and counts as success.
    auto flushed = co_await flush(b.ino, InFlight::kSkip);
    if (flushed) {
      sweep_backoff_.succeeded(b.ino);
      continue;
    }
    // `sweeper_retryable` classifies the error; without a `retry_after`, the log says the next
    // attempt waits for a write or sync.
    const auto decision = sweep_backoff_.failed(b, clock_(), sweeper_retryable(flushed.error()));
    const std::string next = decision.retry_after
                                 ? fmt::format("in {}ms", decision.retry_after->count())
                                 : std::string("after the next write or sync of the file");
    platform::trace::event(platform::trace::Level::Warn, "vorn_core::write_wal", "write_wal sweeper: flush failed",
                           {platform::trace::debug_field("err", flushed.error()), platform::trace::field("ino", b.ino),
                            platform::trace::field("failures", std::uint64_t{decision.failures}),
                            platform::trace::field("next_attempt", next)});
  }
}

std::vector<std::uint64_t> WriteWal::dirty_inodes() const {
  std::vector<std::uint64_t> dirty;
  buffers_.for_each([&](std::uint64_t ino, const LocalWriteBuffer& buf) {
    if (buf.dirty) dirty.push_back(ino);
  });
  std::sort(dirty.begin(), dirty.end());
  return dirty;
}

std::optional<WalBufferState> WriteWal::state(std::uint64_t ino) const {
  auto seen = [this, ino](const LocalWriteBuffer& b) {
    // `callers` counts the upload's leader together with its joiners, so 3 callers report 2
    // waiters and no flight reports 0.
    const std::size_t callers = flushes_.callers(ino);
    return WalBufferState{b.generation, b.dirty,      b.flush_started, b.pin != nullptr, callers == 0 ? 0 : callers - 1,
                          b.stored_oid, b.last_write, b.dirty_since};
  };
  return buffers_.visit(ino, seen);
}

}  // namespace vorn::core
