// The repository reset: what stays (re-pointed roots, detached pins), what
// goes (unpinned inodes, bindings, write buffers, ignore rules, the
// ephemeral tree) and what the notifier hears, in order.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/trace/capture_layer.hpp"
#include "vorn_core/vorn_ll/tests/vorn_ll_test_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::display_text;
namespace trace = platform::trace;

// Parent address under which SetUp adds the repository root directory "web"; the reset re-points
// that root rather than removing it.
constexpr std::uint64_t kAcme = 2;

// Keeps every invalidation in call order.
class OrderNotifier : public KernelCacheNotifier {
 public:
  // Each call is appended under the mutex, so `calls()` sees one whole, ordered sequence even when
  // invalidations and reads happen on different threads.
  void invalidate(InvalidationTarget target) override {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(target));
  }
  // Only invalidations are recorded; inode forgetting and remote changes are accepted and dropped,
  // so the order checks see nothing else.
  void forget_inode(std::uint64_t) override {}
  void remote_repo_changed(std::string, std::string, std::vector<FileChange>) override {}
  // Returns a copy taken under the lock, so a test can walk the result while further invalidations
  // are appended.
  std::vector<InvalidationTarget> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Mutable so the const `calls()` can still take the lock.
  mutable std::mutex mu_;
  std::vector<InvalidationTarget> calls_;
};

// Copies the characters of `s` as they are, with no terminator added.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The tree a `Stored` directory entry stands for; none otherwise.
std::optional<sdk::CommitId> tree_of(const std::optional<InodeEntry>& e) {
  if (!e) return std::nullopt;
  // An absent entry, a backing other than `Stored`, or a stored blob each give none; only a stored
  // tree yields its id.
  const auto* stored = e->backing.get_if<InodeBacking::Stored>();
  if (stored == nullptr) return std::nullopt;
  const auto* tree = stored->object.get_if<StoredObject::Tree>();
  if (tree == nullptr) return std::nullopt;
  return tree->id;
}

// Builds an inode layer over one fake repository, acme/web, with the tree root→{d→{g}, f, h} and a
// trace capture for checking logged events.
class ResetTest : public LlFixture {
 protected:
  void SetUp() override {
    // The capture is installed before `create` so that events logged while building are caught
    // too; they are cleared at the end of SetUp.
    capture_ = trace::install_test_capture();
    backend_ = add_repo("web");
    // Commit oid(1) names tree oid(0x77): the reset re-points the root there, while the root
    // starts at oid(0x10). A before/after of 0x10→0x77 shows the reset reached the backend.
    backend_->commit_trees[oid(1)] = oid(0x77);
    backend_->blobs[oid(0x20)] = bytes_of("stored\n");
    // The ".gitignore" content used by the ignore-rule test; its "*.log" rule makes "x.log"
    // ignored.
    backend_->blobs[oid(0x30)] = bytes_of("*.log\n");
    notifier_ = std::make_shared<OrderNotifier>();
    auto built = create(config({org_config("acme")}), notifier_);
    ASSERT_TRUE(built.has_value()) << display_text(built.error());
    ll_ = std::move(*built);
    // The repository state has to exist before the reset can clear it.
    auto ensured = run_awaitable(peer(ll_).vorn_data()->ensure_repo_state("acme", "web", sdk::Rev::EmptyRoot{}));
    ASSERT_TRUE(ensured.has_value()) << display_text(ensured.error());
    // Stored as tree oid(0x10); a reset that fails early must leave this tree in place.
    root_ = add_dir(kAcme, "web", 0x10);
    d_ = add_dir(root_, "d");
    f_ = add_file(root_, "f");
    g_ = add_file(d_, "g");
    h_ = add_file(root_, "h");
    // Setup events are dropped, so each test counts only the events of its own steps.
    capture_->clear();
  }

  // Always resets acme/web; the unknown-org case calls `reset_repo_state` directly.
  Result<void, LlError> reset() { return run_awaitable(peer(ll_).inodes().reset_repo_state("acme", "web")); }

  // Counts events whose message matches exactly; a prefix is not enough.
  std::size_t events_with(std::string_view message) const {
    const auto evs = capture_->events_for(kLlTarget);
    return static_cast<std::size_t>(
        std::count_if(evs.begin(), evs.end(), [&](const auto& e) { return e.message == message; }));
  }
  // The pointer refers into `events_`, which the next call to `event` replaces. Use one result
  // before asking for another.
  const trace::CapturedEvent* event(std::string_view message) {
    events_ = capture_->events_for(kLlTarget);
    for (const auto& e : events_)
      if (e.message == message) return &e;
    return nullptr;
  }
  // A field matches only when both its name and its value are equal.
  static bool has_field(const trace::CapturedEvent& e, const trace::Field& f) {
    return std::find(e.fields.begin(), e.fields.end(), f) != e.fields.end();
  }

  std::shared_ptr<trace::CaptureLayer> capture_;
  std::vector<trace::CapturedEvent> events_;
  std::shared_ptr<FakeBackend> backend_;
  std::shared_ptr<OrderNotifier> notifier_;
  std::uint64_t root_ = 0, d_ = 0, f_ = 0, g_ = 0, h_ = 0;
};

// d and f are pinned, g and h are not. After the reset only pinned inodes survive, as detached
// entries, and everything unpinned is gone.
TEST_F(ResetTest, PinnedDescendantsAreDetachedAndTheRestIsGone) {
  InodeRef d_pin = ll_->acquire_inode(d_);
  InodeRef f_pin = ll_->acquire_inode(f_);
  // A dirty buffer on f, a clean one on h.
  const auto wal = peer(ll_).file_wal();
  // f's buffer is written to and so becomes dirty; h's buffer is only created and stays clean.
  // This lets the test show that only a dirty buffer draws a warning.
  ASSERT_TRUE(run_awaitable(wal->ensure_buffer(f_)).has_value());
  ASSERT_TRUE(run_awaitable(wal->write(f_, 0, bytes_of("unsaved"))).has_value());
  ASSERT_TRUE(run_awaitable(wal->ensure_buffer(h_)).has_value());
  ASSERT_TRUE(wal->state(f_)->dirty);
  ASSERT_FALSE(wal->state(h_)->dirty);
  // A local content entry on the unpinned h, to show it is dropped together with the inode.
  peer(ll_).local_contents().insert(h_, "target");
  // The buffer writes may log events; clearing here leaves only the reset's own events.
  capture_->clear();

  ASSERT_TRUE(reset().has_value());

  auto root = peer(ll_).table().entry(root_);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(tree_of(root), oid(0x77));
  EXPECT_FALSE(root->detached);
  for (std::uint64_t pinned : {d_, f_}) {
    auto e = peer(ll_).table().entry(pinned);
    ASSERT_TRUE(e.has_value()) << pinned;
    EXPECT_TRUE(e->detached);
    EXPECT_FALSE(e->multiplayer);
  }
  // One pin remains, `f_pin`: the reference the buffer held was released when the buffer was
  // discarded.
  EXPECT_EQ(peer(ll_).table().entry(f_)->refcount, 1u);  // the buffer's own pin went with the buffer
  EXPECT_FALSE(peer(ll_).table().entry(g_).has_value());
  EXPECT_FALSE(peer(ll_).table().entry(h_).has_value());
  EXPECT_FALSE(peer(ll_).local_contents().contains(h_));
  for (const auto& [parent, name] : {std::pair(root_, "d"), std::pair(root_, "f"), std::pair(d_, "g"),
                                     std::pair(root_, "h")}) {
    // Every name binding below the root is gone, including d's and f's, even though their entries
    // survive.
    EXPECT_FALSE(peer(ll_).table().bound_addr(parent, name).has_value()) << name;
  }
  EXPECT_FALSE(wal->state(f_).has_value());
  EXPECT_FALSE(wal->state(h_).has_value());

  // One WARN, for the dirty buffer only.
  const auto evs = capture_->events_for(kLlTarget);
  std::vector<const trace::CapturedEvent*> warns;
  for (const auto& e : evs)
    if (e.level == trace::Level::Warn) warns.push_back(&e);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]->message, "discarding unflushed write buffer of a reset repo");
  EXPECT_TRUE(has_field(*warns[0], trace::field("addr", f_)));

  // Writes through the stale pins fail.
  auto write = run_awaitable(peer(ll_).content().write(f_pin, 0, bytes_of("late")));
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(display_text(write.error()), fmt::format("inode {} is stale (detached)", f_));
  auto flushed = run_awaitable(peer(ll_).content().flush_stored_content(f_, bytes_of("late")));
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(display_text(flushed.error()), fmt::format("inode {} is stale (detached)", f_));

  // A fresh lookup of a name draws a new number.
  EXPECT_NE(peer(ll_).table().bind_addr(root_, "f"), f_);
}

// Nine calls in all: the root's inode first, then an entry-and-inode pair for each of the four
// descendants.
TEST_F(ResetTest, TheNotifierHearsOfTheRootThenEachDescendantsEntryAndInode) {
  ASSERT_TRUE(reset().has_value());
  const auto calls = notifier_->calls();
  ASSERT_EQ(calls.size(), 1u + 2u * 4u);
  EXPECT_EQ(calls[0], InvalidationTarget(InvalidationTarget::Inode{root_}));
  std::map<std::uint64_t, std::size_t> position;
  // The pairs start at odd indices: index i holds the entry, i+1 the inode it names.
  for (std::size_t i = 1; i < calls.size(); i += 2) {
    const auto* entry = calls[i].get_if<InvalidationTarget::Entry>();
    const auto* inode = calls[i + 1].get_if<InvalidationTarget::Inode>();
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(inode, nullptr);
    position[inode->addr] = i;
    // g lives under d; every other descendant lives directly under the root.
    const std::uint64_t want_parent = inode->addr == g_ ? d_ : root_;
    EXPECT_EQ(entry->parent, want_parent);
    const std::map<std::uint64_t, std::string> names = {{d_, "d"}, {f_, "f"}, {g_, "g"}, {h_, "h"}};
    ASSERT_TRUE(names.contains(inode->addr)) << inode->addr;
    EXPECT_EQ(entry->name, names.at(inode->addr));
  }
  // Four distinct inode addresses means each descendant was reported exactly once.
  EXPECT_EQ(position.size(), 4u);
  // Breadth first: the grandchild after every child.
  for (std::uint64_t child : {d_, f_, h_}) EXPECT_LT(position[child], position[g_]);

  const auto* counted = event("invalidated FUSE kernel cache entries");
  ASSERT_NE(counted, nullptr);
  // Five counts the root and the four descendants, not the nine calls.
  EXPECT_TRUE(has_field(*counted, trace::field("invalidated_count", std::uint64_t{5})));
  const auto* evicting = event("evicting stale descendant inodes");
  ASSERT_NE(evicting, nullptr);
  EXPECT_TRUE(has_field(*evicting, trace::field("descendant_count", std::uint64_t{4})));
}

TEST_F(ResetTest, IgnoreRulesAndTheEphemeralTreeAreCleared) {
  TreeList listing;
  listing.push_back(TreeItem{".gitignore", TreeItemTarget::Blob{oid(0x30)}, 6, 100644, TreeItemKind::File});
  // The result is not checked here; the next assertion shows the rules were loaded.
  run_awaitable(peer(ll_).vorn_data()->get_or_create_ignore_tracker("acme", "web", "", std::move(listing)));
  ASSERT_TRUE(peer(ll_).vorn_data()->is_ignored("acme", "web", "x.log", false));
  ASSERT_TRUE(peer(ll_).places().ensure_ephemeral_parents("acme", "web", "tmp/x").has_value());
  ASSERT_NE(peer(ll_).ephemeral().lookup_path("acme", "web", "tmp"), nullptr);

  ASSERT_TRUE(reset().has_value());
  EXPECT_FALSE(peer(ll_).vorn_data()->is_ignored("acme", "web", "x.log", false));
  EXPECT_EQ(peer(ll_).ephemeral().lookup_path("acme", "web", "tmp"), nullptr);
}

TEST_F(ResetTest, AMultiplayerRepositoryMarksRootsAndPinnedDescendants) {
  // Listing acme/web in `mp_repos` is what marks the repository as multiplayer. In the first test,
  // which has no such entry, the detached pins stay unmarked.
  peer(ll_).mp_repos().insert(RepoKey("acme", "web"), std::monostate{});
  InodeRef d_pin = ll_->acquire_inode(d_);
  ASSERT_TRUE(reset().has_value());
  EXPECT_TRUE(peer(ll_).table().entry(root_)->multiplayer);
  EXPECT_TRUE(peer(ll_).table().entry(d_)->multiplayer);
  EXPECT_TRUE(peer(ll_).table().entry(d_)->detached);
}

TEST_F(ResetTest, AResetWithNoRootsStillClearsTheRepository) {
  ASSERT_TRUE(peer(ll_).places().ensure_ephemeral_parents("acme", "web", "tmp").has_value());
  // Every table entry, the root included, is removed before the reset, so the reset finds no root
  // to re-point.
  for (std::uint64_t addr : {g_, d_, f_, h_, root_}) peer(ll_).table().entry_slot(addr).remove();
  ASSERT_TRUE(reset().has_value());
  const auto* info = event("resetting repo state after switch");
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(has_field(*info, trace::field("repo_root_count", std::uint64_t{0})));
  EXPECT_EQ(events_with("reset_repo_state: no repo root inodes to update (all evicted)"), 1u);
  // With no root there is nothing to invalidate, yet the ephemeral tree is still cleared.
  EXPECT_TRUE(notifier_->calls().empty());
  EXPECT_EQ(peer(ll_).ephemeral().lookup_path("acme", "web", "tmp"), nullptr);
}

TEST_F(ResetTest, FailuresBeforeTheScanChangeNothing) {
  // An unknown org fails before any backend call.
  auto unknown = run_awaitable(peer(ll_).inodes().reset_repo_state("nobody", "web"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(display_text(unknown.error()), "org 'nobody' not found");

  // With the commit lookup failing, the reset stops before it scans anything. The unpinned h
  // survives, the root keeps tree 0x10, and the notifier hears nothing.
  backend_->fail("get_commit", "down");
  auto failed = reset();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(display_text(failed.error()), "get_commit on res: code: 'Internal error', message: \"down\"");
  EXPECT_TRUE(peer(ll_).table().entry(h_).has_value());
  EXPECT_EQ(tree_of(peer(ll_).table().entry(root_)), oid(0x10));
  EXPECT_TRUE(notifier_->calls().empty());
}

}  // namespace
}  // namespace vorn::core::testing
