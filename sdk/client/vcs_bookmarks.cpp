// The bookmark operations of VcsClient: create_bookmark and move_bookmark,
// one CreateBookmark / MoveBookmark call each under the retry policy.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "sdk/client/vcs_call.hpp"
#include "sdk/client/vcs_client.hpp"
#include "sdk/client/vcs_op_trace.hpp"
#include "sdk/client/vcs_wire_ids.hpp"

namespace vorn::sdk {

namespace asio = boost::asio;
namespace trace = platform::trace;
namespace vcs = ::vorn::vcs;

namespace {

using BookmarkResult = Result<std::optional<vcs::BookmarkInfo>, VcsError>;

// The reply's bookmark, absent when the service sent none; a failure is
// logged in the current span.
template <class Resp>
BookmarkResult bookmark_of(Result<Resp, Status> reply) {
  if (!reply) return vcs_failure(std::move(reply).error());
  if (!reply->has_bookmark()) return std::optional<vcs::BookmarkInfo>();
  return std::optional<vcs::BookmarkInfo>(std::move(*reply->mutable_bookmark()));
}

asio::awaitable<BookmarkResult> create_bookmark_on(VcsClient self, std::string name, CommitId target) {
  trace::Span span = trace::Span::open("create_bookmark", kVcsTarget, trace::Level::Debug,
                                       {repo_id_field(self.repo_id()), trace::empty_field("bookmark_name")});
  trace::SpanGuard guard(span);
  std::function<vcs::CreateBookmarkRequest()> make = [repo = self.repo_id(), name, target] {
    vcs::CreateBookmarkRequest r;
    r.set_repo_id(repo);
    r.set_bookmark_name(name);
    write_commit_id(target, *r.mutable_target_oid());
    return r;
  };
  auto call =
      vcs_unary<vcs::CreateBookmarkRequest, vcs::CreateBookmarkResponse>(self, "CreateBookmark", std::move(make));
  auto reply = co_await std::move(call);
  co_return bookmark_of(std::move(reply));
}

asio::awaitable<BookmarkResult> move_bookmark_on(VcsClient self, std::string name, CommitId target,
                                                 std::uint64_t expected_update_seq) {
  trace::Span span = trace::Span::open("move_bookmark", kVcsTarget, trace::Level::Debug,
                                       {trace::field("expected_update_seq", expected_update_seq),
                                        repo_id_field(self.repo_id()), trace::empty_field("bookmark_name")});
  trace::SpanGuard guard(span);
  std::function<vcs::MoveBookmarkRequest()> make = [repo = self.repo_id(), name, target, expected_update_seq] {
    vcs::MoveBookmarkRequest r;
    r.set_repo_id(repo);
    r.set_bookmark_name(name);
    r.set_expected_update_seq(expected_update_seq);
    write_commit_id(target, *r.mutable_target_oid());
    return r;
  };
  auto call = vcs_unary<vcs::MoveBookmarkRequest, vcs::MoveBookmarkResponse>(self, "MoveBookmark", std::move(make));
  auto reply = co_await std::move(call);
  co_return bookmark_of(std::move(reply));
}

}  // namespace

VcsAwaitable<std::optional<vcs::BookmarkInfo>> VcsClient::create_bookmark(std::string_view name,
                                                                          CommitId target) const {
  return create_bookmark_on(*this, std::string(name), target);
}

VcsAwaitable<std::optional<vcs::BookmarkInfo>> VcsClient::move_bookmark(std::string_view name, CommitId target,
                                                                        std::uint64_t expected_update_seq) const {
  return move_bookmark_on(*this, std::string(name), target, expected_update_seq);
}

}  // namespace vorn::sdk
