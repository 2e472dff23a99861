// The remote-update listener of multiplayer switches, over sessions faked in
// the data layer's connect door: each raise of a session's counter drops
// the inodes of the changed paths and reports the backend's changed files;
// a failed pass keeps them for the next one; a new switch, or the end of
// the layer, stops the listener.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/base/tests/eventually.hpp"
#include "platform/trace/capture_layer.hpp"
#include "vorn_core/vorn_ll/tests/ll_service_support.hpp"

namespace vorn::core::testing {
namespace {

namespace rt = platform::rt;
using platform::debug::display_text;

// A session as the inode layer sees one: a counter the test raises and a
// list of changed files the listener takes.
class SessionBackend : public FakeBackend {
 public:
  SessionBackend() {
    commit_trees[oid(7)] = oid(0x70);
    trees_cacheable = false;
    // Revisions and change records, as its repository answers them.
    revs = [](const sdk::Rev&) { return std::make_pair(cid(7), oid(7)); };
    changes[cid(7)] = sdk::ChangeDetails{};
  }
  std::optional<rt::WatchReceiver<std::uint64_t>> remote_updates() const override { return updates.subscribe(); }
  std::vector<FileChange> take_changes() override {
    std::lock_guard lock(mu_);
    ++takes;
    return std::exchange(pending_, {});
  }
  void raise(std::vector<FileChange> changes = {}) {
    {
      std::lock_guard lock(mu_);
      pending_.insert(pending_.end(), changes.begin(), changes.end());
    }
    updates.send_replace(++generation_);
  }
  std::size_t listeners() const { return updates.receiver_count(); }

  rt::WatchSender<std::uint64_t> updates = rt::make_watch<std::uint64_t>(0).first;
  std::atomic<int> takes{0};

 private:
  std::mutex mu_;
  std::vector<FileChange> pending_;  // guarded by mu_
  std::uint64_t generation_ = 0;     // the test thread's
};

using platform::testing::eventually;

class RemoteUpdatesTest : public LlFixture {
 protected:
  void SetUp() override {
    capture_ = platform::trace::install_test_capture();
    ASSERT_NE(capture_, nullptr);
    capture_->clear();
    backend_ = add_repo("web", cid(7), oid(7));
    backend_->commit_trees[oid(7)] = oid(0x70);
    backend_->changes[cid(7)] = sdk::ChangeDetails{};
    listing_ = {RepoEntry{"web", "main"}};
    if (with_notifier_) {
      build_ll();
    } else {
      auto built = create(config({org_config("acme")}));
      ASSERT_TRUE(built.has_value()) << display_text(built.error());
      ll_ = std::move(*built);
    }
    root_ = add_dir(kAcmeIno, "web");
    ASSERT_TRUE(run_awaitable(ll_->repo_handle("acme", "web")).has_value());
  }
  DataServices services() override {
    DataServices s = LlFixture::services();
    s.connect_mp = [this](std::string, platform::trace::Secret<std::string>, std::shared_ptr<Backend>)
        -> boost::asio::awaitable<Result<std::shared_ptr<Backend>, DataError>> {
      auto session = std::make_shared<SessionBackend>();
      std::lock_guard lock(sessions_mu_);
      sessions_.push_back(session);
      co_return std::shared_ptr<Backend>(session);
    };
    return s;
  }
  std::shared_ptr<SessionBackend> session(std::size_t i) {
    std::lock_guard lock(sessions_mu_);
    return i < sessions_.size() ? sessions_[i] : nullptr;
  }
  void switch_to(bool multiplayer) {
    auto switched = run_awaitable(ll_->edit_change("acme", "web", sdk::Rev::Change{cid(7)}, multiplayer));
    ASSERT_TRUE(switched.has_value()) << display_text(switched.error());
    EXPECT_EQ(*switched, cid(7));
  }
  std::vector<platform::trace::CapturedEvent> ll_events(std::string_view message) {
    std::vector<platform::trace::CapturedEvent> out;
    for (auto& e : capture_->events_for(kLlTarget))
      if (e.message == message) out.push_back(std::move(e));
    return out;
  }

  bool with_notifier_ = true;
  std::shared_ptr<platform::trace::CaptureLayer> capture_;
  std::shared_ptr<FakeBackend> backend_;
  std::uint64_t root_ = 0;
  std::mutex sessions_mu_;
  std::vector<std::shared_ptr<SessionBackend>> sessions_;  // guarded by sessions_mu_
};

using Remote = RecordingNotifier::RemoteChange;

TEST_F(RemoteUpdatesTest, EachRaiseDropsTheChangedPathsAndReportsThem) {
  ASSERT_NO_FATAL_FAILURE(switch_to(true));
  auto s = session(0);
  ASSERT_NE(s, nullptr);
  const std::uint64_t child = add_file(root_, "f");
  const std::uint64_t other = add_file(root_, "other");

  s->raise({{"f", FileChangeKind::Changed}, {"g", FileChangeKind::Removed}});
  ASSERT_TRUE(eventually([&] { return notifier_->remote_changes().size() == 1; }));
  EXPECT_EQ(notifier_->remote_changes()[0],
            (Remote{"acme", "web", {{"f", FileChangeKind::Changed}, {"g", FileChangeKind::Removed}}}));
  EXPECT_FALSE(peer(ll_).table().entry(child).has_value());  // dropped before the report
  EXPECT_TRUE(peer(ll_).table().entry(other).has_value());
  auto debug = ll_events("remote CRDT update, invalidating repo");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].level, platform::trace::Level::Debug);
  EXPECT_EQ(debug[0].fields, (std::vector<platform::trace::Field>{platform::trace::field("org", "acme"),
                                                                   platform::trace::field("repo", "web")}));

  // A pass without changed files drops nothing and tells the notifier nothing.
  const std::uint64_t again = add_file(root_, "f");
  s->raise();
  ASSERT_TRUE(eventually([&] { return s->takes == 2; }));
  s->raise({{"h", FileChangeKind::Added}});
  ASSERT_TRUE(eventually([&] { return notifier_->remote_changes().size() == 2; }));
  EXPECT_EQ(notifier_->remote_changes()[1], (Remote{"acme", "web", {{"h", FileChangeKind::Added}}}));
  EXPECT_TRUE(peer(ll_).table().entry(again).has_value());
  EXPECT_TRUE(peer(ll_).table().entry(other).has_value());
}

// Each cached inode on a changed path is judged against the listing as it
// reads now: what still matches stays (a change this instance made itself
// comes back as a remote one), what differs goes with all below it.
TEST_F(RemoteUpdatesTest, ACachedInodeThatStillMatchesTheTreeIsKept) {
  ASSERT_NO_FATAL_FAILURE(switch_to(true));
  auto s = session(0);
  ASSERT_NE(s, nullptr);
  const auto blob = [](const char* name, std::uint8_t id) {
    return TreeItem{name, TreeItemTarget(TreeItemTarget::Blob{oid(id)}), 0, 100644, TreeItemKind::File};
  };
  s->trees[oid(0x70)] = {TreeItem{"d", TreeItemTarget(TreeItemTarget::Tree{oid(0x10)}), 0, 40000,
                                  TreeItemKind::Directory},
                         blob("same", 0x20), blob("edited", 0x21)};
  s->trees[oid(0x10)] = {blob("x", 0x20)};
  const std::uint64_t d = add_dir(root_, "d");
  const std::uint64_t x = add_file(d, "x");         // still as listed
  const std::uint64_t same = add_file(root_, "same");
  const std::uint64_t edited = add_file(root_, "edited");  // the listing has blob 0x21
  const std::uint64_t kind = add_dir(root_, "kind");       // gone from the listing
  const std::uint64_t below = add_file(kind, "y");

  s->raise({{"d/x", FileChangeKind::Changed},
            {"same", FileChangeKind::Changed},
            {"edited", FileChangeKind::Changed},
            {"kind/y", FileChangeKind::Removed}});
  ASSERT_TRUE(eventually([&] { return notifier_->remote_changes().size() == 1; }));
  for (std::uint64_t kept : {d, x, same}) EXPECT_TRUE(peer(ll_).table().entry(kept).has_value()) << kept;
  for (std::uint64_t gone : {edited, kind, below}) EXPECT_FALSE(peer(ll_).table().entry(gone).has_value()) << gone;
  EXPECT_FALSE(peer(ll_).table().bound_addr(root_, "edited").has_value());
  EXPECT_EQ(peer(ll_).table().bound_addr(root_, "same"), same);
  // The owner hears of the dropped inodes and of the directories whose
  // entries changed, of no kept file.
  const auto told = notifier_->invalidations();
  const auto heard = [&](InvalidationTarget t) { return std::ranges::find(told, t) != told.end(); };
  for (std::uint64_t ino : {edited, kind, below, root_, d}) EXPECT_TRUE(heard(InvalidationTarget::Inode{ino})) << ino;
  EXPECT_TRUE(heard(InvalidationTarget::Entry{"edited", root_}));
  for (std::uint64_t ino : {x, same}) EXPECT_FALSE(heard(InvalidationTarget::Inode{ino})) << ino;
}

// An ignore file's rules can hide or show any path: its change resets the
// repository's inodes (local-only content stays).
TEST_F(RemoteUpdatesTest, AChangedIgnoreFileResetsTheRepository) {
  ASSERT_NO_FATAL_FAILURE(switch_to(true));
  auto s = session(0);
  ASSERT_NE(s, nullptr);
  s->trees[oid(0x70)] = {TreeItem{"u", TreeItemTarget(TreeItemTarget::Blob{oid(0x20)}), 0, 100644,
                                  TreeItemKind::File}};
  const std::uint64_t unrelated = add_file(root_, "u");
  s->raise({{"docs/.gitignore", FileChangeKind::Added}});
  ASSERT_TRUE(eventually([&] { return notifier_->remote_changes().size() == 1; }));
  EXPECT_FALSE(peer(ll_).table().entry(unrelated).has_value());
}

// A peer's edit changes nothing local-only: an ignored log kept in the
// ephemeral heap outlives the pass; a switch to another change drops it.
TEST_F(RemoteUpdatesTest, RemoteEditsKeepLocalOnlyContentASwitchDropsIt) {
  ASSERT_NO_FATAL_FAILURE(switch_to(true));
  auto s = session(0);
  ASSERT_NE(s, nullptr);
  auto dir = peer(ll_).places().ensure_ephemeral_parents("acme", "web", "logs");
  ASSERT_TRUE(dir.has_value());
  auto log = peer(ll_).ephemeral().new_file({}, 0644);
  ASSERT_TRUE(log.has_value());
  ASSERT_TRUE((*dir)->insert_child("debug.log", *log).has_value());

  s->raise({{"peer.txt", FileChangeKind::Added}});
  ASSERT_TRUE(eventually([&] { return notifier_->remote_changes().size() == 1; }));
  EXPECT_NE(peer(ll_).ephemeral().lookup_path("acme", "web", "logs/debug.log"), nullptr);

  ASSERT_NO_FATAL_FAILURE(switch_to(false));
  EXPECT_EQ(peer(ll_).ephemeral().lookup_path("acme", "web", "logs/debug.log"), nullptr);
}

// A new change is no session's: the repository leaves the session (its
// connection closed, its listener stopped) before anything can write to it.
TEST_F(RemoteUpdatesTest, ANewChangeLeavesTheSession) {
  ASSERT_NO_FATAL_FAILURE(switch_to(true));
  auto s = session(0);
  ASSERT_NE(s, nullptr);
  s->next_change = {cid(8), oid(8), 3};
  s->commit_trees[oid(8)] = oid(0x80);
  backend_->commit_trees[oid(8)] = oid(0x80);
  auto made = run_awaitable(ll_->new_change("acme", "web", sdk::Rev::Change{cid(7)}, std::nullopt));
  ASSERT_TRUE(made.has_value()) << display_text(made.error());
  EXPECT_EQ(*made, cid(8));
  EXPECT_GE(s->closes.load(), 1);
  auto state = peer(ll_).vorn_data()->repo_state("acme", "web");
  ASSERT_TRUE(state.has_value());
  EXPECT_NE(state->backend, std::shared_ptr<Backend>(s));
  EXPECT_TRUE(eventually([&] { return s->listeners() == 0; }));
}

TEST_F(RemoteUpdatesTest, AFailedResetIsWarnedAndItsFilesGoWithTheNextPass) {
  ASSERT_NO_FATAL_FAILURE(switch_to(true));
  auto s = session(0);
  ASSERT_NE(s, nullptr);
  // An ignore file's change resets the repository, which needs the head's tree.
  s->fail("get_commit", "down");
  s->raise({{".gitignore", FileChangeKind::Added}});
  ASSERT_TRUE(eventually([&] { return !ll_events("failed to invalidate repo after remote CRDT update").empty(); }));
  auto warn = ll_events("failed to invalidate repo after remote CRDT update")[0];
  EXPECT_EQ(warn.level, platform::trace::Level::Warn);
  EXPECT_EQ(warn.fields,
            (std::vector<platform::trace::Field>{
                platform::trace::field("org", "acme"), platform::trace::field("repo", "web"),
                platform::trace::field("error", display_text(LlError(DataError(backend_failure("get_commit", "res",
                                                                                                "down")))))}));
  EXPECT_TRUE(notifier_->remote_changes().empty());

  s->raise({{"b", FileChangeKind::Removed}});
  ASSERT_TRUE(eventually([&] { return notifier_->remote_changes().size() == 1; }));
  EXPECT_EQ(notifier_->remote_changes()[0],
            (Remote{"acme", "web", {{".gitignore", FileChangeKind::Added}, {"b", FileChangeKind::Removed}}}));
}

class RemoteUpdatesWithoutNotifierTest : public RemoteUpdatesTest {
 protected:
  void SetUp() override {
    with_notifier_ = false;
    RemoteUpdatesTest::SetUp();
  }
};

TEST_F(RemoteUpdatesWithoutNotifierTest, PassesStillDropTheChangedPathsAndTakeTheChangedFiles) {
  ASSERT_NO_FATAL_FAILURE(switch_to(true));
  auto s = session(0);
  ASSERT_NE(s, nullptr);
  const std::uint64_t child = add_file(root_, "f");
  s->raise({{"f", FileChangeKind::Changed}});
  // The pass takes the changes first, then drops the path.
  ASSERT_TRUE(eventually([&] { return !peer(ll_).table().entry(child).has_value(); }));
  EXPECT_EQ(s->takes, 1);
  EXPECT_TRUE(s->take_changes().empty());
}

// A switch stops the listener of the session it replaced or dropped.
TEST_F(RemoteUpdatesTest, ANewSwitchStopsThePreviousListener) {
  ASSERT_NO_FATAL_FAILURE(switch_to(true));
  auto first = session(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->listeners(), 1u);

  ASSERT_NO_FATAL_FAILURE(switch_to(true));
  auto second = session(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->listeners(), 1u);
  EXPECT_TRUE(eventually([&] { return first->listeners() == 0; }));
  // The first session's raises reach nobody now.
  first->raise({{"old", FileChangeKind::Added}});
  second->raise({{"new", FileChangeKind::Added}});
  ASSERT_TRUE(eventually([&] { return notifier_->remote_changes().size() == 1; }));
  EXPECT_EQ(notifier_->remote_changes()[0], (Remote{"acme", "web", {{"new", FileChangeKind::Added}}}));

  // A switch without a session drops the second one and its listener.
  ASSERT_NO_FATAL_FAILURE(switch_to(false));
  EXPECT_TRUE(eventually([&] { return second->listeners() == 0; }));
}

// The listener does not keep the layer alive, and stops with it.
TEST_F(RemoteUpdatesTest, TheListenerStopsWhenTheLayerIsDropped) {
  ASSERT_NO_FATAL_FAILURE(switch_to(true));
  auto s = session(0);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->listeners(), 1u);
  std::weak_ptr<VornLL> weak = ll_;
  ll_.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(eventually([&] { return s->listeners() == 0; }));
}

}  // namespace
}  // namespace vorn::core::testing
