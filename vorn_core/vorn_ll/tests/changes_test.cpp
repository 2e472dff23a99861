// Changes and bookmarks of the inode layer against the fake service.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <gtest/gtest.h>

#include <set>

#include "vorn_core/vorn_ll/tests/ll_service_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::display_text;

// Takes a non-blocking read of the data layer's head for acme/`repo`. A missing state, or a read
// that cannot be had now, records a test failure and returns a default RepoHead, so the caller
// keeps running.
RepoHead head_of(const VornData& data, const std::string& repo) {
  auto state = data.repo_state("acme", repo);
  EXPECT_TRUE(state.has_value());
  if (!state) return RepoHead{};
  auto guard = state->head->try_read();
  EXPECT_TRUE(guard.has_value());
  return guard ? **guard : RepoHead{};
}

// The fake service holds acme/site with a.txt, and a change wip from main that edits a.txt and
// adds b.txt. Bookmark main is at "@" and dev is at wip.
class ChangesTest : public LlServiceFixture {
 protected:
  void SetUp() override {
    LlServiceFixture::SetUp();
    // The fixture's reply is kept in info_. The helpers below look up commit hexes and wip's
    // change and commit in it by name.
    info_ = svc_->fixture(
        {{"repo", "acme/site"},
         {"id", "r-site"},
         {"files", {{"a.txt", "one\n"}}},
         {"changes",
          {{"wip", {{"from", "main"}, {"message", "work"}, {"files", {{"a.txt", "changed\n"}, {"b.txt", "two\n"}}}}}}},
         {"bookmarks", {{"main", "@"}, {"dev", "wip"}}}});
  }

  std::string commit_hex(const std::string& name) { return info_["commits"][name].get<std::string>(); }
  sdk::ChangeId wip_change() { return change_from_hex(info_["changes"]["wip"]["id"].get<std::string>()); }
  sdk::CommitId wip_commit() { return commit_from_hex(info_["changes"]["wip"]["commit"].get<std::string>()); }
  // Ids are compared in base64 because that is how the service's JSON requests carry them.
  static std::string b64(const sdk::CommitId& id) { return base64_of(id); }

  // Asks the layer for the current change and commit. On failure it records the error and returns
  // default ids, so later comparisons fail instead of dereferencing an empty result.
  std::pair<sdk::ChangeId, sdk::CommitId> current() {
    auto c = run_awaitable(ll_->current_change("acme", "site"));
    EXPECT_TRUE(c.has_value()) << display_text(c.error());
    return c ? *c : std::pair<sdk::ChangeId, sdk::CommitId>{};
  }

  RepoHead data_head() { return head_of(*peer(ll_).vorn_data(), "site"); }

  nlohmann::json info_;
};

// Without a configured revision, the repository starts at main's commit "@". The current rev is
// still reported as the change, not the bookmark. The changes component agrees on the commit.
TEST_F(ChangesTest, ARepositoryWithoutConfiguredRevisionStartsAtItsDefaultBookmark) {
  build_over_service();
  const auto [change, commit] = current();
  EXPECT_EQ(commit, commit_from_hex(commit_hex("@")));
  auto rev = run_awaitable(ll_->current_rev("acme", "site"));
  ASSERT_TRUE(rev.has_value()) << display_text(rev.error());
  EXPECT_EQ(*rev, sdk::Rev(sdk::Rev::Change{change}));
  auto oid = run_awaitable(peer(ll_).changes().current_commit_oid("acme", "site"));
  ASSERT_TRUE(oid.has_value());
  EXPECT_EQ(*oid, commit);

  // An unknown repository fails, and the message names org and repo.
  auto missing = run_awaitable(ll_->current_change("acme", "nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(display_text(missing.error()), "repo 'acme/nope' not found");
}

TEST_F(ChangesTest, AConfiguredRevisionIsWhereTheRepositoryStarts) {
  build_over_service({RepoConfig{"site", sdk::Rev(sdk::Rev::Change{wip_change()})}});
  EXPECT_EQ(current(), std::make_pair(wip_change(), wip_commit()));
}

TEST_F(ChangesTest, TheEmptyRootIsReportedAsSuch) {
  build_over_service({RepoConfig{"site", sdk::Rev(sdk::Rev::EmptyRoot{})}});
  auto rev = run_awaitable(ll_->current_rev("acme", "site"));
  ASSERT_TRUE(rev.has_value()) << display_text(rev.error());
  EXPECT_EQ(*rev, sdk::Rev(sdk::Rev::EmptyRoot{}));
}

// In read-only mode each edit fails with the same text. The service's call log does not grow,
// which shows the refusal comes before any request. The head also stays as it was.
TEST_F(ChangesTest, ReadOnlyMountRefusesChangeAndBookmarkEditsWithoutACall) {
  build_over_service({}, AccessMode::ReadOnly);
  const auto before = current();
  // The count is taken after current(), so any calls made by that first read are not counted
  // against the edits.
  const std::size_t calls = log_size();
  auto created = run_awaitable(ll_->new_change("acme", "site", sdk::Rev::Bookmark{"main"}, std::nullopt));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(display_text(created.error()), "mount is read-only");
  auto made = run_awaitable(ll_->create_bookmark("acme", "site", "x", sdk::Rev::Bookmark{"main"}));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(display_text(made.error()), "mount is read-only");
  auto moved = run_awaitable(ll_->move_bookmark("acme", "site", "dev", sdk::Rev::Bookmark{"main"}));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(display_text(moved.error()), "mount is read-only");
  EXPECT_EQ(log_size(), calls);
  EXPECT_EQ(current(), before);
}

TEST_F(ChangesTest, NewChangeBecomesTheActiveHeadAndResetsTheRepository) {
  build_over_service();
  (void)current();
  // A root and a child inode are made before the change, so the test can check which of them the
  // reset keeps.
  const std::uint64_t root = add_dir(kAcmeIno, "site");
  const std::uint64_t child = add_file(root, "a.txt");

  // dev points at wip, so the new change's only parent must be wip's commit.
  auto created = run_awaitable(ll_->new_change("acme", "site", sdk::Rev::Bookmark{"dev"}, std::string("next")));
  ASSERT_TRUE(created.has_value()) << display_text(created.error());
  const auto sent = requests("CreateChange");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["message"], "next");
  EXPECT_EQ(sent[0]["parent_oids"][0]["value"], b64(wip_commit()));

  const auto [change, commit] = current();
  EXPECT_EQ(change, *created);
  // The data layer's head must be marked active and hold the new commit, not just the layer's own
  // answer.
  auto head = data_head();
  EXPECT_TRUE(head.active);
  EXPECT_EQ(head.commit_id, commit);
  // The old inodes below the root are gone and the root stands for the new tree.
  EXPECT_FALSE(peer(ll_).table().entry(child).has_value());
  // The root's Stored backing is checked against the tree resolved after the change, so the root
  // stands for the new commit's tree.
  auto tree = run_awaitable(peer(ll_).vorn_data()->resolve_root_tree("acme", "site"));
  ASSERT_TRUE(tree.has_value());
  auto root_entry = peer(ll_).table().entry(root);
  ASSERT_TRUE(root_entry.has_value());
  const auto* stored = root_entry->backing.get_if<InodeBacking::Stored>();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->object, StoredObject(StoredObject::Tree{*tree}));
}

// An unknown bookmark fails with the service's message carried in the text. Neither the current
// change nor the head's active flag moves.
TEST_F(ChangesTest, AFailedNewChangeLeavesTheHeadAlone) {
  build_over_service();
  const auto before = current();
  auto created = run_awaitable(ll_->new_change("acme", "site", sdk::Rev::Bookmark{"nope"}, std::nullopt));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(display_text(created.error()),
            "create_from_rev on bookmark nope: code: 'Some requested entity was not found', message: \"ref not "
            "found: refs/heads/nope\"");
  EXPECT_EQ(current(), before);
  EXPECT_FALSE(data_head().active);
}

// Starting at wip, the listing holds wip and then the initial commit "@". Every ListChanges
// request starts from wip's commit. A limit of 0 gave both entries here, and a limit of 1 keeps
// only the first.
TEST_F(ChangesTest, ChangesAreListedFromTheHeadCommit) {
  build_over_service({RepoConfig{"site", sdk::Rev(sdk::Rev::Change{wip_change()})}});
  auto all = run_awaitable(ll_->list_changes("acme", "site", 0));
  ASSERT_TRUE(all.has_value()) << display_text(all.error());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], std::make_pair(info_["changes"]["wip"]["reverseHex"].get<std::string>(),
                                      info_["changes"]["wip"]["commit"].get<std::string>()));
  EXPECT_EQ((*all)[1].second, commit_hex("@"));
  for (const auto& r : requests("ListChanges")) EXPECT_EQ(r["from_oid"]["value"], b64(wip_commit()));

  auto one = run_awaitable(ll_->list_changes("acme", "site", 1));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0], (*all)[0]);
}

// The listing shows the service's bookmarks as it holds them. Creating one from a change sends
// that change's commit, wip's, as the target. A second listing then includes it.
TEST_F(ChangesTest, BookmarksAreListedAsTheServiceHoldsThemAndCreatedAtTheResolvedCommit) {
  build_over_service();
  auto listed = run_awaitable(ll_->list_bookmarks("acme", "site"));
  ASSERT_TRUE(listed.has_value()) << display_text(listed.error());
  EXPECT_EQ(*listed, (std::vector<std::string>{"dev", "main"}));

  auto made = run_awaitable(ll_->create_bookmark("acme", "site", "feature", sdk::Rev::Change{wip_change()}));
  ASSERT_TRUE(made.has_value()) << display_text(made.error());
  const auto sent = requests("CreateBookmark");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["bookmark_name"], "feature");
  EXPECT_EQ(sent[0]["target_oid"]["value"], b64(wip_commit()));
  listed = run_awaitable(ll_->list_bookmarks("acme", "site"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<std::string>{"dev", "feature", "main"}));
}

// The planned ResolveRef reply reports update_seq 41. The move sends 41 as the expected sequence,
// and the service refuses because dev is at 1.
TEST_F(ChangesTest, MoveBookmarkSendsTheUpdateSequenceTheRefReadGave) {
  build_over_service();
  (void)current();
  // The target is given as a change, so the only ref read is the bookmark's.
  const sdk::Rev target = sdk::Rev::Change{change_from_hex(info_["initialChange"].get<std::string>())};
  // A ref read that reports a sequence the service does not hold: the move
  // carries it and the service refuses.
  svc_->plan({{"method", "ResolveRef"},
              {"response", {{"ref", {{"ref_name", "refs/heads/dev"}, {"kind", 1}, {"update_seq", "41"}}}}}});
  auto refused = run_awaitable(ll_->move_bookmark("acme", "site", "dev", target));
  ASSERT_FALSE(refused.has_value());
  auto sent = requests("MoveBookmark");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["expected_update_seq"], "41");
  EXPECT_EQ(sent[0]["bookmark_name"], "dev");
  EXPECT_EQ(display_text(refused.error()),
            "move_bookmark on dev: code: 'The operation was aborted', message: \"bookmark dev is at update_seq 1, "
            "expected 41\"");

  // The second move succeeds, so the planned reply served only the first ref read. Its target is
  // the initial change, which resolves to "@".
  auto moved = run_awaitable(ll_->move_bookmark("acme", "site", "dev", target));
  ASSERT_TRUE(moved.has_value()) << display_text(moved.error());
  sent = requests("MoveBookmark");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["target_oid"]["value"], b64(commit_from_hex(commit_hex("@"))));
}

// A bookmark that does not exist fails at resolve_ref, with the ref's full name, and no
// MoveBookmark request is sent.
TEST_F(ChangesTest, MovingAMissingBookmarkFailsAtTheRefReadAndSendsNoMove) {
  build_over_service();
  auto moved = run_awaitable(ll_->move_bookmark("acme", "site", "nope", sdk::Rev::Bookmark{"main"}));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(display_text(moved.error()),
            "resolve_ref on refs/heads/nope: code: 'Some requested entity was not found', message: \"ref not found: "
            "refs/heads/nope\"");
  EXPECT_EQ(requests("ResolveRef").back()["ref_name"], "refs/heads/nope");
  EXPECT_TRUE(requests("MoveBookmark").empty());
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Reads a.txt from the first tree, then leaves a local write in its buffer before switching to wip
// with the last argument false. After the switch, the test checks that buffer and old inode are
// dropped and that the new tree is visible.
TEST_F(ChangesTest, EditChangeShowsTheOtherChangesTreeAndDropsTheOldBuffers) {
  build_over_service();
  auto root = run_awaitable(ll_->lookup(kAcmeIno, "site"));
  ASSERT_TRUE(root.has_value()) << display_text(root.error());
  const InodeRef root_pin = std::move(root->first);
  auto a = run_awaitable(ll_->lookup(root_pin.addr(), "a.txt"));
  ASSERT_TRUE(a.has_value()) << display_text(a.error());
  const InodeRef a_pin = std::move(a->first);
  auto before = run_awaitable(ll_->read(a_pin.addr(), 0, 100));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(text_of(*before), "one\n");
  const auto wal = peer(ll_).file_wal();
  // The buffer gets content so that the switch has a pending local write it must discard.
  ASSERT_TRUE(run_awaitable(wal->ensure_buffer(a_pin.addr())).has_value());
  ASSERT_TRUE(run_awaitable(wal->write(a_pin.addr(), 0, Bytes{'l', 'o', 'c', 'a', 'l'})).has_value());
  // b.txt exists only in wip, so before the switch a lookup of it must fail.
  EXPECT_FALSE(run_awaitable(ll_->lookup(root_pin.addr(), "b.txt")).has_value());

  auto switched = run_awaitable(ll_->edit_change("acme", "site", sdk::Rev::Change{wip_change()}, false));
  ASSERT_TRUE(switched.has_value()) << display_text(switched.error());
  EXPECT_EQ(*switched, wip_change());
  EXPECT_EQ(current(), std::make_pair(wip_change(), wip_commit()));
  EXPECT_TRUE(data_head().active);

  // The old file's buffer is gone and its pinned inode is stale.
  EXPECT_FALSE(wal->state(a_pin.addr()).has_value());
  // The old inode stays in the table but detached, because the test still holds a pin on it.
  EXPECT_TRUE(peer(ll_).table().entry(a_pin.addr())->detached);
  // Lookups and reads now show the other change's tree.
  auto a2 = run_awaitable(ll_->lookup(root_pin.addr(), "a.txt"));
  ASSERT_TRUE(a2.has_value()) << display_text(a2.error());
  // The same name now resolves to a new inode, not the detached one.
  EXPECT_NE(a2->first.addr(), a_pin.addr());
  auto after = run_awaitable(ll_->read(a2->first.addr(), 0, 100));
  ASSERT_TRUE(after.has_value()) << display_text(after.error());
  EXPECT_EQ(text_of(*after), "changed\n");
  auto b = run_awaitable(ll_->lookup(root_pin.addr(), "b.txt"));
  ASSERT_TRUE(b.has_value()) << display_text(b.error());
  auto b_text = run_awaitable(ll_->read(b->first.addr(), 0, 100));
  ASSERT_TRUE(b_text.has_value());
  EXPECT_EQ(text_of(*b_text), "two\n");
}

// A switch to an unknown bookmark fails with a DataError. The old child is not detached, and no
// repository enters the multiplayer set.
TEST_F(ChangesTest, AFailedSwitchLeavesTheInodesAlone) {
  build_over_service();
  auto root = run_awaitable(ll_->lookup(kAcmeIno, "site"));
  ASSERT_TRUE(root.has_value()) << display_text(root.error());
  auto a = run_awaitable(ll_->lookup(root->first.addr(), "a.txt"));
  ASSERT_TRUE(a.has_value());
  auto switched = run_awaitable(ll_->edit_change("acme", "site", sdk::Rev::Bookmark{"nope"}, false));
  ASSERT_FALSE(switched.has_value());
  EXPECT_TRUE(switched.error().holds<DataError>()) << display_text(switched.error());
  EXPECT_FALSE(peer(ll_).table().entry(a->first.addr())->detached);
  EXPECT_TRUE(peer(ll_).mp_repos().empty());
}

// Multiplayer switches over the data layer's fake doors: a session whose
// backend offers remote updates, or none.
class UpdatingBackend : public FakeBackend {
 public:
  // Maps commit oid(7) to tree oid(0x70), the same mapping the EditChangeTest fake sets, so a
  // session backend can resolve the head's tree.
  UpdatingBackend() { commit_trees[oid(7)] = oid(0x70); }
  // Each call subscribes a new receiver. The test counts receivers to see that the switch listens
  // once.
  std::optional<platform::rt::WatchReceiver<std::uint64_t>> remote_updates() const override {
    return updates.subscribe();
  }
  // The watch starts at 0. Only its sender is kept, and the receiver from make_watch is dropped at
  // once.
  platform::rt::WatchSender<std::uint64_t> updates = platform::rt::make_watch<std::uint64_t>(0).first;
};

// The web repository is at cid(7)/oid(7). Revs send EmptyRoot to default ids and everything else
// to cid(7)/oid(7). The default commit maps to the empty tree, so the empty root resolves too.
// Each test starts with a root, a child and an ensured repository state.
class EditChangeTest : public LlFixture {
 protected:
  void SetUp() override {
    backend_ = add_repo("web", cid(7), oid(7));
    backend_->commit_trees[oid(7)] = oid(0x70);
    backend_->commit_trees[sdk::CommitId{}] = kEmptyTreeId;
    backend_->revs = [](const sdk::Rev& rev) {
      if (rev.holds<sdk::Rev::EmptyRoot>()) return std::make_pair(sdk::ChangeId{}, sdk::CommitId{});
      return std::make_pair(cid(7), oid(7));
    };
    backend_->changes[cid(7)] = sdk::ChangeDetails{};
    listing_ = {RepoEntry{"web", "main"}};
    build_ll();
    root_ = add_dir(kAcmeIno, "web");
    child_ = add_file(root_, "f");
    auto ensured = run_awaitable(ll_->repo_handle("acme", "web"));
    ASSERT_TRUE(ensured.has_value()) << display_text(ensured.error());
  }
  // With updating_ set, connect_mp ignores its arguments and returns a fresh UpdatingBackend.
  // Otherwise the fixture's default services are used.
  DataServices services() override {
    DataServices s = LlFixture::services();
    if (updating_) {
      s.connect_mp = [](std::string, platform::trace::Secret<std::string>, std::shared_ptr<Backend>)
          -> boost::asio::awaitable<Result<std::shared_ptr<Backend>, DataError>> {
        co_return std::shared_ptr<Backend>(std::make_shared<UpdatingBackend>());
      };
    }
    return s;
  }
  bool in_mp_repos() { return peer(ll_).mp_repos().contains(RepoKey("acme", "web")); }

  bool updating_ = false;
  std::shared_ptr<FakeBackend> backend_;
  std::uint64_t root_ = 0, child_ = 0;
};

// A multiplayer switch to the empty root returns the default change id and puts web in the
// multiplayer set. It requests no session, drops the child inode and flags the root as
// multiplayer.
TEST_F(EditChangeTest, AMultiplayerSwitchToTheEmptyRootResetsWithoutASession) {
  auto switched = run_awaitable(ll_->edit_change("acme", "web", sdk::Rev::EmptyRoot{}, true));
  ASSERT_TRUE(switched.has_value()) << display_text(switched.error());
  EXPECT_EQ(*switched, sdk::ChangeId{});
  EXPECT_TRUE(in_mp_repos());
  EXPECT_TRUE(session_requests_.empty());
  EXPECT_FALSE(peer(ll_).table().entry(child_).has_value());
  EXPECT_TRUE(peer(ll_).table().entry(root_)->multiplayer);
}

// When the session request fails with a 500, the edit fails. web still stays in the multiplayer
// set, the head stays at cid(7) and the child inode survives, so no reset ran.
TEST_F(EditChangeTest, AFailedSessionRequestKeepsTheRepositoryInMultiplayerWithoutAReset) {
  session_failure_ = sdk::RestError(sdk::RestError::ServerError{500, "down"});
  auto switched = run_awaitable(ll_->edit_change("acme", "web", sdk::Rev::Change{cid(7)}, true));
  ASSERT_FALSE(switched.has_value());
  EXPECT_TRUE(in_mp_repos());
  EXPECT_EQ(head_of(*peer(ll_).vorn_data(), "web").change_id, cid(7));
  EXPECT_TRUE(peer(ll_).table().entry(child_).has_value());
}

class EditChangeWithUpdatesTest : public EditChangeTest {
 protected:
  void SetUp() override {
    // Set before EditChangeTest::SetUp, which is where build_ll runs.
    updating_ = true;
    EditChangeTest::SetUp();
  }
};

// With a session backend that offers updates, one session is requested and the reset drops the
// child. The repository's backend becomes the UpdatingBackend, with exactly one receiver on its
// counter.
TEST_F(EditChangeWithUpdatesTest, ASessionWithRemoteUpdatesIsFollowed) {
  auto switched = run_awaitable(ll_->edit_change("acme", "web", sdk::Rev::Change{cid(7)}, true));
  ASSERT_TRUE(switched.has_value()) << display_text(switched.error());
  EXPECT_EQ(*switched, cid(7));
  // The switch and the reset happened; the session's counter has a listener.
  EXPECT_EQ(session_requests_.size(), 1u);
  EXPECT_FALSE(peer(ll_).table().entry(child_).has_value());
  auto state = peer(ll_).vorn_data()->repo_state("acme", "web");
  ASSERT_TRUE(state.has_value());
  // The cast is null unless the repository's backend is the session backend made by connect_mp.
  auto* session = dynamic_cast<UpdatingBackend*>(state->backend.get());
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->updates.receiver_count(), 1u);
}

}  // namespace
}  // namespace vorn::core::testing
