/*
 * Tests how VornData creates the state of a repository on first use. Concurrent first callers
 * share one repository open through the fixture's `open_repo`, but each resolves its own revision.
 * A failed open reaches every waiter and keeps nothing, so the next call opens again. Once state
 * exists, a later ensure with another revision leaves the first head alone. Further cases check
 * the error text for failed opens and unknown organisations, the fault for reading state that was
 * never ensured, and which client and repository selection a repeated organisation registration
 * keeps. The concurrent cases drive a `Loop` by polling while `open_gate_` holds the shared open.
 */
#include "vorn_core/vorn_data/vorn_data.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "vorn/vcs.pb.h"
#include "vorn_core/vorn_data/tests/vorn_data_test_support.hpp"

namespace vorn::core::testing {
namespace {

using platform::debug::debug_text;
using platform::debug::display_text;
namespace asio = boost::asio;

class RepoStateTest : public DataFixture {};

// `add_repo` makes every revision resolve to (cid 7, oid 8), so a fresh state is an inactive head
// at exactly those ids, reached with one open.
TEST_F(RepoStateTest, NewStateIsInactiveAtTheStartingRevision) {
  add_repo("site", cid(7), oid(8));
  build();
  ensure("site");
  EXPECT_EQ(head("site"), (RepoHead{false, cid(7), oid(8)}));
  EXPECT_EQ(opens_, 1);
}

TEST_F(RepoStateTest, ConcurrentFirstCallsShareOneLookupAndOneState) {
  auto backend = add_repo("site");
  build();
  // Closing the gate holds the first open inside `open_repo`, so all three spawned callers are
  // waiting on it at the same time.
  open_gate_.close();
  Loop loop;
  std::vector<Result<void, DataError>> outcomes;
  auto call = [this, &outcomes]() -> asio::awaitable<void> {
    outcomes.push_back(co_await data_->ensure_repo_state("acme", "site", sdk::Rev::EmptyRoot{}));
  };
  for (int i = 0; i < 3; ++i) loop.spawn(call());
  // `opens_` becomes 1 once the shared open has entered `open_repo`; the empty `outcomes` shows
  // every caller is still blocked rather than finished.
  ASSERT_TRUE(poll_until(loop, [&] { return opens_ == 1; }));
  EXPECT_TRUE(outcomes.empty());
  open_gate_.open();
  ASSERT_TRUE(poll_until(loop, [&] { return outcomes.size() == 3; }));
  for (const auto& o : outcomes) EXPECT_TRUE(o.has_value());
  EXPECT_EQ(opens_, 1);
  // One open but three `resolve_rev` calls: only the repository open is shared, not the revision
  // step.
  EXPECT_EQ(backend->count("resolve_rev"), 3) << "each caller resolves its own revision";
  auto state = data_->repo_state("acme", "site");
  ASSERT_TRUE(state.has_value());
  // The stored state holds the same backend object that the fake opener returned, not a new one.
  EXPECT_EQ(state->backend.get(), backend.get());
}

// Regression: concurrent first calls shared the whole call, so a caller with
// a valid revision received another caller's "unknown revision" failure.
TEST_F(RepoStateTest, ConcurrentFirstCallsResolveTheirOwnRevisions) {
  auto backend = add_repo("site");
  // Bookmarks fail to resolve and every other revision gives (cid 4, oid 5), so two callers of one
  // shared open must end differently.
  backend->revs = [](const sdk::Rev& rev) -> std::optional<std::pair<sdk::ChangeId, sdk::CommitId>> {
    if (std::holds_alternative<sdk::Rev::Bookmark>(rev.variant())) return std::nullopt;
    return std::make_pair(cid(4), oid(5));
  };
  build();
  open_gate_.close();
  Loop loop;
  std::vector<std::string> texts(2);
  auto call = [this, &texts](int i, sdk::Rev rev) -> asio::awaitable<void> {
    auto r = co_await data_->ensure_repo_state("acme", "site", std::move(rev));
    texts[i] = r ? "ok" : display_text(r.error());
  };
  loop.spawn(call(0, sdk::Rev::Bookmark{"gone"}));
  loop.spawn(call(1, sdk::Rev::EmptyRoot{}));
  ASSERT_TRUE(poll_until(loop, [&] { return opens_ == 1; }));
  open_gate_.open();
  ASSERT_TRUE(poll_until(loop, [&] { return !texts[0].empty() && !texts[1].empty(); }));
  // "?" is the resource named in the fake's own unknown-revision error; caller 0 gets it while
  // caller 1 succeeds and installs the head (cid 4, oid 5).
  EXPECT_EQ(texts[0],
            "resolve_rev on ?: " + display_text(sdk::Status{sdk::Status::Code::Internal, "unknown revision"}));
  EXPECT_EQ(texts[1], "ok");
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(head("site"), (RepoHead{false, cid(4), oid(5)}));
}

TEST_F(RepoStateTest, LookupFailureReachesEveryWaiterAndTheNextCallLooksAgain) {
  add_repo("site");
  build();
  open_gate_.close();
  // Each caller maps the open's failure itself, so both waiters get the same "http 503" text.
  open_failure_ = sdk::SdkError(sdk::RestError(sdk::RestError::ServerError{503, "{}"}));
  Loop loop;
  std::vector<std::string> texts;
  auto call = [this, &texts]() -> asio::awaitable<void> {
    auto r = co_await data_->ensure_repo_state("acme", "site", sdk::Rev::EmptyRoot{});
    texts.push_back(r ? "ok" : display_text(r.error()));
  };
  loop.spawn(call());
  loop.spawn(call());
  ASSERT_TRUE(poll_until(loop, [&] { return opens_ == 1; }));
  open_gate_.open();
  ASSERT_TRUE(poll_until(loop, [&] { return texts.size() == 2; }));
  EXPECT_EQ(texts, (std::vector<std::string>(2, "vcs_channel on acme/site: http 503: {}")));
  EXPECT_EQ(opens_, 1);
  // A failed open caches no state, so once the failure is cleared the next ensure opens again and
  // `opens_` becomes 2.
  EXPECT_FALSE(data_->repo_state("acme", "site").has_value());

  open_failure_.reset();
  ensure("site");
  EXPECT_EQ(opens_, 2);
}

TEST_F(RepoStateTest, CancelledFirstCallerDoesNotCancelTheSharedLookup) {
  add_repo("site", cid(3), oid(3));
  build();
  open_gate_.close();
  Loop loop;
  std::optional<Result<void, DataError>> second;
  auto first_call = [this]() -> asio::awaitable<void> {
    (void)co_await data_->ensure_repo_state("acme", "site", sdk::Rev::EmptyRoot{});
  };
  auto second_call = [this, &second]() -> asio::awaitable<void> {
    second = co_await data_->ensure_repo_state("acme", "site", sdk::Rev::EmptyRoot{});
  };
  auto first = loop.spawn(first_call());
  loop.spawn(second_call());
  ASSERT_TRUE(poll_until(loop, [&] { return opens_ == 1; }));
  // Cancelling the first caller while the gate holds the open must not end the open that the
  // second caller awaits; the second still succeeds with one open.
  first->cancel();
  ASSERT_TRUE(poll_until(loop, [&] { return first->done; }));
  EXPECT_TRUE(first->threw) << "the cancelled caller ends as a cancelled wait";
  open_gate_.open();
  ASSERT_TRUE(poll_until(loop, [&] { return second.has_value(); }));
  EXPECT_TRUE(second->has_value());
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(head("site"), (RepoHead{false, cid(3), oid(3)}));
}

TEST_F(RepoStateTest, LookupFailuresMapToRepoNotFoundOrSdkWithContext) {
  struct Case {
    const char* name;
    sdk::SdkError error;
    std::string text;
  };
  // Each case fails, so no state is cached and the next case opens again under the same build.
  // Only 404 becomes RepoNotFound; 403, 500 and transport errors keep their SDK error with the
  // "vcs_channel on acme/site" context.
  const Case cases[] = {
      {"404", sdk::RestError(sdk::RestError::ClientError{404, "{}"}), "repo 'acme/site' not found"},
      {"500", sdk::RestError(sdk::RestError::ServerError{500, "{\"e\":1}"}),
       "vcs_channel on acme/site: http 500: {\"e\":1}"},
      {"403", sdk::RestError(sdk::RestError::ClientError{403, "{}"}), "vcs_channel on acme/site: http 403: {}"},
      {"transport", sdk::RestError(sdk::RestClientError("connection refused")),
       "vcs_channel on acme/site: connection refused"},
  };
  build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_failure_ = c.error;
    auto r = run_awaitable(data_->ensure_repo_state("acme", "site", sdk::Rev::EmptyRoot{}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_text(r.error()), c.text);
  }
  // A 404 with an empty body still maps to RepoNotFound, carrying the organisation and the
  // repository.
  EXPECT_EQ(debug_text(repo_lookup_error(sdk::RestError(sdk::RestError::ClientError{404, ""}), "acme", "site")),
            "RepoNotFound(\"acme\", \"site\")");
}

TEST_F(RepoStateTest, UnknownOrganisationFailsWithoutARequest) {
  build();
  auto r = run_awaitable(data_->ensure_repo_state("nobody", "site", sdk::Rev::EmptyRoot{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_text(r.error()), "org 'nobody' not found");
  // An organisation that was never registered fails before `open_repo` runs, so nothing is
  // counted.
  EXPECT_EQ(opens_, 0);
}

TEST_F(RepoStateTest, RepoStateOfAnUnensuredRepositoryIsAFault) {
  build();
  auto r = data_->repo_state("acme", "site");
  ASSERT_FALSE(r.has_value());
  // Reading state that was never ensured is a Fault carrying its source location, not a lookup
  // error.
  ASSERT_NE(r.error().get_if<Fault>(), nullptr);
  EXPECT_TRUE(display_text(r.error()).starts_with("internal vorn bug: repo state not initialized (at vorn_core/"))
      << display_text(r.error());
}

TEST_F(RepoStateTest, SecondEnsureWithAnotherRevisionKeepsTheFirstHeadAndMakesNoRequest) {
  auto backend = add_repo("site", cid(1), oid(1));
  build();
  ensure("site");
  // State already exists, so this new resolution must never be used: the head stays (cid 1, oid 1)
  // and `resolve_rev` is still counted once.
  backend->revs = [](const sdk::Rev&) { return std::make_pair(cid(2), oid(2)); };
  auto r = run_awaitable(data_->ensure_repo_state("acme", "site", sdk::Rev::Bookmark{"other"}));
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(head("site"), (RepoHead{false, cid(1), oid(1)}));
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(backend->count("resolve_rev"), 1);
}

TEST_F(RepoStateTest, UnresolvableRevisionReturnsTheBackendErrorAndKeepsNoState) {
  auto backend = add_repo("site");
  build();
  // `fail` arms one failure for the next `resolve_rev` and always names resource "res", hence
  // "resolve_rev on res".
  backend->fail("resolve_rev", "revision not found");
  auto r = run_awaitable(data_->ensure_repo_state("acme", "site", sdk::Rev::Bookmark{"gone"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_text(r.error()), "resolve_rev on res: " + display_text(sdk::Status{sdk::Status::Code::Internal,
                                                                                      "revision not found"}));
  EXPECT_FALSE(data_->repo_state("acme", "site").has_value());
}

TEST_F(RepoStateTest, SecondRegistrationKeepsTheFirstClientAndTheLatestSelection) {
  build();
  auto first = sdk::VornClient::create(sdk::VornClientConfig{});
  auto second = sdk::VornClient::create(sdk::VornClientConfig{});
  ASSERT_TRUE(first.has_value() && second.has_value());
  data_->add_org_sync("beta", *first, std::set<std::string>{"a"});
  data_->add_org_sync("beta", *second, std::set<std::string>{"b"});
  // "beta" shows the latest selection {"b"}; "acme" was registered with no selection, so it gives
  // an engaged outer optional holding an empty one; "gamma" was never registered, so it gives
  // nullopt.
  EXPECT_EQ(data_->mounted_repos("beta"), std::optional(std::optional(std::set<std::string>{"b"})));
  EXPECT_EQ(data_->mounted_repos("acme"), std::optional<std::optional<std::set<std::string>>>(std::in_place));
  EXPECT_EQ(data_->mounted_repos("gamma"), std::nullopt);

  // The client that stays is the first one: the repository opener gets a copy of it.
  (void)run_awaitable(data_->ensure_repo_state("beta", "x", sdk::Rev::EmptyRoot{}));
  // `open_repo` records the channel of the client it receives. Matching the first client's channel
  // shows the first registration's client is kept; the ensure itself fails because the fake opener
  // serves only "acme".
  EXPECT_EQ(last_client_channel_.load(), first->vcs_channel().get());
  EXPECT_NE(last_client_channel_.load(), second->vcs_channel().get());
}

TEST(NewOrgClient, BuildsTheRestBaseFromTheApiBaseUrl) {
  auto client = new_org_client("key", "https://api.example.test", "https://vcs.example.test");
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->api_key()->expose(), "key");
  auto bad = new_org_client("key", "not a url", "https://vcs.example.test");
  ASSERT_FALSE(bad.has_value());
  // A base URL that cannot be parsed fails the build with kind BaseUrl.
  EXPECT_EQ(bad.error().kind, sdk::ClientBuildError::Kind::BaseUrl);
}

}  // namespace
}  // namespace vorn::core::testing
