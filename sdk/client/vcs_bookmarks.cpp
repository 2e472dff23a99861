// The bookmark operations of VcsClient: create_bookmark and move_bookmark,
// one CreateBookmark / MoveBookmark call each under the retry policy. A
// refusal that shows the call's own result (a retry after a lost reply)
// counts as success.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "sdk/client/internal/vcs_call.hpp"
#include "sdk/client/vcs_client.hpp"
#include "sdk/client/vcs_read_types.hpp"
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

// The bookmark as the service holds it now, when it points at `target` (and,
// for a move, was updated after `after_seq`): a refusal of a retried call
// whose first attempt took effect though its reply was lost. None otherwise,
// also when the bookmark cannot be read.
asio::awaitable<std::optional<vcs::BookmarkInfo>> already_done(VcsClient self, std::string name, CommitId target,
                                                               std::optional<std::uint64_t> after_seq) {
  static constexpr std::string_view kHeads = "refs/heads/";
  std::string ref_name = name.starts_with(kHeads) ? name : std::string(kHeads) + name;
  auto lookup = self.resolve_ref(ref_name);
  auto ref = co_await std::move(lookup);
  if (!ref || !ref->has_target_oid() || read_commit_id(ref->target_oid()) != target) co_return std::nullopt;
  if (after_seq && ref->update_seq() <= *after_seq) co_return std::nullopt;
  vcs::BookmarkInfo info;
  info.set_bookmark_name(name);
  write_commit_id(target, *info.mutable_commit_oid());
  info.set_update_seq(ref->update_seq());
  if (ref->has_updated_at()) *info.mutable_updated_at() = ref->updated_at();
  co_return info;
}

// One bookmark call: the reply's bookmark, or, when the service refuses it
// with `conflict` although the bookmark already shows this call's result,
// that bookmark.
template <class Req, class Resp>
asio::awaitable<BookmarkResult> bookmark_call(VcsClient self, trace::Span span, std::string method,
                                              std::function<void(Req&)> fill, Status::Code conflict,
                                              std::string name, CommitId target,
                                              std::optional<std::uint64_t> after_seq) {
  trace::SpanGuard guard(span);
  std::function<Req()> make = [repo = self.repo_id(), fill = std::move(fill)] {
    Req r;
    r.set_repo_id(repo);
    fill(r);
    return r;
  };
  auto call = vcs_unary<Req, Resp>(self, std::move(method), std::move(make));
  auto reply = co_await std::move(call);
  if (reply) co_return *bookmark_of(*reply);
  if (reply.error().code == conflict) {
    auto check = already_done(self, std::move(name), target, after_seq);
    auto done = co_await std::move(check);
    if (done) co_return std::optional<vcs::BookmarkInfo>(std::move(*done));
  }
  co_return vcs_failure(std::move(reply).error());
}

asio::awaitable<BookmarkResult> create_bookmark_on(VcsClient self, std::string name, CommitId target) {
  trace::Span span = vcs_span("create_bookmark", {repo_id_field(self.repo_id()), trace::empty_field("bookmark_name")});
  std::function<void(vcs::CreateBookmarkRequest&)> fill = [name, target](vcs::CreateBookmarkRequest& r) {
    r.set_bookmark_name(name);
    write_commit_id(target, *r.mutable_target_oid());
  };
  // Opened inside this coroutine, so that its parent is the awaiting task's span.
  auto call = bookmark_call<vcs::CreateBookmarkRequest, vcs::CreateBookmarkResponse>(
      self, std::move(span), "CreateBookmark", std::move(fill), Status::Code::AlreadyExists, std::move(name), target,
      std::nullopt);
  co_return co_await std::move(call);
}

asio::awaitable<BookmarkResult> move_bookmark_on(VcsClient self, std::string name, CommitId target,
                                                 std::uint64_t expected_update_seq) {
  trace::Span span = vcs_span("move_bookmark", {trace::field("expected_update_seq", expected_update_seq),
                                                repo_id_field(self.repo_id()), trace::empty_field("bookmark_name")});
  std::function<void(vcs::MoveBookmarkRequest&)> fill = [name, target,
                                                         expected_update_seq](vcs::MoveBookmarkRequest& r) {
    r.set_bookmark_name(name);
    r.set_expected_update_seq(expected_update_seq);
    write_commit_id(target, *r.mutable_target_oid());
  };
  auto call = bookmark_call<vcs::MoveBookmarkRequest, vcs::MoveBookmarkResponse>(
      self, std::move(span), "MoveBookmark", std::move(fill), Status::Code::Aborted, std::move(name), target,
      expected_update_seq);
  co_return co_await std::move(call);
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
