#include "vorn_core/vorn_data/vorn_data.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sdk/client/vcs_wire_ids.hpp"
#include "vorn_core/vorn_data/tests/vorn_data_test_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::display_text;

sdk::ChangeDetails change_record(std::uint64_t last_op, std::vector<std::pair<std::string, std::uint8_t>> conflicts) {
  sdk::ChangeDetails d;
  d.change.set_last_op_id(last_op);
  for (const auto& [path, n] : conflicts) {
    vcs::ConflictInfo c;
    c.set_path(path);
    sdk::write_commit_id(oid(n), *c.add_adds());
    sdk::write_commit_id(oid(n + 1), *c.add_adds());
    sdk::write_commit_id(oid(n + 2), *c.add_removes());
    d.conflicts.push_back(std::move(c));
  }
  return d;
}

// One repository "site" at change 1; the revision "other" names change 2
// (with conflicts), "clean" change 3, the empty root the zero change.
class ChangeTest : public DataFixture {
 protected:
  void SetUp() override { setup(AccessMode::ReadWrite); }
  void setup(AccessMode mode) {
    backend_ = add_repo("site", cid(1), oid(0x10));
    backend_->revs = [](const sdk::Rev& rev) -> std::optional<std::pair<sdk::ChangeId, sdk::CommitId>> {
      if (std::get_if<sdk::Rev::EmptyRoot>(&rev.variant())) return std::make_pair(sdk::ChangeId(), oid(0x99));
      const auto* b = std::get_if<sdk::Rev::Bookmark>(&rev.variant());
      if (b == nullptr || b->name == "start") return std::make_pair(cid(1), oid(0x10));
      if (b->name == "other") return std::make_pair(cid(2), oid(0x20));
      if (b->name == "clean") return std::make_pair(cid(3), oid(0x30));
      return std::nullopt;
    };
    backend_->changes[cid(2)] = change_record(41, {{"a.txt", 0x40}, {"b.txt", 0x50}, {"a.txt", 0x60}});
    backend_->changes[cid(3)] = change_record(42, {});
    backend_->commit_trees[oid(0x20)] = oid(0x21);
    backend_->commit_trees[oid(0x30)] = oid(0x31);
    backend_->commit_trees[oid(0x99)] = oid(0x98);
    backend_->trees[oid(0x21)] = {
        TreeItem{"other.txt", TreeItemTarget::Blob{oid(0x22)}, 1, 100644, TreeItemKind::File}};
    DataFixture::build(mode);
    auto r = run_awaitable(data_->ensure_repo_state("acme", "site", sdk::Rev::Bookmark{"start"}));
    ASSERT_TRUE(r.has_value());
  }
  Result<sdk::ChangeId, DataError> edit(sdk::Rev rev, bool mp = false) {
    return run_awaitable(data_->edit_change("acme", "site", std::move(rev), mp));
  }

  std::shared_ptr<FakeBackend> backend_;
};

TEST_F(ChangeTest, SwitchMovesTheHeadAndReadsShowTheOtherChangesTree) {
  auto r = edit(sdk::Rev::Bookmark{"other"});
  ASSERT_TRUE(r.has_value()) << display_text(r.error());
  EXPECT_EQ(*r, cid(2));
  EXPECT_EQ(head("site"), (RepoHead{true, cid(2), oid(0x20)}));
  EXPECT_EQ(backend_->last_op_id, std::optional<std::uint64_t>(41));
  auto root = run_awaitable(data_->resolve_root_tree("acme", "site"));
  ASSERT_TRUE(root.has_value());
  auto listing = run_awaitable(data_->list_tree("acme", "site", *root));
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->size(), 1u);
  EXPECT_EQ((*listing)[0].name, "other.txt");
}

TEST_F(ChangeTest, ConflictTableKeepsTheLaterItemOfARepeatedPathAndIsClearedBySwitches) {
  ASSERT_TRUE(edit(sdk::Rev::Bookmark{"other"}).has_value());
  auto table = data_->change_conflicts("acme", "site");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ(table->at("a.txt"), (ConflictTerms{{oid(0x60), oid(0x61)}, {oid(0x62)}}));
  EXPECT_EQ(table->at("b.txt"), (ConflictTerms{{oid(0x50), oid(0x51)}, {oid(0x52)}}));

  ASSERT_TRUE(edit(sdk::Rev::Bookmark{"clean"}).has_value());
  ASSERT_NE(data_->change_conflicts("acme", "site"), nullptr);
  EXPECT_TRUE(data_->change_conflicts("acme", "site")->empty());

  ASSERT_TRUE(edit(sdk::Rev::Bookmark{"other"}).has_value());
  ASSERT_TRUE(edit(sdk::Rev::EmptyRoot{}).has_value());
  EXPECT_TRUE(data_->change_conflicts("acme", "site")->empty());
}

TEST_F(ChangeTest, EmptyRootMakesTheHeadInactiveAndAttachesNothing) {
  auto r = edit(sdk::Rev::EmptyRoot{}, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, sdk::ChangeId());
  EXPECT_EQ(head("site"), (RepoHead{false, sdk::ChangeId(), oid(0x99)}));
  EXPECT_EQ(backend_->count("get_change"), 0);
  EXPECT_EQ(backend_->last_op_id, std::nullopt);
  EXPECT_TRUE(session_requests_.empty());
}

TEST_F(ChangeTest, FailedResolveOrChangeReadLeavesTheHeadUnchanged) {
  // The new commit's tree is read before the head moves too.
  for (const char* op : {"resolve_rev", "get_change", "get_commit"}) {
    SCOPED_TRACE(op);
    backend_->fail(op, "down");
    auto r = edit(sdk::Rev::Bookmark{"other"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_text(r.error()),
              std::string(op) + " on res: " + display_text(sdk::Status{sdk::Status::Code::Internal, "down"}));
    EXPECT_EQ(head("site"), (RepoHead{false, cid(1), oid(0x10)}));
  }
  EXPECT_EQ(data_->change_conflicts("acme", "site"), nullptr);
}

TEST_F(ChangeTest, MultiplayerAttachInstallsTheSessionBackendAndALaterPlainSwitchDropsIt) {
  auto r = edit(sdk::Rev::Bookmark{"other"}, true);
  ASSERT_TRUE(r.has_value()) << display_text(r.error());
  EXPECT_EQ(session_requests_, std::vector<std::string>{"acme/site/" + display_text(cid(2))});
  ASSERT_EQ(mp_backends_.size(), 1u);
  auto state = data_->repo_state("acme", "site");
  EXPECT_EQ(state->backend.get(), mp_backends_[0].get());
  EXPECT_EQ(connect_inner_.get(), backend_.get());  // the opener hands out the fake repository
  EXPECT_EQ(opens_, 2);

  EXPECT_EQ(mp_backends_[0]->closes, 0);

  ASSERT_TRUE(edit(sdk::Rev::Bookmark{"clean"}).has_value());
  state = data_->repo_state("acme", "site");
  EXPECT_EQ(state->backend.get(), backend_.get());
  EXPECT_EQ(head("site"), (RepoHead{true, cid(3), oid(0x30)}));
  // The session it left is closed, not left to run for nobody.
  EXPECT_EQ(mp_backends_[0]->closes, 1);
  EXPECT_EQ(backend_->closes, 0);
}

// Regression: every multiplayer switch left the previous session connected.
TEST_F(ChangeTest, ASecondMultiplayerSwitchClosesTheFirstSession) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(edit(sdk::Rev::Bookmark{"other"}, true).has_value());
  ASSERT_EQ(mp_backends_.size(), 3u);
  EXPECT_EQ(mp_backends_[0]->closes, 1);
  EXPECT_EQ(mp_backends_[1]->closes, 1);
  EXPECT_EQ(mp_backends_[2]->closes, 0);
  EXPECT_EQ(data_->repo_state("acme", "site")->backend, mp_backends_[2]);
}

TEST_F(ChangeTest, FailedSessionRequestKeepsTheSwitchAndServesSinglePlayer) {
  ASSERT_TRUE(edit(sdk::Rev::Bookmark{"other"}, true).has_value());
  session_failure_ = sdk::RestError(sdk::RestError::ServerError{503, "busy"});
  auto r = edit(sdk::Rev::Bookmark{"clean"}, true);
  ASSERT_FALSE(r.has_value());
  // The service's refusal as it gave it, not an internal fault.
  const auto* sdk_error = r.error().get_if<DataError::Sdk>();
  ASSERT_NE(sdk_error, nullptr) << display_text(r.error());
  ASSERT_NE(sdk_error->source.rest(), nullptr);
  EXPECT_EQ(*sdk_error->source.rest(), sdk::RestError(sdk::RestError::ServerError{503, "busy"}));
  EXPECT_EQ(display_text(r.error()), "mp_session on acme/site: http 503: busy");
  EXPECT_EQ(mp_backends_[0]->closes, 1);
  EXPECT_EQ(head("site"), (RepoHead{true, cid(3), oid(0x30)}));
  EXPECT_EQ(data_->repo_state("acme", "site")->backend.get(), backend_.get());
}

// A 503 brings no body: the message gives the status's reason.
TEST_F(ChangeTest, ASessionRequestRefusedWithoutABodyGivesTheStatusReason) {
  session_failure_ = sdk::RestError(sdk::RestError::ServerError{503, ""});
  auto r = edit(sdk::Rev::Bookmark{"clean"}, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_text(r.error()), "mp_session on acme/site: http 503: Service Unavailable");
}

TEST_F(ChangeTest, SwitchOfARepositoryWithoutStateIsTheStateFault) {
  auto missing = run_awaitable(data_->edit_change("nobody", "site", sdk::Rev::Bookmark{"other"}, true));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(display_text(missing.error()).starts_with("internal vorn bug: repo state not initialized"));
  EXPECT_TRUE(session_requests_.empty());
}

// Switches and attaches that overlap. Each runs on a loop the test drives;
// the gates of the fixture hold a switch inside the head's lock (reading its
// change) or an attach outside it (connecting its session).
class OverlapTest : public ChangeTest {
 protected:
  using Outcome = std::optional<Result<sdk::ChangeId, DataError>>;
  boost::asio::awaitable<void> switch_to(std::string bookmark, bool mp, Outcome& out) {
    sdk::Rev rev = sdk::Rev::Bookmark{std::move(bookmark)};
    auto op = data_->edit_change("acme", "site", std::move(rev), mp);
    out = co_await std::move(op);
  }
  std::shared_ptr<Backend> installed() { return data_->repo_state("acme", "site")->backend; }
  Loop loop_;
};

// A writer and a reader of the head that wait behind a switch use the
// backend the switch leaves installed, not the session it dropped.
TEST_F(OverlapTest, WaitersBehindASwitchUseTheBackendItLeaves) {
  ASSERT_TRUE(edit(sdk::Rev::Bookmark{"other"}, true).has_value());
  ASSERT_EQ(mp_backends_.size(), 1u);
  ASSERT_EQ(installed(), mp_backends_[0]);
  backend_->commit_trees[oid(0x30)] = oid(0x31);

  change_gate_.close();
  Outcome switched;
  loop_.spawn(switch_to("clean", false, switched));
  loop_.poll();
  ASSERT_FALSE(switched.has_value());  // inside the head's lock

  std::shared_ptr<Backend> writer_backend;
  std::optional<Result<sdk::CommitId, DataError>> root;
  auto writer = [this, &writer_backend]() -> boost::asio::awaitable<void> {
    auto h = co_await data_->writeable("acme", "site");
    EXPECT_TRUE(h.has_value());
    if (h) writer_backend = h->backend();
  };
  auto reader = [this, &root]() -> boost::asio::awaitable<void> {
    root = co_await data_->resolve_root_tree("acme", "site");
  };
  loop_.spawn(writer());
  loop_.spawn(reader());
  loop_.poll();
  EXPECT_EQ(writer_backend, nullptr);
  EXPECT_FALSE(root.has_value());

  change_gate_.open();
  ASSERT_TRUE(poll_until(loop_, [&] { return switched && writer_backend && root; }));
  ASSERT_TRUE(switched->has_value()) << display_text(switched->error());
  EXPECT_EQ(installed(), backend_);
  EXPECT_EQ(writer_backend, backend_);
  ASSERT_TRUE(root->has_value()) << display_text(root->error());
  EXPECT_EQ(**root, oid(0x31));
}

// An attach whose switch was overtaken by a later one does not install its
// session: the later switch's backend stays.
TEST_F(OverlapTest, ASessionConnectedAfterALaterSwitchIsNotInstalled) {
  connect_gate_.close();
  Outcome attached;
  loop_.spawn(switch_to("other", true, attached));
  loop_.poll();
  ASSERT_FALSE(attached.has_value());  // connecting, the head already on change 2

  Outcome later;
  loop_.spawn(switch_to("clean", false, later));
  ASSERT_TRUE(poll_until(loop_, [&] { return later.has_value(); }));
  ASSERT_TRUE(later->has_value());

  connect_gate_.open();
  ASSERT_TRUE(poll_until(loop_, [&] { return attached.has_value(); }));
  ASSERT_TRUE(attached->has_value()) << display_text(attached->error());
  EXPECT_EQ(**attached, cid(2));
  EXPECT_EQ(mp_backends_.size(), 1u);
  EXPECT_EQ(mp_backends_[0]->closes, 1);  // not installed: closed at once
  EXPECT_EQ(installed(), backend_);
  EXPECT_EQ(head("site"), (RepoHead{true, cid(3), oid(0x30)}));
}

// A switch that waited for the head while an attach installed its session
// hands the last operation ID to the single-player backend it installs,
// the one the attach brought, not the one it saw before it waited.
TEST_F(OverlapTest, ASwitchSetsTheLastOperationIdOnTheBackendItInstalls) {
  auto attach_sp = std::make_shared<FakeBackend>();
  attach_sp->revs = backend_->revs;
  attach_sp->changes = backend_->changes;
  attach_sp->commit_trees = backend_->commit_trees;
  repos_["site"] = attach_sp;  // what the attach opens next

  connect_gate_.close();
  Outcome attached;
  loop_.spawn(switch_to("other", true, attached));
  loop_.poll();
  // A write handle holds the head: the attach, then the switch queue behind it.
  std::optional<WriteHandle> held;
  auto hold = [this, &held]() -> boost::asio::awaitable<void> {
    auto h = co_await data_->writeable("acme", "site");
    if (h) held.emplace(std::move(*h));
  };
  loop_.spawn(hold());
  loop_.poll();
  ASSERT_TRUE(held.has_value());
  connect_gate_.open();
  ASSERT_TRUE(poll_until(loop_, [&] { return connect_inner_ != nullptr; }));
  loop_.poll();
  Outcome later;
  loop_.spawn(switch_to("clean", false, later));
  loop_.poll();
  ASSERT_FALSE(attached.has_value());
  ASSERT_FALSE(later.has_value());

  held.reset();
  ASSERT_TRUE(poll_until(loop_, [&] { return attached && later; }));
  ASSERT_TRUE(attached->has_value()) << display_text(attached->error());
  ASSERT_TRUE(later->has_value()) << display_text(later->error());
  EXPECT_EQ(installed(), attach_sp);
  EXPECT_EQ(attach_sp->last_op_id, std::optional<std::uint64_t>(42));
  EXPECT_EQ(backend_->last_op_id, std::optional<std::uint64_t>(41));
}

class ReadOnlyChangeTest : public ChangeTest {
 protected:
  void SetUp() override { setup(AccessMode::ReadOnly); }
};

TEST_F(ReadOnlyChangeTest, SwitchOnAReadOnlyMountLeavesTheHeadInactive) {
  ASSERT_TRUE(edit(sdk::Rev::Bookmark{"other"}).has_value());
  EXPECT_EQ(head("site"), (RepoHead{false, cid(2), oid(0x20)}));
}

}  // namespace
}  // namespace vorn::core::testing
