// The bookmark operations of VcsClient: create_bookmark and move_bookmark,
// one CreateBookmark / MoveBookmark call each under the retry policy.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "sdk/client/internal/vcs_call.hpp"
#include "sdk/client/vcs_client.hpp"
#include "sdk/client/internal/vcs_op_trace.hpp"
#include "sdk/client/vcs_wire_ids.hpp"

namespace vorn::sdk {

namespace asio = boost::asio;
namespace trace = platform::trace;
namespace vcs = ::vorn::vcs;

namespace {

using BookmarkResult = Result<std::optional<vcs::BookmarkInfo>, VcsError>;

// The reply's bookmark, absent when the service sent none.
template <class Resp>
Result<std::optional<vcs::BookmarkInfo>, Status> bookmark_of(Resp& reply) {
  if (!reply.has_bookmark()) return std::optional<vcs::BookmarkInfo>();
  return std::optional<vcs::BookmarkInfo>(std::move(*reply.mutable_bookmark()));
}

asio::awaitable<BookmarkResult> create_bookmark_on(VcsClient self, std::string name, CommitId target) {
  return vcs_operation<vcs::CreateBookmarkRequest, vcs::CreateBookmarkResponse, std::optional<vcs::BookmarkInfo>>(
      self, {[=] { return vcs_span("create_bookmark", {repo_id_field(self.repo_id()), trace::empty_field("bookmark_name")}); },
       "CreateBookmark"},
      [name = std::move(name), target](vcs::CreateBookmarkRequest& r) {
        r.set_bookmark_name(name);
        write_commit_id(target, *r.mutable_target_oid());
      },
      bookmark_of<vcs::CreateBookmarkResponse>);
}

asio::awaitable<BookmarkResult> move_bookmark_on(VcsClient self, std::string name, CommitId target,
                                                 std::uint64_t expected_update_seq) {
  return vcs_operation<vcs::MoveBookmarkRequest, vcs::MoveBookmarkResponse, std::optional<vcs::BookmarkInfo>>(
      self,
      {[=] {
         return vcs_span("move_bookmark", {trace::field("expected_update_seq", expected_update_seq),
                                           repo_id_field(self.repo_id()), trace::empty_field("bookmark_name")});
       },
       "MoveBookmark"},
      [name = std::move(name), target, expected_update_seq](vcs::MoveBookmarkRequest& r) {
        r.set_bookmark_name(name);
        r.set_expected_update_seq(expected_update_seq);
        write_commit_id(target, *r.mutable_target_oid());
      },
      bookmark_of<vcs::MoveBookmarkResponse>);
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
