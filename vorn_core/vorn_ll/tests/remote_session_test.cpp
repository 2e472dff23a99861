// Two inode layers in one multiplayer session of the fake service (the
// production doors: the REST session request, MpBackend over the session
// server): both read the change's files from the shared document, and a
// write synced through one is reported to the other's notifier and read
// there, also through a pin taken before it.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "sdk/client/tests/fake_service.hpp"
#include "vorn_core/vorn_ll/tests/ll_service_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::display_text;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

class RemoteSessionTest : public LlServiceFixture {
 protected:
  void SetUp() override {
    LlServiceFixture::SetUp();
    info_ = svc_->fixture({{"repo", "acme/site"},
                           {"id", "r-site"},
                           {"files", {{"a.txt", "one\n"}}},
                           {"changes",
                            {{"wip",
                              {{"from", "main"},
                               {"files",
                                {{"a.txt", "two\n"},
                                 {"d/b.txt", "b\n"},
                                 {"keep/k.txt", "k\n"},
                                 {"gone.txt", "g\n"},
                                 {"old/x.txt", "x\n"},
                                 {"old/sub/y.txt", "y\n"}}}}}}}});
  }
  void TearDown() override {
    // The layers (and their sessions' last handles) before the runtime.
    a_.reset();
    b_.reset();
  }
  // The sessions' tasks run on the fixture's runtime, which outlives them.
  DataServices services() override { return sdk_data_services(*runtime_); }

  std::shared_ptr<VornLL> layer(const std::shared_ptr<RecordingNotifier>& notifier) {
    VornFsConfig cfg = config({org_config("acme", "k")});
    cfg.api_base_url = "http://127.0.0.1:" + std::to_string(svc_->rest_port());
    cfg.vcs_url = svc_->grpc_endpoint();
    cfg.wal.flush_idle = cfg.wal.flush_max_age = std::chrono::hours(1);
    auto built = create(std::move(cfg), notifier);
    EXPECT_TRUE(built.has_value()) << display_text(built.error());
    if (!built) return nullptr;
    notifier->attach(*built);
    auto ll = std::move(*built);
    const sdk::ChangeId wip = change_from_hex(info_["changes"]["wip"]["id"].get<std::string>());
    auto switched = run_awaitable(ll->edit_change("acme", "site", sdk::Rev::Change{wip}, true));
    EXPECT_TRUE(switched.has_value()) << display_text(switched.error());
    return ll;
  }

  // The inode at `path` below the repository root; `pins` keeps the pins.
  static std::uint64_t at(VornLL& ll, const std::string& path, std::vector<InodeRef>& pins) {
    std::uint64_t current = kAcmeIno;
    std::string rest = "site/" + path;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string name = rest.substr(0, slash);
      rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
      auto found = run_awaitable(ll.lookup(current, name));
      EXPECT_TRUE(found.has_value()) << name << ": " << display_text(found.error());
      if (!found) return 0;
      current = found->second.addr;
      pins.push_back(std::move(found->first));
    }
    return current;
  }
  static std::string read(VornLL& ll, const std::string& path) {
    std::vector<InodeRef> pins;
    const std::uint64_t ino = at(ll, path, pins);
    if (ino == 0) return "(missing)";
    auto bytes = run_awaitable(ll.read(ino, 0, 1 << 20));
    EXPECT_TRUE(bytes.has_value()) << display_text(bytes.error());
    return bytes ? text_of(*bytes) : "(failed)";
  }

  // Waits until `n` has been told of a change of each of `paths`, over any
  // number of passes.
  static bool reported_all(const RecordingNotifier& n, const std::vector<std::string>& paths) {
    for (int i = 0; i < 20000; ++i) {
      std::vector<std::string> seen;
      for (const auto& c : n.remote_changes())
        for (const FileChange& f : c.changes) seen.push_back(f.path);
      if (std::ranges::all_of(paths, [&](const std::string& p) { return std::ranges::find(seen, p) != seen.end(); }))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const auto& c : n.remote_changes())
      for (const FileChange& f : c.changes) ADD_FAILURE() << "reported: " << f.path;
    return false;
  }

  nlohmann::json info_;
  std::shared_ptr<VornLL> a_, b_;
};

TEST_F(RemoteSessionTest, AWriteSyncedInOneLayerIsReportedAndReadInTheOther) {
  auto na = std::make_shared<RecordingNotifier>();
  auto nb = std::make_shared<RecordingNotifier>();
  a_ = layer(na);
  b_ = layer(nb);
  ASSERT_TRUE(a_ && b_);
  // Both read the change's files, as the session's document holds them.
  EXPECT_EQ(read(*a_, "a.txt"), "two\n");
  EXPECT_EQ(read(*b_, "d/b.txt"), "b\n");
  // A keeps a pin of its a.txt across the remote update.
  std::vector<InodeRef> held;
  const std::uint64_t old = at(*a_, "a.txt", held);
  ASSERT_NE(old, 0u);

  {
    std::vector<InodeRef> pins;
    const std::uint64_t f = at(*b_, "a.txt", pins);
    ASSERT_NE(f, 0u);
    auto written = run_awaitable(peer(b_).content().write(pins.back(), 0, bytes_of("three\n")));
    ASSERT_TRUE(written.has_value()) << display_text(written.error());
    auto synced = run_awaitable(peer(b_).content().fsync(f));
    ASSERT_TRUE(synced.has_value()) << display_text(synced.error());
  }

  const RecordingNotifier::RemoteChange expected{"acme", "site", {{"a.txt", FileChangeKind::Changed}}};
  bool reported = false;
  for (int i = 0; i < 20000 && !reported; ++i) {
    for (const auto& c : na->remote_changes()) reported = reported || c == expected;
    if (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(reported);
  EXPECT_EQ(read(*a_, "a.txt"), "three\n");
  // The pinned inode was left detached by the reset; it reads and sizes the
  // session's live content, not the blob it was looked up with.
  ASSERT_TRUE(peer(a_).table().entry(old).has_value());
  EXPECT_TRUE(peer(a_).table().entry(old)->detached);
  auto live = run_awaitable(a_->read(old, 0, 1 << 20));
  ASSERT_TRUE(live.has_value()) << display_text(live.error());
  EXPECT_EQ(text_of(*live), "three\n");
  auto attr = run_awaitable(a_->getattr(old));
  ASSERT_TRUE(attr.has_value()) << display_text(attr.error());
  EXPECT_EQ(attr->size, 6u);
}

// A peer's edits drop exactly what they changed: the changed, removed and
// renamed paths' inodes (pinned ones detached), nothing else. Inodes of
// untouched paths keep their numbers and pins, an open handle keeps
// reading, and their content is not fetched again.
TEST_F(RemoteSessionTest, RemoteEditsDropOnlyTheChangedPaths) {
  auto na = std::make_shared<RecordingNotifier>();
  auto nb = std::make_shared<RecordingNotifier>();
  a_ = layer(na);
  b_ = layer(nb);
  ASSERT_TRUE(a_ && b_);
  std::vector<InodeRef> held;
  const std::uint64_t keep = at(*a_, "keep/k.txt", held);
  const std::uint64_t keep_dir = at(*a_, "keep", held);
  const std::uint64_t d_file = at(*a_, "d/b.txt", held);
  const std::uint64_t changed = at(*a_, "a.txt", held);
  const std::uint64_t gone = at(*a_, "gone.txt", held);
  const std::uint64_t old_dir = at(*a_, "old", held);
  const std::uint64_t old_file = at(*a_, "old/sub/y.txt", held);
  ASSERT_TRUE(keep && keep_dir && d_file && changed && gone && old_dir && old_file);
  auto opened = run_awaitable(a_->open(keep, O_RDONLY));
  ASSERT_TRUE(opened.has_value()) << display_text(opened.error());
  EXPECT_EQ(read(*a_, "keep/k.txt"), "k\n");
  EXPECT_EQ(read(*a_, "old/x.txt"), "x\n");

  {
    std::vector<InodeRef> pins;
    const std::uint64_t f = at(*b_, "a.txt", pins);
    ASSERT_NE(f, 0u);
    ASSERT_TRUE(run_awaitable(peer(b_).content().write(pins.back(), 0, bytes_of("three\n"))).has_value());
    ASSERT_TRUE(run_awaitable(peer(b_).content().fsync(f)).has_value());
    const std::uint64_t root = at(*b_, "", pins);
    ASSERT_NE(root, 0u);
    auto removed = run_awaitable(b_->unlink(root, "gone.txt"));
    ASSERT_TRUE(removed.has_value()) << display_text(removed.error());
    auto made = run_awaitable(b_->create_file(root, "new.txt", 0100644));
    ASSERT_TRUE(made.has_value()) << display_text(made.error());
    ASSERT_TRUE(run_awaitable(peer(b_).content().write(made->open_pin, 0, bytes_of("new\n"))).has_value());
    ASSERT_TRUE(run_awaitable(peer(b_).content().fsync(made->attr.addr)).has_value());
    // A directory renamed by a peer: every key below it moves.
    auto state = peer(b_).vorn_data()->repo_state("acme", "site");
    ASSERT_TRUE(state.has_value());
    for (const char* name : {"x.txt", "sub/y.txt"}) {
      auto moved = run_awaitable(
          state->backend->move_path(sdk::ChangeId{}, std::string("old/") + name, std::string("moved/") + name));
      ASSERT_TRUE(moved.has_value()) << name;
    }
  }
  ASSERT_TRUE(reported_all(*na, {"a.txt", "gone.txt", "new.txt", "old/x.txt", "old/sub/y.txt", "moved/x.txt",
                                 "moved/sub/y.txt"}));

  // Untouched: same numbers, still attached, the handle reads, no new fetch.
  const DataCounters before = peer(a_).vorn_data()->counters();
  for (std::uint64_t ino : {keep, keep_dir, d_file}) {
    ASSERT_TRUE(peer(a_).table().entry(ino).has_value()) << ino;
    EXPECT_FALSE(peer(a_).table().entry(ino)->detached) << ino;
  }
  std::vector<InodeRef> again;
  EXPECT_EQ(at(*a_, "keep/k.txt", again), keep);
  EXPECT_EQ(at(*a_, "d/b.txt", again), d_file);
  auto through_handle = run_awaitable(a_->read(opened->first, 0, 1 << 20));
  ASSERT_TRUE(through_handle.has_value()) << display_text(through_handle.error());
  EXPECT_EQ(text_of(*through_handle), "k\n");
  EXPECT_EQ(peer(a_).vorn_data()->counters().blob_misses, before.blob_misses);

  // Changed, removed and renamed: the pinned inodes are detached, the paths
  // read as the peer left them.
  for (std::uint64_t ino : {changed, gone, old_dir, old_file}) {
    ASSERT_TRUE(peer(a_).table().entry(ino).has_value()) << ino;
    EXPECT_TRUE(peer(a_).table().entry(ino)->detached) << ino;
  }
  EXPECT_EQ(read(*a_, "a.txt"), "three\n");
  EXPECT_EQ(read(*a_, "new.txt"), "new\n");
  EXPECT_EQ(read(*a_, "moved/x.txt"), "x\n");
  EXPECT_EQ(read(*a_, "moved/sub/y.txt"), "y\n");
  const std::uint64_t root = at(*a_, "", again);
  for (const char* name : {"gone.txt", "old"}) {
    auto missing = run_awaitable(a_->lookup(root, name));
    ASSERT_FALSE(missing.has_value()) << name;
    EXPECT_TRUE(missing.error().holds<LlError::PathNotFound>()) << display_text(missing.error());
  }
}

}  // namespace
}  // namespace vorn::core::testing
