// Changes and bookmarks of the inode layer against the fake service.
#include "vorn_core/vorn_ll/vorn_ll.hpp"

#include <gtest/gtest.h>

#include <set>

#include "vorn_core/vorn_ll/tests/ll_service_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::display_text;

class ChangesTest : public LlServiceFixture {
 protected:
  void SetUp() override {
    LlServiceFixture::SetUp();
    info_ = svc_->fixture({{"repo", "acme/site"},
                           {"id", "r-site"},
                           {"files", {{"a.txt", "one\n"}}},
                           {"changes", {{"wip", {{"from", "main"}, {"message", "work"}, {"files", {{"b.txt", "two\n"}}}}}}},
                           {"bookmarks", {{"main", "@"}, {"dev", "wip"}}}});
  }

  std::string commit_hex(const std::string& name) { return info_["commits"][name].get<std::string>(); }
  sdk::ChangeId wip_change() { return change_from_hex(info_["changes"]["wip"]["id"].get<std::string>()); }
  sdk::CommitId wip_commit() { return commit_from_hex(info_["changes"]["wip"]["commit"].get<std::string>()); }
  static std::string b64(const sdk::CommitId& id) { return base64_of(id.bytes().data(), id.bytes().size()); }

  std::pair<sdk::ChangeId, sdk::CommitId> current() {
    auto c = run_awaitable(ll_->current_change("acme", "site"));
    EXPECT_TRUE(c.has_value()) << display_text(c.error());
    return c ? *c : std::pair<sdk::ChangeId, sdk::CommitId>{};
  }

  RepoHead data_head() {
    auto state = ll_->vorn_data()->repo_state("acme", "site");
    EXPECT_TRUE(state.has_value());
    if (!state) return RepoHead{};
    auto guard = state->head->try_read();
    EXPECT_TRUE(guard.has_value());
    return guard ? **guard : RepoHead{};
  }

  nlohmann::json info_;
};

TEST_F(ChangesTest, ARepositoryWithoutConfiguredRevisionStartsAtItsDefaultBookmark) {
  build_over_service();
  const auto [change, commit] = current();
  EXPECT_EQ(commit, commit_from_hex(commit_hex("@")));
  auto rev = run_awaitable(ll_->current_rev("acme", "site"));
  ASSERT_TRUE(rev.has_value()) << display_text(rev.error());
  EXPECT_EQ(*rev, sdk::Rev(sdk::Rev::Change{change}));
  auto oid = run_awaitable(ll_->current_commit_oid("acme", "site"));
  ASSERT_TRUE(oid.has_value());
  EXPECT_EQ(*oid, commit);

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

TEST_F(ChangesTest, ReadOnlyMountRefusesChangeAndBookmarkEditsWithoutACall) {
  build_over_service({}, AccessMode::ReadOnly);
  const auto before = current();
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
  const std::uint64_t root = add_dir(kAcmeIno, "site");
  const std::uint64_t child = add_file(root, "a.txt");

  auto created = run_awaitable(ll_->new_change("acme", "site", sdk::Rev::Bookmark{"dev"}, std::string("next")));
  ASSERT_TRUE(created.has_value()) << display_text(created.error());
  const auto sent = requests("CreateChange");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["message"], "next");
  EXPECT_EQ(sent[0]["parent_oids"][0]["value"], b64(wip_commit()));

  const auto [change, commit] = current();
  EXPECT_EQ(change, *created);
  auto head = data_head();
  EXPECT_TRUE(head.active);
  EXPECT_EQ(head.commit_id, commit);
  // The old inodes below the root are gone and the root stands for the new tree.
  EXPECT_FALSE(ll_->entry(child).has_value());
  auto tree = run_awaitable(ll_->vorn_data()->resolve_root_tree("acme", "site"));
  ASSERT_TRUE(tree.has_value());
  auto root_entry = ll_->entry(root);
  ASSERT_TRUE(root_entry.has_value());
  const auto* stored = root_entry->backing.get_if<InodeBacking::Stored>();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->object, StoredObject(StoredObject::Tree{*tree}));
}

TEST_F(ChangesTest, AFailedNewChangeLeavesTheHeadAlone) {
  build_over_service();
  const auto before = current();
  auto created = run_awaitable(ll_->new_change("acme", "site", sdk::Rev::Bookmark{"nope"}, std::nullopt));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(display_text(created.error()),
            "create_from_rev on Bookmark(\"nope\"): code: 'Some requested entity was not found', message: \"ref not "
            "found: refs/heads/nope\"");
  EXPECT_EQ(current(), before);
  EXPECT_FALSE(data_head().active);
}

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

  auto moved = run_awaitable(ll_->move_bookmark("acme", "site", "dev", target));
  ASSERT_TRUE(moved.has_value()) << display_text(moved.error());
  sent = requests("MoveBookmark");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["target_oid"]["value"], b64(commit_from_hex(commit_hex("@"))));
}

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

}  // namespace
}  // namespace vorn::core::testing
