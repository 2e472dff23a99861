/*
 * Tests for WriteWal, a per-inode write buffer overlaid on stored file content, uploaded by
 * flushes and by a time-driven sweep. FakeBackend stands in for the inode layer: it serves stored
 * content and IDs, records every upload in call order, can hold or fail uploads on request, and
 * counts live pins per inode. WalTest runs each WAL coroutine on a two-thread runtime and gives up
 * after 10 s. It hands the WAL a clock of t0_ plus offset_, so tests move time with at() and call
 * sweep() themselves. A typical test seeds a buffer, writes, then flushes, sweeps or removes, and
 * checks state(), the upload log and pin counts.
 */
#include "vorn_core/storage/write_wal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "platform/base/tests/eventually.hpp"
#include "platform/debug/display.hpp"
#include "platform/rt/notify.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/trace/capture_layer.hpp"
#include "sdk/client/vcs_write_types.hpp"
#include "vorn_core/storage/leaky_bucket.hpp"
#include "vorn_core/storage/tests/storage_test_util.hpp"

namespace vorn::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::debug::debug_text;
using platform::testing::eventually;
using platform::debug::display_text;
using platform::rt::Runtime;
using testing::bytes_of;
using Bytes = std::vector<std::uint8_t>;

// Every byte of the ID is b, so tests can compare IDs by one number: stored_oid gives oid(inode's
// low byte), and uploads give oid(0xa0 + uploads so far).
sdk::CommitId oid(std::uint8_t b) {
  sdk::CommitId::Bytes bytes{};
  bytes.fill(b);
  return sdk::CommitId(bytes);
}

// The inode layer's side: stored content per inode, uploads that can be held
// or failed, and live pins counted per inode.
class FakeBackend : public WalBackend {
 public:
  // One recorded call to flush_stored_content; failed attempts are recorded too.
  struct Upload {
    std::uint64_t ino;
    Bytes bytes;
  };

  // seed fills this. stored_oid reports a fault for an inode with no entry, and read_full_blob
  // uses at(), which throws for one.
  std::map<std::uint64_t, std::optional<Bytes>> stored;  // absent: not a blob inode
  // Consumed by exchange, so only the next upload stops; set it before spawning the flush to be
  // held.
  std::atomic<bool> hold{false};
  // Count of upcoming uploads to fail; each still records its bytes before failing.
  std::atomic<int> fail_next{0};
  // What a failing upload returns. REQUIRES: set before uploads start.
  LlError failure = LlError(LlError::Posix{5});
  // A held upload notifies `entered` when it stops and resumes on `release`; tests wait on
  // `entered` before acting on the WAL mid-upload.
  platform::rt::Notify entered, release;

  // The ID depends only on the inode number, not on content: inode 3 gives oid(3) whatever it
  // stores.
  Result<std::optional<sdk::CommitId>, LlError> stored_oid(std::uint64_t ino) override {
    std::lock_guard lock(mu_);
    if (!stored.contains(ino)) return Err(internal_fault("stored_oid called on non-blob inode"));
    return std::optional<sdk::CommitId>(oid(static_cast<std::uint8_t>(ino)));
  }
  asio::awaitable<Result<std::optional<Bytes>, LlError>> read_full_blob(std::uint64_t ino) override {
    std::lock_guard lock(mu_);
    co_return stored.at(ino);
  }
  // The in-flight count is taken before any hold, so two overlapping uploads would show up in
  // max_in_flight.
  asio::awaitable<Result<sdk::CommitId, LlError>> flush_stored_content(std::uint64_t ino, Bytes bytes) override {
    const int now = ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_.load(), now);
    // exchange(false) clears the flag as it reads it, so at most one upload holds per setting of
    // hold.
    if (hold.exchange(false)) {
      entered.notify_one();
      co_await release.notified();
    }
    --in_flight_;
    std::lock_guard lock(mu_);
    uploads_.push_back({ino, bytes});
    // The failure is decided after the attempt is recorded, so uploads() counts failed attempts as
    // well.
    if (fail_next > 0) {
      --fail_next;
      co_return Err(failure);
    }
    // The ID counts every attempt, failed ones included: the first upload gives oid(0xa1), the
    // second oid(0xa2).
    co_return oid(static_cast<std::uint8_t>(0xa0 + uploads_.size()));
  }
  // Each pin adds one to its inode's count when made and takes one away when destroyed. It shares
  // the counts by shared_ptr, so the counts stay valid if the backend goes first.
  std::unique_ptr<WalPin> pin(std::uint64_t ino) override {
    // Pins may outlive the backend (as inode references outlive a dropped layer).
    struct Pin : WalPin {
      std::shared_ptr<PinCounts> counts;
      std::uint64_t ino;
      Pin(std::shared_ptr<PinCounts> c, std::uint64_t i) : counts(std::move(c)), ino(i) { counts->add(ino, 1); }
      ~Pin() override { counts->add(ino, -1); }
    };
    return std::make_unique<Pin>(pins_, ino);
  }

  // Returns a copy taken under the lock, so callers can index it while uploads go on.
  std::vector<Upload> uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
  }
  std::vector<std::uint64_t> upload_order() const {
    std::vector<std::uint64_t> out;
    for (const auto& u : uploads()) out.push_back(u.ino);
    return out;
  }
  int live_pins(std::uint64_t ino) { return pins_->get(ino); }
  // Runs `f` as each pin goes, outside the counts' lock (as an eviction
  // would run). REQUIRES: set before pins are taken.
  void on_pin_release(std::function<void(std::uint64_t)> f) { pins_->on_release = std::move(f); }
  int max_in_flight() const { return max_in_flight_; }

 private:
  mutable std::mutex mu_;
  std::vector<Upload> uploads_;
  // Per-inode pin counts, shared by the backend and every pin it hands out.
  struct PinCounts {
    std::mutex mu;
    std::map<std::uint64_t, int> live;
    std::function<void(std::uint64_t)> on_release;
    // The callback runs after the lock is released. mu is not recursive, so a callback whose work
    // drops another pin would otherwise block on it.
    void add(std::uint64_t ino, int d) {
      {
        std::lock_guard lock(mu);
        live[ino] += d;
      }
      if (d < 0 && on_release) on_release(ino);
    }
    // operator[] makes an unknown inode read as zero pins.
    int get(std::uint64_t ino) {
      std::lock_guard lock(mu);
      return live[ino];
    }
  };
  std::shared_ptr<PinCounts> pins_ = std::make_shared<PinCounts>();
  std::atomic<int> in_flight_{0}, max_in_flight_{0};
};

class WalTest : public ::testing::Test {
 protected:
  using Instant = std::chrono::steady_clock::time_point;

  // A 1 MiB mmap heap named "wal" in the scratch directory backs the WAL. The clock lambda reads
  // offset_ on each call, so at() moves the WAL's notion of now.
  void SetUp() override {
    auto heap = MmapHeap::create(scratch_.path() / "wal", 1024 * 1024);
    ASSERT_TRUE(heap.has_value());
    backend_ = std::make_shared<FakeBackend>();
    WalConfig config;  // 500 ms idle, 500 ms age, 100 ms tick
    wal_ = WriteWal::create(std::move(*heap), config, backend_, [this] { return t0_ + offset_.load(); });
  }
  // Drops the store, then the runtime, while the scratch directory holding the heap file still
  // exists.
  void TearDown() override {
    wal_.reset();
    rt_.reset();
  }

  // Runs `task` on the runtime and waits at most 10 s for it.
  template <class T>
  std::optional<T> run(asio::awaitable<T> task) {
    return join(rt_->spawn(std::move(task)));
  }
  // Waits at most 10 s for a spawned task's result.
  template <class T>
  std::optional<T> join(platform::rt::JoinHandle<T> handle) {
    // On timeout the task is aborted and the test is marked failed. A join that yields no result
    // also becomes nullopt, so callers read nullopt as "hung or failed".
    if (!eventually([&] { return handle.is_finished(); })) {
      handle.abort();
      ADD_FAILURE() << "task did not finish";
      return std::nullopt;
    }
    auto r = rt_->block_on(std::move(handle).join());
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  // run needs a value type to tell completion from timeout, so a void task is wrapped to return
  // true.
  void run_void(asio::awaitable<void> task) {
    auto wrapped = [](asio::awaitable<void> t) -> asio::awaitable<bool> {
      co_await std::move(t);
      co_return true;
    };
    EXPECT_TRUE(run(wrapped(std::move(task))).has_value());
  }
  // Waits at most 10 s for `n` to be notified.
  void wait_notified(platform::rt::Notify& n) { run_void(n.notified()); }

  // Content goes into the backend first because ensure_buffer asks the backend for the inode's
  // stored ID and content. A failure ends the test through ASSERT.
  void seed(std::uint64_t ino, std::string_view content) {
    backend_->stored[ino] = bytes_of(content);
    auto r = run(wal_->ensure_buffer(ino));
    ASSERT_TRUE(r && r->has_value());
  }
  void write(std::uint64_t ino, std::uint64_t offset, std::string_view bytes) {
    auto r = run(wal_->write(ino, offset, bytes_of(bytes)));
    ASSERT_TRUE(r && r->has_value()) << (r ? display_text(r->error()) : "");
  }
  // A task that never finishes reads as Bytes{'?'}, which is neither nullopt (no buffer) nor real
  // content.
  std::optional<Bytes> read(std::uint64_t ino, std::uint64_t offset, std::uint32_t size) {
    return run(wal_->read(ino, offset, size)).value_or(Bytes{'?'});
  }
  // The default mode is kWait. A hung flush becomes an internal "hung" error, so the caller sees a
  // failure.
  Result<void, WalError> flush(std::uint64_t ino, WriteWal::InFlight mode = WriteWal::InFlight::kWait) {
    return run(wal_->flush(ino, mode)).value_or(Err(WalError(Fault::internal("hung"))));
  }
  void at(std::chrono::milliseconds ms) { offset_ = ms; }

  testing::ScratchDir scratch_;
  std::unique_ptr<Runtime> rt_ = std::make_unique<Runtime>("wal-test", 2);
  std::shared_ptr<FakeBackend> backend_;
  std::shared_ptr<WriteWal> wal_;
  const Instant t0_ = std::chrono::steady_clock::now();
  std::atomic<std::chrono::milliseconds> offset_{0ms};
};

// Stored "0123456789" with "abcde" written at 0 and "Z" at 12 gives a 13-byte file whose bytes 10
// and 11 were never written.
TEST_F(WalTest, OverlayReadsSeeWrittenBytesOverStoredContent) {
  seed(7, "0123456789");
  write(7, 0, "abcde");
  write(7, 12, "Z");
  struct Case {
    std::uint64_t offset;
    std::uint32_t size;
    Bytes want;
  };
  // Reads are clipped at the file's end: offset 8 with size 100 returns the five bytes 8 through
  // 12.
  const Case cases[] = {
      {0, 10, bytes_of("abcde56789")},
      {8, 100, Bytes{'8', '9', 0, 0, 'Z'}},  // the gap reads as zeros
      {13, 4, Bytes{}},                       // at the end
      {99, 4, Bytes{}},                       // past the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(read(7, c.offset, c.size), c.want);
  }
  EXPECT_EQ(read(8, 0, 10), std::nullopt);  // no buffer: the caller reads the stored content
}

// A seeded buffer is clean and unpinned, and its stored_oid comes from the backend.
TEST_F(WalTest, WritesCountGenerationsAndKeepFirstDirtyInstant) {
  seed(3, "abc");
  auto clean = wal_->state(3);
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->dirty);
  EXPECT_FALSE(clean->pinned);
  EXPECT_EQ(clean->stored_oid, oid(3));

  at(10ms);
  write(3, 0, "x");
  at(30ms);
  write(3, 1, "y");
  auto st = wal_->state(3);
  // Each change adds one to the generation. dirty_since keeps the first write's instant (10 ms),
  // while last_write follows the latest (30 ms).
  EXPECT_EQ(st->generation, 2u);
  EXPECT_EQ(st->dirty_since, t0_ + 10ms);
  EXPECT_EQ(st->last_write, t0_ + 30ms);
  // A dirty buffer holds exactly one pin, however many writes made it dirty.
  EXPECT_TRUE(st->pinned);
  EXPECT_EQ(backend_->live_pins(3), 1);

  auto t = run(wal_->truncate(3, 3));  // same size still counts as a change
  ASSERT_TRUE(t && t->has_value());
  EXPECT_EQ(wal_->state(3)->generation, 3u);
}

// A flush of a clean buffer uploads nothing. The first real upload returns oid(0xa1), which
// becomes the stored ID, and leaves the buffer clean and unpinned, so a third flush uploads
// nothing more.
TEST_F(WalTest, FlushUploadsDirtyBytesOnceAndReleasesThePin) {
  seed(4, "old");
  ASSERT_TRUE(flush(4).has_value());
  EXPECT_TRUE(backend_->uploads().empty()) << "a clean buffer uploads nothing";

  write(4, 0, "new!");
  ASSERT_TRUE(flush(4).has_value());
  ASSERT_EQ(backend_->uploads().size(), 1u);
  EXPECT_EQ(backend_->uploads()[0].bytes, bytes_of("new!"));
  auto st = wal_->state(4);
  EXPECT_FALSE(st->dirty);
  EXPECT_FALSE(st->pinned);
  EXPECT_EQ(st->stored_oid, oid(0xa1));
  EXPECT_EQ(backend_->live_pins(4), 0);

  ASSERT_TRUE(flush(4).has_value());
  EXPECT_EQ(backend_->uploads().size(), 1u);
}

// The held upload carries "first", and "second" is written while it is held. The finished upload
// must not mark the newer generation clean or drop its pin, and the next flush uploads "second" as
// the second upload.
TEST_F(WalTest, WriteDuringUploadKeepsBufferDirtyForTheNextFlush) {
  seed(5, "");
  write(5, 0, "first");
  backend_->hold = true;
  auto first = rt_->spawn(wal_->flush(5));
  wait_notified(backend_->entered);
  EXPECT_TRUE(wal_->state(5)->flush_started);
  write(5, 0, "second");
  backend_->release.notify_one();
  auto r = join(std::move(first));
  ASSERT_TRUE(r && r->has_value());

  auto st = wal_->state(5);
  EXPECT_TRUE(st->dirty);
  EXPECT_TRUE(st->pinned);
  EXPECT_FALSE(st->flush_started);
  ASSERT_TRUE(flush(5).has_value());
  ASSERT_EQ(backend_->uploads().size(), 2u);
  EXPECT_EQ(backend_->uploads()[1].bytes, bytes_of("second"));
  EXPECT_FALSE(wal_->state(5)->dirty);
}

// A kSkip flush returns at once while another upload is in flight. A kWait sync registers as a
// flush waiter, waits for that flight to end, then uploads v2 itself, making two uploads in all.
TEST_F(WalTest, SyncDuringInFlightFlushWaitsAndUploadsTheNewestBytes) {
  seed(6, "");
  write(6, 0, "v1");
  backend_->hold = true;
  auto sweeper_flush = rt_->spawn(wal_->flush(6, WriteWal::InFlight::kSkip));
  wait_notified(backend_->entered);

  // The sweeper's kind of flush leaves an in-flight buffer alone.
  ASSERT_TRUE(flush(6, WriteWal::InFlight::kSkip).has_value());
  write(6, 0, "v2");
  auto sync = rt_->spawn(wal_->flush(6));
  ASSERT_TRUE(eventually([&] { return wal_->state(6)->flush_waiters == 1; }));
  EXPECT_FALSE(sync.is_finished()) << "a sync returned before its bytes were uploaded";
  backend_->release.notify_one();

  auto swept = join(std::move(sweeper_flush));
  ASSERT_TRUE(swept && swept->has_value());
  auto synced = join(std::move(sync));
  ASSERT_TRUE(synced && synced->has_value());
  ASSERT_EQ(backend_->uploads().size(), 2u);
  EXPECT_EQ(backend_->uploads()[1].bytes, bytes_of("v2"));
  EXPECT_FALSE(wal_->state(6)->dirty);
}

// With fail_next at 2, both the held upload and the waiting sync's own upload fail. The second
// sync reports the Posix(5) error of its own attempt, two attempts are recorded, and the buffer
// stays dirty.
TEST_F(WalTest, SyncWaitingOnAFailedFlightGetsItsOwnUploadResult) {
  seed(9, "");
  write(9, 0, "data");
  backend_->hold = true;
  backend_->fail_next = 2;
  auto first = rt_->spawn(wal_->flush(9));
  wait_notified(backend_->entered);
  auto second = rt_->spawn(wal_->flush(9));
  backend_->release.notify_one();
  auto r1 = join(std::move(first));
  auto r2 = join(std::move(second));
  ASSERT_TRUE(r1 && r2);
  ASSERT_FALSE(r1->has_value());
  ASSERT_FALSE(r2->has_value()) << "the waiting sync must see the failure of its bytes' upload";
  EXPECT_EQ(debug_text(r2->error()), "Backend(Posix(5))");
  EXPECT_EQ(backend_->uploads().size(), 2u);
  EXPECT_TRUE(wal_->state(9)->dirty);
}

// A wait for an upload neither starts one nor returns before the one in
// flight has ended; with none in flight it returns at once.
TEST_F(WalTest, AwaitUploadWaitsForTheFlightInProgressAndUploadsNothing) {
  // await_upload returns false when nothing is in flight and true after waiting out a flight. The
  // held flight carried v1 and v2 was written during it, so the buffer stays dirty and only one
  // upload is recorded.
  seed(10, "");
  write(10, 0, "v1");
  EXPECT_EQ(run(wal_->await_upload(10)), std::optional<bool>(false));
  EXPECT_TRUE(backend_->uploads().empty());
  EXPECT_TRUE(wal_->state(10)->dirty);

  backend_->hold = true;
  auto upload = rt_->spawn(wal_->flush(10));
  wait_notified(backend_->entered);
  write(10, 0, "v2");  // still dirty once the flight ends
  auto waited = rt_->spawn(wal_->await_upload(10));
  ASSERT_TRUE(eventually([&] { return wal_->state(10)->flush_waiters == 1; }));
  EXPECT_FALSE(waited.is_finished());
  backend_->release.notify_one();
  EXPECT_EQ(join(std::move(waited)), std::optional<bool>(true));
  auto flushed = join(std::move(upload));
  ASSERT_TRUE(flushed && flushed->has_value());
  ASSERT_EQ(backend_->uploads().size(), 1u);
  EXPECT_EQ(backend_->uploads()[0].bytes, bytes_of("v1"));
  EXPECT_TRUE(wal_->state(10)->dirty);
}

// Regression: the upload found its buffer again by inode number and
// generation only, so a buffer made anew during the upload was marked clean
// and lost its pin.
TEST_F(WalTest, UploadOfARemovedBufferLeavesItsSuccessorDirtyAndPinned) {
  seed(7, "");
  write(7, 0, "old");
  backend_->hold = true;
  auto first = rt_->spawn(wal_->flush(7));
  wait_notified(backend_->entered);
  // Removing the buffer mid-upload drops it and its pin. The new buffer starts at generation 0, so
  // one write brings it to 1, the same generation as the old buffer in flight.
  wal_->remove(7);
  seed(7, "");
  write(7, 0, "new");  // the same inode and generation as the buffer in flight
  ASSERT_EQ(wal_->state(7)->generation, 1u);
  backend_->release.notify_one();
  auto r = join(std::move(first));
  ASSERT_TRUE(r && r->has_value());

  auto st = wal_->state(7);
  EXPECT_TRUE(st->dirty);
  EXPECT_TRUE(st->pinned);
  EXPECT_FALSE(st->flush_started);
  EXPECT_EQ(st->stored_oid, oid(7)) << "the old upload's ID belongs to the old buffer";
  EXPECT_EQ(backend_->live_pins(7), 1);
  ASSERT_TRUE(flush(7).has_value());
  ASSERT_EQ(backend_->uploads().size(), 2u);
  EXPECT_EQ(backend_->uploads()[1].bytes, bytes_of("new"));
}

// A sync whose caller goes away does not stop the upload it started; a sync
// that joined it still gets its bytes stored.
TEST_F(WalTest, CancelledSyncDoesNotCancelTheUploadOthersWaitFor) {
  // The sync that started the upload is aborted while a second sync waits on it. The upload still
  // completes once, and the waiting sync returns success with the buffer clean.
  seed(8, "");
  write(8, 0, "bytes");
  backend_->hold = true;
  auto first = rt_->spawn(wal_->flush(8));
  wait_notified(backend_->entered);
  auto second = rt_->spawn(wal_->flush(8));
  ASSERT_TRUE(eventually([&] { return wal_->state(8)->flush_waiters == 1; }));
  first.abort();
  ASSERT_TRUE(eventually([&] { return first.is_finished(); }));
  EXPECT_TRUE(wal_->state(8)->flush_started) << "the upload outlives the sync that started it";
  backend_->release.notify_one();
  auto r = join(std::move(second));
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(backend_->uploads().size(), 1u);
  EXPECT_FALSE(wal_->state(8)->dirty);
}

// 10, 20, 30 and 50 are first written at 0 ms. At 500 ms, 10, 20 and 30 have been idle 500 ms, and
// 50, last written at 450 ms, has been dirty 500 ms. 40, first written at 400 ms, is only due at
// 900 ms, once it has been idle 500 ms.
TEST_F(WalTest, SweepUploadsDueBuffersInAscendingOrderOneAtATime) {
  for (std::uint64_t ino : {30, 10, 20, 40, 50, 60}) seed(ino, "");
  for (std::uint64_t ino : {30, 10, 20, 50}) write(ino, 0, "x");
  at(400ms);
  write(40, 0, "recent");  // neither idle nor old enough at 500 ms
  at(450ms);
  write(50, 0, "busy");  // never idle, but dirty for 500 ms at 500 ms
  // 60 stays clean.

  at(499ms);
  run_void(wal_->sweep());
  EXPECT_TRUE(backend_->uploads().empty());

  at(500ms);
  run_void(wal_->sweep());
  // Uploads go in ascending inode order, not write order, and max_in_flight of 1 shows the sweep
  // runs them one at a time.
  EXPECT_EQ(backend_->upload_order(), (std::vector<std::uint64_t>{10, 20, 30, 50}));
  EXPECT_EQ(backend_->max_in_flight(), 1);
  EXPECT_TRUE(wal_->state(40)->dirty);

  at(900ms);
  run_void(wal_->sweep());
  EXPECT_EQ(backend_->upload_order(), (std::vector<std::uint64_t>{10, 20, 30, 50, 40}));
}

// An upload that the service refused for a reason that asking again will
// not change.
LlError service_refusal(sdk::Status::Code code, std::string message) {
  // The status code selects the error's kind: PermissionDenied is treated as final below, while
  // Unavailable and Aborted are retried.
  return LlError(DataError(DataError::Sdk{SdkContext{"modify_file", "a.txt"},
                                          sdk::SdkError(sdk::Status(code, std::move(message)))}));
}

// A failed Posix(5) upload during a sweep logs one warning with four fields, err first and
// next_attempt last. The buffer keeps its dirty state and its pin.
TEST_F(WalTest, FailedSweepUploadWarnsOnceAndKeepsTheBufferDirtyAndPinned) {
  auto capture = platform::trace::install_test_capture();
  ASSERT_NE(capture, nullptr);
  capture->clear();
  seed(11, "");
  write(11, 0, "x");
  backend_->fail_next = 1;
  at(500ms);
  run_void(wal_->sweep());
  auto warns = capture->events_for("vorn_core::write_wal");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, platform::trace::Level::Warn);
  EXPECT_EQ(warns[0].message, "write_wal sweeper: flush failed");
  ASSERT_EQ(warns[0].fields.size(), 4u);
  EXPECT_EQ(debug_text(warns[0].fields[0]),
            debug_text(platform::trace::debug_field("err", WalError(WalError::Backend{LlError(LlError::Posix{5})}))));
  EXPECT_EQ(debug_text(warns[0].fields[3]),
            debug_text(platform::trace::field("next_attempt", "after the next write or sync of the file")));
  auto st = wal_->state(11);
  EXPECT_TRUE(st->dirty);
  EXPECT_FALSE(st->flush_started);
  EXPECT_TRUE(st->pinned);

  // A local failure is final: no retry at the next ticks, until a write.
  at(600ms);
  run_void(wal_->sweep());
  EXPECT_EQ(backend_->upload_order(), (std::vector<std::uint64_t>{11}));
  // The write at 600 ms lifts the block. At 1200 ms the buffer has been idle 600 ms, and with
  // fail_next spent the upload succeeds without another warning.
  write(11, 1, "y");
  at(1200ms);
  run_void(wal_->sweep());
  EXPECT_EQ(backend_->upload_order(), (std::vector<std::uint64_t>{11, 11}));
  EXPECT_FALSE(wal_->state(11)->dirty);
  EXPECT_EQ(capture->events_for("vorn_core::write_wal").size(), 1u);
}

// Twenty dirty files under a lasting refusal: each is tried once, not at
// every tick; a write to one of them tries that one again.
TEST_F(WalTest, LastingFinalRefusalIsNotRetriedUntilTheFileIsWrittenAgain) {
  // Sweeps run from 500 ms to 5500 ms, and each of the 20 inodes is tried exactly once, at 500 ms.
  // The write to 105 happens at 5500 ms, so at 6100 ms that buffer is idle past 500 ms and is
  // tried again; it fails and stays dirty.
  backend_->failure = service_refusal(sdk::Status::Code::PermissionDenied, "no");
  backend_->fail_next = 1000;
  for (std::uint64_t ino = 100; ino < 120; ++ino) {
    seed(ino, "");
    write(ino, 0, "x");
  }
  for (int tick = 5; tick <= 55; ++tick) {  // 5 s of 100 ms ticks
    at(std::chrono::milliseconds(tick * 100));
    run_void(wal_->sweep());
  }
  EXPECT_EQ(backend_->uploads().size(), 20u);
  write(105, 0, "again");
  at(6100ms);
  run_void(wal_->sweep());
  EXPECT_EQ(backend_->upload_order().back(), 105u);
  EXPECT_EQ(backend_->uploads().size(), 21u);
  EXPECT_TRUE(wal_->state(105)->dirty);
}

// A transient failure is retried after a wait that doubles with each
// failure (1 s, 2 s, 4 s, ..); a success ends the back-off.
class WalBackoffTest : public WalTest, public ::testing::WithParamInterface<sdk::Status> {};

// The first attempt comes at 500 ms and fails, then waits of 1 s, 2 s and 4 s give 1500, 3500 and
// 7500 ms. fail_next of 3 lets the fourth attempt succeed, leaving the buffer clean.
TEST_P(WalBackoffTest, TransientFailuresBackOffExponentiallyThenTheUploadLands) {
  backend_->failure = service_refusal(GetParam().code, GetParam().message);
  backend_->fail_next = 3;
  seed(7, "");
  write(7, 0, "x");
  std::vector<int> attempts_at;
  for (int tick = 5; tick <= 100; ++tick) {
    at(std::chrono::milliseconds(tick * 100));
    const std::size_t before = backend_->uploads().size();
    run_void(wal_->sweep());
    if (backend_->uploads().size() > before) attempts_at.push_back(tick * 100);
  }
  EXPECT_EQ(attempts_at, (std::vector<int>{500, 1500, 3500, 7500}));
  EXPECT_FALSE(wal_->state(7)->dirty);
}

// Both an Unavailable status and an Aborted status whose message starts with
// sdk::kModifiedElsewhere must take the back-off path.
INSTANTIATE_TEST_SUITE_P(
    Retryable, WalBackoffTest,
    ::testing::Values(sdk::Status(sdk::Status::Code::Unavailable, "down"),
                      sdk::Status(sdk::Status::Code::Aborted, std::string(sdk::kModifiedElsewhere) + " (..)")));

// remove drops the buffer and its pin. Afterwards a read finds no buffer, and a flush of that
// inode succeeds without uploading.
TEST_F(WalTest, RemoveDiscardsBufferAndReleasesPin) {
  seed(12, "abc");
  write(12, 0, "z");
  EXPECT_EQ(backend_->live_pins(12), 1);
  wal_->remove(12);
  EXPECT_EQ(wal_->state(12), std::nullopt);
  EXPECT_EQ(backend_->live_pins(12), 0);
  EXPECT_EQ(read(12, 0, 3), std::nullopt);
  ASSERT_TRUE(flush(12).has_value());
  EXPECT_TRUE(backend_->uploads().empty());
  wal_->remove(12);  // removing twice is harmless
}

// A pin's release may re-enter the store (an eviction removes the buffer):
// every way a pin goes releases it outside the bucket lock, so reading the
// same inode's buffer from there neither deadlocks nor fails.
TEST_F(WalTest, PinsGoOutsideTheBucketLockSoTheirReleaseMayReenterTheStore) {
  // The callback holds the store weakly so it does not keep the store alive. reentered counts the
  // releases that reached a live store, and each case must release exactly one pin.
  std::weak_ptr<WriteWal> store = wal_;
  std::map<std::uint64_t, int> reentered;
  backend_->on_pin_release([store, &reentered](std::uint64_t ino) {
    if (auto wal = store.lock()) {
      (void)wal->state(ino);
      (void)wal->content(ino);
      ++reentered[ino];
    }
  });
  struct Case {
    const char* name;
    std::uint64_t ino;
    std::function<void(std::uint64_t)> release;
  };
  const std::vector<Case> cases = {
      {"flush", 21, [this](std::uint64_t ino) { ASSERT_TRUE(flush(ino).has_value()); }},
      {"remove", 22, [this](std::uint64_t ino) { wal_->remove(ino); }},
      {"put_stored", 23,
       [this](std::uint64_t ino) { ASSERT_TRUE(wal_->put_stored(ino, bytes_of("new"), oid(9)).has_value()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.ino, "abc");
    write(c.ino, 0, "z");
    ASSERT_EQ(backend_->live_pins(c.ino), 1);
    c.release(c.ino);
    EXPECT_EQ(backend_->live_pins(c.ino), 0);
    EXPECT_EQ(reentered[c.ino], 1);
  }
}

// remove_clean returns true when no buffer is left, whether a clean one was removed or none
// existed. It returns false for a dirty buffer and keeps it, with its pin and its content ("zef").
TEST_F(WalTest, RemoveCleanKeepsDirtyBuffers) {
  seed(12, "abc");
  seed(13, "def");
  write(13, 0, "z");
  EXPECT_TRUE(wal_->remove_clean(12));
  EXPECT_EQ(wal_->state(12), std::nullopt);
  EXPECT_FALSE(wal_->remove_clean(13));
  ASSERT_TRUE(wal_->state(13).has_value());
  EXPECT_TRUE(wal_->state(13)->dirty);
  EXPECT_EQ(backend_->live_pins(13), 1);
  EXPECT_EQ(read(13, 0, 3), bytes_of("zef"));
  EXPECT_TRUE(wal_->remove_clean(14));  // no buffer
}

// Write and truncate on inode 2, which has no buffer, fail with an internal-bug error. An offset
// of UINT64_MAX plus one byte overflows. ensure_buffer on inode 99, which has no stored entry,
// passes on the backend's fault and makes no buffer.
TEST_F(WalTest, Errors) {
  seed(1, "abc");
  auto missing = run(wal_->write(2, 0, bytes_of("x")));
  ASSERT_TRUE(missing && !missing->has_value());
  EXPECT_EQ(display_text(missing->error()).rfind("internal vorn bug: wal write: key missing on update (at ", 0), 0u);
  auto missing_t = run(wal_->truncate(2, 1));
  ASSERT_TRUE(missing_t && !missing_t->has_value());
  EXPECT_EQ(display_text(missing_t->error()).rfind("internal vorn bug: wal truncate: key missing on update (at ", 0),
            0u);
  auto overflow = run(wal_->write(1, UINT64_MAX, bytes_of("x")));
  ASSERT_TRUE(overflow && !overflow->has_value());
  EXPECT_EQ(display_text(overflow->error()).rfind("internal vorn bug: write offset overflow (at ", 0), 0u);

  auto non_blob = run(wal_->ensure_buffer(99));
  ASSERT_TRUE(non_blob && !non_blob->has_value());
  EXPECT_EQ(debug_text(non_blob->error()).rfind(R"(Backend(Fault(Internal("stored_oid called on non-blob inode")", 0),
            0u)
      << debug_text(non_blob->error());
  EXPECT_EQ(wal_->state(99), std::nullopt);

  write(1, 0, "x");
  // Once the fixture's reference to the backend is gone, calls that need the backend fail with the
  // "dropped" fault, and the dirty buffer stays dirty.
  backend_.reset();  // the inode layer is gone
  for (auto r : {run(wal_->ensure_buffer(5)), run(wal_->flush(1))}) {
    ASSERT_TRUE(r && !r->has_value());
    const LlError ll = r->error();
    EXPECT_EQ(display_text(ll).rfind(
                  "internal vorn bug: VornLL dropped before WAL backend call (at vorn_core/storage/write_wal.cpp:", 0),
              0u)
        << display_text(ll);
  }
  EXPECT_TRUE(wal_->state(1)->dirty);
}

// A second start logs one warning and is ignored. A sweeper run on a weak_ptr ends once the store
// is dropped. Dropping the store does not upload the dirty buffer, and it deletes the "wal" heap
// file.
TEST_F(WalTest, SweeperEndsOnceTheStoreIsDropped) {
  auto capture = platform::trace::install_test_capture();
  capture->clear();
  LeakyBucket::start(wal_, *rt_);
  LeakyBucket::start(wal_, *rt_);
  auto warns = capture->events_for("vorn_core::leaky_bucket");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "LeakyBucket::start called twice; ignoring");
  EXPECT_TRUE(wal_->bucket().started());

  std::weak_ptr<WriteWal> weak = wal_;
  auto task = rt_->spawn(LeakyBucket::run(1ms, weak));
  seed(13, "");
  write(13, 0, "x");
  wal_.reset();
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(backend_->uploads().empty()) << "dropping the store discards, never flushes";
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "wal"));
}

}  // namespace
}  // namespace vorn::core
