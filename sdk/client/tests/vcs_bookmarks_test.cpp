// The bookmark operations against the fake service: the requests as sent,
// the reply's optional bookmark, and the events of a failed call.
#include "sdk/client/vcs_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/client/tests/vcs_reads_support.hpp"

namespace vorn::sdk {
namespace {

namespace vcs = ::vorn::vcs;
using test::commit_of;
using test::FailureEvent;
using test::oid_json;
using platform::rt::testing::run_awaitable;

using BookmarksTest = test::VcsReadsService;
using BookmarkResult = Result<std::optional<vcs::BookmarkInfo>, VcsError>;

// Each case resets the service, so the call log holds only that case's single request. The planned
// empty reply has no bookmark. An all-zero commit is still sent as a target, and a name with a ref
// prefix is passed on as given. A sequence of 0 means no expectation and is left out, while 7 is
// sent, as a string in the logged request.
TEST_F(BookmarksTest, RequestsCarryTheNameUnchangedAndTheSequenceOnlyWhenNotZero) {
  struct Case {
    const char* name;
    std::function<BookmarkResult(VcsClient)> run;
    const char* method;
    nlohmann::json request;
  };
  const Case cases[] = {
      {"create at the all-zero commit",
       [](VcsClient c) { return run_awaitable(c.create_bookmark("main", CommitId())); }, "CreateBookmark",
       {{"repo_id", "repo-1"}, {"bookmark_name", "main"}, {"target_oid", oid_json(0)}}},
      {"create keeps a ref prefix the caller gave",
       [](VcsClient c) { return run_awaitable(c.create_bookmark("refs/heads/x", commit_of(4))); }, "CreateBookmark",
       {{"repo_id", "repo-1"}, {"bookmark_name", "refs/heads/x"}, {"target_oid", oid_json(4)}}},
      {"move expecting sequence 0 leaves the field out",
       [](VcsClient c) { return run_awaitable(c.move_bookmark("main", commit_of(5), 0)); }, "MoveBookmark",
       {{"repo_id", "repo-1"}, {"bookmark_name", "main"}, {"target_oid", oid_json(5)}}},
      {"move expecting sequence 7 sends it",
       [](VcsClient c) { return run_awaitable(c.move_bookmark("main", commit_of(5), 7)); }, "MoveBookmark",
       {{"repo_id", "repo-1"}, {"bookmark_name", "main"}, {"expected_update_seq", "7"}, {"target_oid", oid_json(5)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the reset, an earlier case's plan or logged call would be seen by this one.
    svc_->reset();
    svc_->plan({{"method", c.method}, {"response", nlohmann::json::object()}});
    auto r = c.run(client());
    ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
    // A reply without a bookmark is an absent result, not an error.
    EXPECT_FALSE(r->has_value());
    auto log = calls();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], c.method);
    EXPECT_EQ(log[0]["request"], c.request);
  }
}

TEST_F(BookmarksTest, TheRepliedBookmarkIsReturnedAsSent) {
  const nlohmann::json info = {
      {"bookmark_name", "main"}, {"commit_oid", oid_json(9)}, {"update_seq", "8"}, {"updated_at", {{"seconds", "5"}}}};
  for (const char* method : {"CreateBookmark", "MoveBookmark"}) {
    SCOPED_TRACE(method);
    svc_->reset();
    svc_->plan({{"method", method}, {"response", {{"bookmark", info}}}});
    // One reply shape is checked through both the create and the move path.
    auto r = std::string(method) == "CreateBookmark" ? run_awaitable(client().create_bookmark("main", commit_of(9)))
                                                     : run_awaitable(client().move_bookmark("main", commit_of(9), 7));
    ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->bookmark_name(), "main");
    // oid_json(9) is the identifier whose twenty bytes are each 9, as this comparison shows.
    EXPECT_EQ((*r)->commit_oid().value(), std::string(20, '\x09'));
    EXPECT_EQ((*r)->update_seq(), 8u);
    EXPECT_EQ((*r)->updated_at().seconds(), 5);
  }
}

TEST_F(BookmarksTest, AFailedMoveLogsOneErrorEventAfterTheRetryWarnings) {
  // The first plan answers Unavailable, which is retried with one warning. The second answers
  // FailedPrecondition, which is final, so the service gets exactly two requests.
  svc_->plan({{"method", "MoveBookmark"}, {"code", 14}, {"message", "busy"}});
  svc_->plan({{"method", "MoveBookmark"}, {"code", 9}, {"message", "stale update_seq"}});
  auto r = run_awaitable(client().move_bookmark("main", commit_of(1), 3));
  ASSERT_FALSE(r.has_value());
  // The service's refusal comes back unchanged.
  const Status expected(Status::Code::FailedPrecondition, "stale update_seq");
  EXPECT_EQ(r.error(), VcsError(expected));
  EXPECT_EQ(calls().size(), 2u);
  auto events = capture_->events();
  // There are exactly two events in order: the retry warning inside the move_bookmark span, then
  // the one failure event at the VCS target.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, kRetryTarget);
  EXPECT_EQ(events[0].spans, (std::vector<std::string>{"move_bookmark"}));
  EXPECT_EQ(failure_events(), (std::vector<FailureEvent>{{{"move_bookmark"}, error_text(expected)}}));
  EXPECT_EQ(events[1].target, kVcsTarget);
}

}  // namespace
}  // namespace vorn::sdk
