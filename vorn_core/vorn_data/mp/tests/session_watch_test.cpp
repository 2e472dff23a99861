// Remote change detection: the diff of two file sets, and the task's passes
// with the backend's parts replaced by fakes.
#include "vorn_core/vorn_data/mp/remote_changes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/crdt/doc.hpp"
#include "platform/rt/runtime.hpp"
#include "platform/rt/time.hpp"

namespace vorn::core::mp {
namespace {

namespace crdt = platform::crdt;
namespace rt = platform::rt;

// Builds a 20-byte id with every byte equal to b; different b values give different ids, and these
// serve as blob ids in the stamps.
sdk::CommitId id(std::uint8_t b) {
  std::array<std::uint8_t, 20> bytes{};
  bytes.fill(b);
  return sdk::CommitId(bytes);
}

// Checks order as well as kind. Taking the last case: the removals m and z come first, sorted.
// Then additions and changes merge in byte order: a.txt sorts before a/b because '.' (0x2E) is
// below '/' (0x2F), and b comes last. a/b is kept under a new blob, so it counts as Changed.
TEST(DiffFiles, RemovalsComeFirstThenAdditionsAndChangesInPathOrder) {
  struct Case {
    const char* what;
    FileStamps before;
    FileStamps after;
    std::vector<FileChange> changes;
  };
  // Equal stamps (same blob and mode) produce no change; a different blob or only a different mode
  // counts as Changed.
  const FileStamp a{id(1), 100644};
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"an added file", {}, {{"x.txt", a}}, {{"x.txt", FileChangeKind::Added}}},
      {"same blob and mode", {{"x.txt", a}}, {{"x.txt", a}}, {}},
      {"new content", {{"x.txt", a}}, {{"x.txt", {id(2), 100644}}}, {{"x.txt", FileChangeKind::Changed}}},
      {"mode only", {{"x.txt", a}}, {{"x.txt", {id(1), 100755}}}, {{"x.txt", FileChangeKind::Changed}}},
      {"a rename",
       {{"a.txt", a}},
       {{"b.txt", a}},
       {{"a.txt", FileChangeKind::Removed}, {"b.txt", FileChangeKind::Added}}},
      {"byte-wise path order, removals first",
       {{"a/b", a}, {"z", a}, {"m", a}},
       {{"a.txt", a}, {"a/b", {id(3), 100644}}, {"b", a}},
       {{"m", FileChangeKind::Removed},
        {"z", FileChangeKind::Removed},
        {"a.txt", FileChangeKind::Added},
        {"a/b", FileChangeKind::Changed},
        {"b", FileChangeKind::Added}}},
  };
  for (const Case& c : cases) {
    // Names the failing case in the test output.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(diff_files(c.before, c.after), c.changes);
  }
}

// The backend's side of the task: a file set to publish and a pending list.
struct FakeBackend {
  // Needed because rebuild and append_pending run on the runtime's threads while the test thread
  // calls set and take.
  std::mutex mu;
  FileStamps files;                  // guarded by mu: what the next rebuild finds
  std::vector<FileChange> pending;   // guarded by mu
  int rebuilds = 0;                  // guarded by mu

  // The hooks capture a shared_ptr to the fake, so the task keeps it alive for as long as it holds
  // them; the release test relies on this.
  WatchHooks hooks(std::shared_ptr<FakeBackend> self) {
    WatchHooks h;
    h.rebuild = [self]() -> boost::asio::awaitable<FileStamps> {
      std::lock_guard lock(self->mu);
      ++self->rebuilds;
      co_return self->files;
    };
    // Appends in call order, so the changes of passes nobody takes pile up in pass order.
    h.append_pending = [self](std::vector<FileChange> changes) {
      std::lock_guard lock(self->mu);
      self->pending.insert(self->pending.end(), changes.begin(), changes.end());
    };
    return h;
  }
  void set(FileStamps f) {
    std::lock_guard lock(mu);
    files = std::move(f);
  }
  // Returns everything pending and leaves the list empty.
  std::vector<FileChange> take() {
    std::lock_guard lock(mu);
    return std::exchange(pending, {});
  }
};

class WatchTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The generation starts at 0, so the first pass publishes 1. The event stream is subscribed
    // before the task is spawned, so no event can be missed.
    auto [tx, rx] = rt::make_watch<std::uint64_t>(0);
    auto [etx, erx] = rt::make_broadcast<MpEvent>(64);
    updates_ = std::move(rx);
    events_ = etx.subscribe();
    notify_ = std::make_shared<rt::Notify>();
    // The task's first pass compares against these initial stamps, keep and gone.
    WatchContext ctx{notify_, fake_->hooks(fake_), {{"keep", {id(1), 100644}}, {"gone", {id(1), 100644}}},
                     std::move(tx), std::make_shared<SessionEvents>(std::move(etx))};
    task_.emplace(rt_.spawn(watch_file_changes(std::move(ctx))));
  }

  // Waits (bounded) for the next generation and returns it.
  std::uint64_t next_generation() {
    // Fails the test on a timeout or a closed channel, then reads the current value either way.
    auto r = rt_.block_on(changed(&*updates_));
    EXPECT_TRUE(r && *r) << "no generation published";
    return updates_->borrow();
  }
  static boost::asio::awaitable<bool> changed(rt::WatchReceiver<std::uint64_t>* rx) {
    auto r = co_await rt::timeout(std::chrono::seconds(20), rx->changed());
    // True only when a new value arrived within the time limit; false on a timeout or when
    // changed() reports an error.
    co_return r.has_value() && r->has_value();
  }
  // The next event (bounded wait): a pass sends it just after it has
  // published its generation.
  std::optional<MpEvent> next_event() {
    auto r = rt_.block_on(rt::timeout(std::chrono::seconds(20), events_->recv()));
    // nullopt when any nested layer is empty, a timeout included.
    if (!r || !*r || !**r) return std::nullopt;
    return ***r;
  }

  // Declared first, so it is destroyed last, after the task and the receivers that use it.
  rt::Runtime rt_{"watch-test", 2};
  std::shared_ptr<FakeBackend> fake_ = std::make_shared<FakeBackend>();
  std::shared_ptr<rt::Notify> notify_;
  std::optional<rt::WatchReceiver<std::uint64_t>> updates_;
  std::optional<rt::BroadcastReceiver<MpEvent>> events_;
  std::optional<WatchTask> task_;
};

// Pass 1 diffs against the initial set: gone is Removed and x.txt is Added. Pass 3 sees keep's
// mode change to Changed. Pass 4 compares against pass 3's set, so x.txt is Removed.
TEST_F(WatchTaskTest, EachPassReportsAgainstTheFilesItPublishedLast) {
  // First pass: one file added, one removed, one kept.
  fake_->set({{"keep", {id(1), 100644}}, {"x.txt", {id(2), 100644}}});
  // Each notify_one starts one pass, and each pass publishes the next generation.
  notify_->notify_one();
  EXPECT_EQ(next_generation(), 1u);
  EXPECT_EQ(fake_->take(),
            (std::vector<FileChange>{{"gone", FileChangeKind::Removed}, {"x.txt", FileChangeKind::Added}}));
  EXPECT_EQ(next_event(), MpEvent(MpEvent::RemoteChange{1}));

  // A pass with nothing changed still publishes a generation.
  notify_->notify_one();
  EXPECT_EQ(next_generation(), 2u);
  EXPECT_TRUE(fake_->take().empty());
  EXPECT_EQ(next_event(), MpEvent(MpEvent::RemoteChange{2}));

  // Changes nobody takes accumulate in pass order.
  fake_->set({{"keep", {id(1), 100755}}, {"x.txt", {id(2), 100644}}});
  notify_->notify_one();
  EXPECT_EQ(next_generation(), 3u);
  fake_->set({{"keep", {id(1), 100755}}});
  notify_->notify_one();
  EXPECT_EQ(next_generation(), 4u);
  // Both events are still waiting in the broadcast buffer, which holds 64.
  EXPECT_EQ(next_event(), MpEvent(MpEvent::RemoteChange{3}));
  EXPECT_EQ(next_event(), MpEvent(MpEvent::RemoteChange{4}));
  EXPECT_EQ(fake_->take(),
            (std::vector<FileChange>{{"keep", FileChangeKind::Changed}, {"x.txt", FileChangeKind::Removed}}));
}

TEST_F(WatchTaskTest, ReleasingTheHandleStopsTheTaskAndFreesWhatItHolds) {
  std::weak_ptr<rt::Notify> held = notify_;
  std::weak_ptr<FakeBackend> backend = fake_;
  notify_.reset();
  fake_.reset();
  // The task's context still holds the Notify after the test drops its own reference.
  ASSERT_FALSE(held.expired());
  task_.reset();
  // Polls for up to 2000 × 5 ms = 10 s while the task winds down.
  for (int i = 0; i < 2000 && (!held.expired() || !backend.expired()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(held.expired());
  EXPECT_TRUE(backend.expired());
  // Its sender went with it.
  auto r = rt_.block_on(changed(&*updates_));
  ASSERT_TRUE(r);
  // Once the sender is gone, changed() returns false instead of timing out.
  EXPECT_FALSE(*r);
}

// Only transactions whose origin is "vorn:mp:remote" signal. Here i=0 is local and i=1 and 2 are
// remote, which makes two signals, but the Notify stores only one wake-up.
TEST(ObserveDocChanges, RemoteCommitsSignalAndSignalsCollapseIntoOneWakeUp) {
  crdt::Doc doc(1);
  auto notify = std::make_shared<rt::Notify>();
  auto sub = observe_doc_changes(doc, notify);
  ASSERT_TRUE(sub);
  rt::Runtime r("notify-test", 1);
  // A local edit alone wakes nobody.
  {
    // Each write sits in its own scope, so its transaction ends before anything waits.
    crdt::WriteTxn t = doc.write("");
    t.get_or_create_map("fs").insert(t, "local", crdt::Any::integer(0));
  }
  // A short wait that has to end without a wake-up.
  auto local = r.block_on(rt::timeout(std::chrono::milliseconds(50), notify->notified()));
  ASSERT_TRUE(local);
  EXPECT_FALSE(*local);
  for (int i = 0; i < 3; ++i) {
    crdt::WriteTxn t = doc.write(i == 0 ? "" : "vorn:mp:remote");
    t.get_or_create_map("fs").insert(t, "k" + std::to_string(i), crdt::Any::integer(i));
  }
  // One stored wake-up: the first wait returns, the second one does not.
  auto first = r.block_on(rt::timeout(std::chrono::seconds(20), notify->notified()));
  EXPECT_TRUE(first);
  auto second = r.block_on(rt::timeout(std::chrono::milliseconds(50), notify->notified()));
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

}  // namespace
}  // namespace vorn::core::mp
