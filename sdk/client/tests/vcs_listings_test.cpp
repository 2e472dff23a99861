// The paginated listings: paging, per-page retries that resend the page's
// token, a failure after items already yielded, the request fields of each
// listing, and the bookmark names.
#include "sdk/client/grpc_pagination.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "sdk/client/tests/vcs_reads_support.hpp"

namespace vorn::sdk {
namespace {

namespace asio = boost::asio;
namespace vcs = ::vorn::vcs;
using test::base64;
using test::commit_of;
using test::oid_json;
using platform::rt::testing::run_awaitable;

using ListingsTest = test::VcsReadsService;

// What a consumer saw: the items (projected to texts), the status that
// ended the stream if one did, and whether polling after the end kept
// reporting the end.
struct Drained {
  std::vector<std::string> items;
  std::optional<Status> status;
  // Set only when drain ran to the end. Either of the two extra polls clears it if it yields
  // anything.
  bool stays_ended = false;
};

// Polls `stream` until it ends (or `max_items` items were taken, then drops
// it), then polls twice more.
template <class Stream, class Project>
asio::awaitable<Drained> drain(Stream stream, Project project, std::size_t max_items = SIZE_MAX) {
  Drained out;
  while (out.items.size() < max_items) {
    auto poll = stream.next();
    auto item = co_await std::move(poll);
    // An empty poll means the stream ended without error.
    if (!item) break;
    // A poll holding an error records its status and stops; the extra polls below check that the
    // stream stays ended after it.
    if (!*item) {
      out.status = item->error();
      break;
    }
    out.items.push_back(project(**item));
  }
  // Once max_items items are taken, drain returns without the extra polls, so stays_ended stays
  // false and the stream is dropped mid-listing.
  if (out.items.size() == max_items) co_return out;
  out.stays_ended = true;
  // Any item or error after the end, on either poll, clears stays_ended.
  for (int i = 0; i < 2; ++i) {
    auto poll = stream.next();
    auto again = co_await std::move(poll);
    if (again) out.stays_ended = false;
  }
  co_return out;
}

std::string ref_name(const vcs::RefInfo& r) { return r.ref_name(); }
std::string entry_name(const vcs::TreeEntry& e) { return e.name(); }
// The projection for streams whose items are already strings.
std::string same(const std::string& s) { return s; }

// Builds a ListRefs plan. An empty token leaves next_page_token out of the reply.
nlohmann::json refs_page(std::vector<std::string> names, std::string token = "") {
  nlohmann::json refs = nlohmann::json::array();
  for (const auto& n : names) refs.push_back({{"ref_name", n}});
  nlohmann::json page = {{"refs", refs}};
  if (!token.empty()) page["next_page_token"] = base64(token);
  return {{"method", "ListRefs"}, {"response", page}};
}

// A plan that makes the next call of `method` fail with the given gRPC code and message.
nlohmann::json failure(const char* method, int code, const char* message) {
  return {{"method", method}, {"code", code}, {"message", message}};
}

// The `page` field as the fake logs it: present, and holding only the token.
nlohmann::json page_with(std::string token) {
  // The first page sends an empty page object, with no page_token key at all.
  if (token.empty()) return nlohmann::json::object();
  return {{"page_token", base64(token)}};
}

// Traces. Case 2 follows an empty page with a token to the next call. In case 3, page 3 fails with
// code 14, and the retry resends "t3", so the tokens sent are "", "t2", "t3", "t3". In case 4, "a"
// is yielded before NotFound ends the stream. In case 5, one item is taken from a two-item page,
// so only one call is made.
TEST_F(ListingsTest, RefListingPagesLazilyAndRetriesOnePageAtATime) {
  struct Case {
    const char* name;
    std::vector<nlohmann::json> plans;
    std::size_t max_items;
    std::vector<std::string> items;
    std::optional<Status> status;
    std::vector<std::string> tokens_sent;  // one per call
    std::size_t warnings;
  };
  const Case cases[] = {
      {"an empty first page without a token ends after one call",
       {refs_page({})}, SIZE_MAX, {}, std::nullopt, {""}, 0},
      {"an empty page with a token leads straight to the next page",
       {refs_page({}, "t1"), refs_page({"a", "b"})}, SIZE_MAX, {"a", "b"}, std::nullopt, {"", "t1"}, 0},
      {"a transient failure on page 3 resends page 3's token only",
       {refs_page({"a"}, "t2"), refs_page({"b"}, "t3"), failure("ListRefs", 14, "blip"), refs_page({"c"})},
       SIZE_MAX, {"a", "b", "c"}, std::nullopt, {"", "t2", "t3", "t3"}, 1},
      {"a final failure on page 2 comes after page 1's items, then the end",
       {refs_page({"a"}, "t2"), failure("ListRefs", 5, "missing")},
       SIZE_MAX, {"a"}, Status(Status::Code::NotFound, "missing"), {"", "t2"}, 0},
      {"a consumer that stops early causes no further call",
       {refs_page({"a", "b"}, "t2"), refs_page({"c"})}, 1, {"a"}, std::nullopt, {""}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    capture_->clear();
    for (const auto& plan : c.plans) svc_->plan(plan);
    auto stream = client().list_refs("refs/");
    // The listing is lazy: list_refs sends nothing until the first next() is awaited.
    EXPECT_TRUE(calls().empty()) << "nothing is sent before the first poll";
    Drained d = run_awaitable(drain(std::move(stream), ref_name, c.max_items));
    EXPECT_EQ(d.items, c.items);
    EXPECT_EQ(d.status, c.status);
    // drain skips the extra polls after max_items, so stays_ended is checked only for a full
    // drain.
    if (c.max_items == SIZE_MAX) {
      EXPECT_TRUE(d.stays_ended);
    }
    auto log = calls();
    ASSERT_EQ(log.size(), c.tokens_sent.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(log[i]["method"], "ListRefs");
      EXPECT_EQ(log[i]["request"],
                (nlohmann::json{{"repo_id", "repo-1"}, {"prefix", "refs/"}, {"page", page_with(c.tokens_sent[i])}}));
      // Every page call, retries included, carries the bearer authorization metadata.
      EXPECT_EQ(log[i]["metadata"]["authorization"], "Bearer k");
    }
    EXPECT_EQ(retry_warnings().size(), c.warnings);
    // Listings open no span and log no failure event of their own.
    EXPECT_TRUE(capture_->new_spans().empty());
    EXPECT_TRUE(capture_->events_for(kVcsTarget).empty());
  }
}

// Page 2 fails with code 13 and is retried. All three calls carry the same tree_oid and flag true,
// and the tokens sent are "", "p2", "p2".
TEST_F(ListingsTest, TreeListingSendsTheTreeAndFlagOnEveryPageAndRetry) {
  svc_->plan({{"method", "ListTree"},
              {"response", {{"entries", {{{"name", "a"}, {"mode", 100644}}}}, {"next_page_token", base64("p2")}}}});
  svc_->plan(failure("ListTree", 13, "garbled"));
  svc_->plan({{"method", "ListTree"}, {"response", {{"entries", {{{"name", "b"}, {"kind", 2}}}}}}});
  Drained d = run_awaitable(drain(client().list_tree(commit_of(0x7e)), entry_name));
  EXPECT_EQ(d.items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.status, std::nullopt);
  auto log = calls();
  ASSERT_EQ(log.size(), 3u);
  const std::string tokens[] = {"", "p2", "p2"};
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i]["request"], (nlohmann::json{{"repo_id", "repo-1"},
                                                 {"tree_oid", oid_json(0x7e)},
                                                 {"flag", true},
                                                 {"page", page_with(tokens[i])}}));
  }
}

// A default-constructed CommitId is still sent as from_oid, not left out.
TEST_F(ListingsTest, ChangeListingSendsTheStartingCommitAlsoWhenAllZero) {
  const nlohmann::json changes = nlohmann::json::array({{{"last_op_id", "3"}}, {{"last_op_id", "4"}}});
  svc_->plan({{"method", "ListChanges"}, {"response", {{"changes", changes}}}});
  auto op_id = [](const vcs::Change& c) { return std::to_string(c.last_op_id()); };
  Drained d = run_awaitable(drain(client().list_changes(CommitId()), op_id));
  EXPECT_EQ(d.items, (std::vector<std::string>{"3", "4"}));
  auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["request"],
            (nlohmann::json{{"repo_id", "repo-1"}, {"from_oid", oid_json(0)}, {"page", nlohmann::json::object()}}));
}

// Only the exact "refs/heads/" prefix is removed, so "refs/heads/" becomes "". "refs/tags/v1" and
// "refs/head" pass through unchanged.
TEST_F(ListingsTest, BookmarkNamesLoseOnlyTheBranchPrefix) {
  svc_->plan(refs_page({"refs/heads/main", "refs/heads/feature/x/y", "refs/heads/", "refs/tags/v1", "refs/head"}));
  Drained d = run_awaitable(drain(client().list_bookmarks(), same));
  EXPECT_EQ(d.items, (std::vector<std::string>{"main", "feature/x/y", "", "refs/tags/v1", "refs/head"}));
  EXPECT_TRUE(d.stays_ended);
  auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["request"]["prefix"], "refs/heads/");
}

// Page 1's bookmark is yielded first, then the PermissionDenied failure (gRPC code 7), and the
// stream stays ended after two calls.
TEST_F(ListingsTest, BookmarkListingPassesAFailureThroughAndEnds) {
  svc_->plan(refs_page({"refs/heads/a"}, "n"));
  svc_->plan(failure("ListRefs", 7, "no"));
  Drained d = run_awaitable(drain(client().list_bookmarks(), same));
  EXPECT_EQ(d.items, (std::vector<std::string>{"a"}));
  EXPECT_EQ(d.status, Status(Status::Code::PermissionDenied, "no"));
  EXPECT_TRUE(d.stays_ended);
  EXPECT_EQ(calls().size(), 2u);
}

// The pager itself, with a page call and a clock of the test's own.
class PagerTest : public ::testing::Test {
 protected:
  // The test controls the pager's time. now reads the shared atomic clock, so advance() moves the
  // time the pager sees. random64 always returns 0, and sleep returns true without waiting.
  RetryEnv env() {
    RetryEnv e;
    e.now = [clock = clock_] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(clock->load()));
    };
    e.random64 = [] { return std::uint64_t{0}; };
    e.sleep = [](std::chrono::nanoseconds) -> asio::awaitable<bool> { co_return true; };
    return e;
  }
  void advance(std::chrono::nanoseconds d) { clock_->fetch_add(d.count()); }

  // Nanoseconds since the clock's epoch.
  std::shared_ptr<std::atomic<std::int64_t>> clock_ = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
};

// Page 1 moves the clock 10 s, past the whole 1 s max_elapsed_time, yet page 2's failure is still
// retried. This shows the elapsed time is counted per page. With no page size, every selector
// carries 0.
TEST_F(PagerTest, EveryPageHasItsOwnRetryBudget) {
  RetryConfig config;
  config.max_elapsed_time = std::chrono::seconds(1);
  // Shared, so the test can read the selectors after the lambda is moved into the pager.
  auto selectors = std::make_shared<std::vector<PageSelector>>();
  // Page 1 takes 10 s (longer than the whole budget); page 2 fails once.
  PageCall<std::string> call = [this, selectors](PageSelector s) -> asio::awaitable<Result<Page<std::string>, Status>> {
    selectors->push_back(s);
    switch (selectors->size()) {
      case 1:
        advance(std::chrono::seconds(10));
        co_return Page<std::string>{{"one"}, "next"};
      case 2:
        co_return Err(Status(Status::Code::Unavailable, "blip"));
      default:
        co_return Page<std::string>{{"two"}, ""};
    }
  };
  Drained d = run_awaitable(drain(paginate(std::nullopt, config, std::move(call), env()), same));
  EXPECT_EQ(d.items, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(d.status, std::nullopt);
  EXPECT_EQ(*selectors, (std::vector<PageSelector>{{0, ""}, {0, "next"}, {0, "next"}}));
}

// The page size of 25 goes out on every selector, including the one after an empty page.
TEST_F(PagerTest, APageSizeStaysOnEveryPage) {
  auto selectors = std::make_shared<std::vector<PageSelector>>();
  PageCall<std::string> call = [selectors](PageSelector s) -> asio::awaitable<Result<Page<std::string>, Status>> {
    selectors->push_back(s);
    if (selectors->size() == 1) co_return Page<std::string>{{}, "a"};
    co_return Page<std::string>{{"x"}, ""};
  };
  Drained d = run_awaitable(drain(paginate(std::uint32_t{25}, RetryConfig{}, std::move(call), env()), same));
  EXPECT_EQ(d.items, (std::vector<std::string>{"x"}));
  EXPECT_EQ(*selectors, (std::vector<PageSelector>{{25, ""}, {25, "a"}}));
}

TEST_F(PagerTest, ATokenHandedOutAgainEndsTheListingWithDataLoss) {
  // Each case: the tokens of the pages, in order, then an endless repeat of the last one.
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::size_t calls;  // made before the listing ends
  };
  const Case cases[] = {
      {"the same token at once", {"a", "a"}, 2},
      {"a cycle of two", {"a", "b", "a"}, 3},
      {"a later repeat", {"a", "b", "c", "d", "b"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = std::make_shared<std::size_t>(0);
    PageCall<std::string> call =
        [calls, tokens = c.tokens](PageSelector) -> asio::awaitable<Result<Page<std::string>, Status>> {
      // Once the list runs out, the index stays on the last token, so without repeat detection the
      // listing would never end. In "a later repeat", the fifth call hands out "b" again.
      const std::size_t i = std::min((*calls)++, tokens.size() - 1);
      co_return Page<std::string>{{"x"}, tokens[i]};
    };
    auto stream = paginate(std::nullopt, RetryConfig{}, std::move(call), env());
    // The listing name set here prefixes the DataLoss message checked below.
    stream.set_listing("ListTree");
    Drained d = run_awaitable(drain(std::move(stream), same));
    EXPECT_EQ(*calls, c.calls);
    ASSERT_TRUE(d.status.has_value());
    EXPECT_EQ(d.status->code, Status::Code::DataLoss);
    EXPECT_TRUE(d.status->message.starts_with("ListTree: the service sent the same page token twice"))
        << d.status->message;
  }
}

// Tokens "1", "2", … never repeat and are never empty, so only the page limit ends the listing,
// after exactly kMaxListingPages calls.
TEST_F(PagerTest, AListingThatNeverEndsStopsAtThePageLimit) {
  auto calls = std::make_shared<std::size_t>(0);
  PageCall<std::string> call = [calls](PageSelector) -> asio::awaitable<Result<Page<std::string>, Status>> {
    ++*calls;
    // Each page is empty and carries a new token.
    co_return Page<std::string>{{}, std::to_string(*calls)};
  };
  Drained d = run_awaitable(drain(paginate(std::nullopt, RetryConfig{}, std::move(call), env()), same));
  EXPECT_EQ(*calls, kMaxListingPages);
  ASSERT_TRUE(d.status.has_value());
  EXPECT_EQ(d.status->code, Status::Code::DataLoss);
  EXPECT_NE(d.status->message.find("did not end within 10000 pages"), std::string::npos) << d.status->message;
}

}  // namespace
}  // namespace vorn::sdk
