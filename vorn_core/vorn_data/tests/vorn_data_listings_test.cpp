/*
 * Tests how the data layer lists an organisation's repositories and forwards per-repository calls
 * to a backend. The tests use the DataFixture's fake clock (now_), its listing (listing_), its
 * failure switch (list_failure_) and its count of listing requests (lists_). ListingsTest fills
 * the listing before build(), then changes listing_ or advances now_ and checks whether ls_repos,
 * get_repo and list_repos reuse the cached list or ask again. ForwardersTest builds a read-only
 * data layer over one fake backend for "site". It checks that extended-attribute and listing calls
 * reach that backend and that its answers or errors come back, either unchanged or wrapped.
 */
#include "vorn_core/vorn_data/vorn_data.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "vorn_core/vorn_data/tests/vorn_data_test_support.hpp"

namespace vorn::core::testing {
namespace {

using namespace std::chrono_literals;
using platform::debug::display_text;
using Pairs = std::vector<std::pair<std::string, std::string>>;

class ListingsTest : public DataFixture {
 protected:
  void SetUp() override {
    // Each pair is a repository name and its bookmark; the listing must be in place before build()
    // creates data_ over the fixture's state.
    listing_ = {{"site", "main"}, {"docs", "trunk"}};
    build();
  }
};

// The cache age limit is inclusive. At 299 s a lookup of a newly added repo still sees the old
// list and fails with no request, so lists_ stays 1. One more second makes the list 300 s old,
// which counts as expired, so the next get_repo lists again and finds it.
TEST_F(ListingsTest, ListIsCachedFor300SecondsThenReloaded) {
  auto first = run_awaitable(data_->ls_repos("acme"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (Pairs{{"site", "main"}, {"docs", "trunk"}}));
  listing_.push_back({"new", "main"});
  now_ += 299s;
  auto missing = run_awaitable(data_->get_repo("acme", "new"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(display_text(missing.error()), "repo 'acme/new' not found");
  EXPECT_EQ(lists_, 1);
  now_ += 1s;  // exactly 300 s old: expired
  auto found = run_awaitable(data_->get_repo("acme", "new"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (std::pair<std::string, std::string>("new", "main")));
  EXPECT_EQ(lists_, 2);
}

// Every failing case makes a fresh request, so lists_ rises once per case and no error is served
// from a cache. A 404 reads as the organisation missing; a 500 keeps the operation, organisation
// and HTTP body in its text.
TEST_F(ListingsTest, FailedListingIsNotCached) {
  struct Case {
    const char* name;
    sdk::SdkError error;
    std::string text;
  };
  const Case cases[] = {
      {"404", sdk::RestError(sdk::RestError::ClientError{404, "{}"}), "org 'acme' not found"},
      {"500", sdk::RestError(sdk::RestError::ServerError{500, "{}"}), "list_repos on acme: http 500: {}"},
  };
  int expected_lists = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list_failure_ = c.error;
    auto r = run_awaitable(data_->ls_repos("acme"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_text(r.error()), c.text);
    EXPECT_EQ(lists_, ++expected_lists);
  }
  // With the failure cleared, the next call lists again, which shows that neither failure left a
  // cached entry.
  list_failure_.reset();
  ASSERT_TRUE(run_awaitable(data_->ls_repos("acme")).has_value());
  EXPECT_EQ(lists_, ++expected_lists);
}

// A listing that failed is not asked for again in the same call, which gets
// its failure back (its cause, not the bound a second ask would run into);
// the next call asks afresh.
TEST_F(ListingsTest, AListingThatFailedIsNotAskedAgainInTheSameCall) {
  list_failure_ = sdk::RestError(sdk::RestError::ServerError{500, "{}"});
  // Both list_repos calls run inside one call context, so the second must get the first one's
  // failure without making a second request.
  auto twice = [](std::shared_ptr<VornData> data) -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> texts;
    for (int i = 0; i < 2; ++i) {
      auto listed = co_await data->list_repos("acme");
      texts.push_back(listed ? "listed" : display_text(listed.error()));
    }
    co_return texts;
  };
  const auto texts = platform::rt::testing::run_in_call(twice(data_), std::chrono::steady_clock::now());
  EXPECT_EQ(texts, std::vector<std::string>(2, "list_repos on acme: http 500: {}"));
  EXPECT_EQ(lists_, 1);
  list_failure_.reset();
  // A separate run_in_call is a new call, so the earlier failure no longer applies and the list is
  // requested again.
  auto next = platform::rt::testing::run_in_call(data_->ls_repos("acme"), std::chrono::steady_clock::now());
  ASSERT_TRUE(next.has_value()) << display_text(next.error());
  EXPECT_EQ(lists_, 2);
}

// Repository names match case-sensitively, so "Site" is not "site". An empty list is a valid
// result and is cached like any other: after expiry it is fetched once (lists_ becomes 2), and the
// immediate second ls_repos comes from the cache.
TEST_F(ListingsTest, NamesCompareExactlyAndEmptyListsAreCached) {
  auto upper = run_awaitable(data_->get_repo("acme", "Site"));
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(display_text(upper.error()), "repo 'acme/Site' not found");
  listing_.clear();
  now_ += 300s;
  auto empty = run_awaitable(data_->ls_repos("acme"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(run_awaitable(data_->ls_repos("acme")).has_value());
  EXPECT_EQ(lists_, 2);
}

// An organisation never registered with the data layer fails before any listing request is made.
TEST_F(ListingsTest, UnregisteredOrganisationMakesNoRequest) {
  auto r = run_awaitable(data_->ls_repos("nobody"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_text(r.error()), "org 'nobody' not found");
  EXPECT_EQ(lists_, 0);
}

class ForwardersTest : public DataFixture {
 protected:
  void SetUp() override {
    backend_ = add_repo("site");
    // The attributes must be on the backend before build; ensure then creates the repository state
    // that the forwarders look up.
    backend_->xattrs = {{"user.k", "v"}};
    // Read-only mode, so that metadata calls are shown to be forwarded anyway rather than refused.
    build(AccessMode::ReadOnly);
    ensure("site");
  }
  std::shared_ptr<FakeBackend> backend_;
};

// The xattr forwarders return a nested result. The outer result is the data layer's own outcome
// and the inner one the backend's, so a backend failure arrives as an inner error equal to what
// the backend set, while the outer result still succeeds.
TEST_F(ForwardersTest, MetadataReachesTheBackendOnAReadOnlyMountWithItsOutcome) {
  auto got = run_awaitable(data_->get_xattrs("acme", "site", "a.txt"));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, (std::map<std::string, std::string>{{"user.k", "v"}}));
  auto set = run_awaitable(data_->set_xattrs("acme", "site", "a.txt", {}));
  ASSERT_TRUE(set.has_value() && set->has_value());
  EXPECT_EQ(backend_->count("set_xattrs"), 1);  // an empty list still reaches the backend
  auto cleared = run_awaitable(data_->clear_xattrs("acme", "site", "a.txt"));
  ASSERT_TRUE(cleared.has_value() && cleared->has_value());
  EXPECT_TRUE(**cleared);

  backend_->xattr_failure = sdk::VcsError(sdk::Status{sdk::Status::Code::NotFound, "no such path"});
  auto failed = run_awaitable(data_->get_xattrs("acme", "site", "a.txt"));
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error(), *backend_->xattr_failure);
}

// "other" has no repository state, so the call fails as an internal fault before it reaches the
// backend.
TEST_F(ForwardersTest, RepositoryWithoutStateMakesNoBackendCall) {
  auto r = run_awaitable(data_->get_xattrs("acme", "other", "a.txt"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(display_text(r.error()).starts_with("internal vorn bug: repo state not initialized"));
  EXPECT_EQ(backend_->count("get_xattrs"), 0);
}

// Unlike the xattr forwarders, the listing forwarders turn a backend error into the DataError::Sdk
// case, with the operation and "res" put before the backend status.
TEST_F(ForwardersTest, ListingsPassTheBackendAnswerOrItsErrorAsSdk) {
  auto changes = run_awaitable(data_->list_changes("acme", "site", 2, oid(1)));
  ASSERT_TRUE(changes.has_value());
  EXPECT_EQ(changes->size(), 2u);
  auto bookmarks = run_awaitable(data_->list_bookmarks("acme", "site"));
  ASSERT_TRUE(bookmarks.has_value());
  EXPECT_EQ(*bookmarks, std::vector<std::string>{"main"});
  backend_->fail("list_bookmarks", "down");
  auto failed = run_awaitable(data_->list_bookmarks("acme", "site"));
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(failed.error().get_if<DataError::Sdk>(), nullptr);
  EXPECT_EQ(display_text(failed.error()),
            "list_bookmarks on res: " + display_text(sdk::Status{sdk::Status::Code::Internal, "down"}));
}

}  // namespace
}  // namespace vorn::core::testing
