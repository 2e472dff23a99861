// The change operations of `VcsClient`: a new change on top of a commit, a
// ref, a change or a revision, and a change's message. None of them reads or
// writes the `last_op_id` counter. Every layer a failure passes through logs
// its own DEBUG event, innermost first.
#include <functional>
#include <utility>
#include <variant>

#include "platform/base/overload.hpp"
#include "sdk/client/internal/seen_commits.hpp"
#include "sdk/client/internal/vcs_call.hpp"
#include "sdk/client/vcs_client.hpp"
#include "sdk/client/internal/vcs_op_trace.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "sdk/client/vcs_wire_ids.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::sdk {
namespace {

namespace asio = boost::asio;
namespace trace = platform::trace;

// g++ 12 destroys temporaries of a co_await expression twice: every awaitable
// here is made in a statement of its own, then awaited.

using ChangeResult = Result<vcs::Change, VcsError>;
using Message = std::optional<std::string>;

// Lends the coroutine-owned message to an inner operation as a view. The view stays valid because
// the message lives in this coroutine's frame until the awaited call finishes.
std::optional<std::string_view> borrow(const Message& message) {
  if (!message) return std::nullopt;
  return std::string_view(*message);
}

// The public methods return lazily started awaitables, so they copy the caller's view into an
// owned string that travels in the coroutine frame instead of pointing into the caller's buffer.
Message own(std::optional<std::string_view> message) {
  if (!message) return std::nullopt;
  return std::string(*message);
}

// Logs `result`'s failure in the current span and passes it on.
template <class T>
Result<T, VcsError> logged(Result<T, VcsError> result) {
  // Only failures are logged; a success passes through untouched.
  if (!result) log_vcs_failure(result.error());
  return result;
}

// Creates a change with a single parent commit and the optional message. An absent message leaves
// the request field unset.
asio::awaitable<ChangeResult> create_from_commit_on(VcsClient self, CommitId parent, Message message) {
  trace::Span span = trace::Span::open("create_from_commit", kVcsTarget, trace::Level::Debug,
                                       {trace::debug_field("message", message),
                                        repo_id_field(self.repo_id())});
  trace::SpanGuard guard(span);
  // Capturing self and message by reference relies on both living in this coroutine frame, which
  // outlives the awaited call below. The request is rebuilt on each attempt.
  std::function<vcs::CreateChangeRequest()> make = [&self, parent, &message] {
    vcs::CreateChangeRequest r;
    r.set_repo_id(self.repo_id());
    write_commit_id(parent, *r.add_parent_oids());
    if (message) r.set_message(*message);
    return r;
  };
  auto call = vcs_unary<vcs::CreateChangeRequest, vcs::CreateChangeResponse>(self, "CreateChange", std::move(make));
  auto reply = co_await std::move(call);
  // A failure left after retries is wrapped as a VcsError and logged in this span.
  if (!reply) co_return logged<vcs::Change>(Err(VcsError(std::move(reply).error())));
  // Checked after the retry loop: the service answered, so this is final.
  if (!reply->has_change()) {
    co_return logged<vcs::Change>(Err(VcsError(Status(Status::Code::Internal, "server returned empty change"))));
  }
  // The new change is recorded only after success, in the seen-commits set that copies of this
  // client share.
  self.seen().record_created(reply->change());
  co_return std::move(*reply->mutable_change());
}

// Resolves the ref, then creates the change on the commit it targets.
asio::awaitable<ChangeResult> create_from_ref_on(VcsClient self, std::string ref_name, Message message) {
  trace::Span span = trace::Span::open("create_from_ref", kVcsTarget, trace::Level::Debug,
                                       {trace::Field{"base_ref_name", trace::Value(trace::DisplayValue{ref_name})},
                                        trace::debug_field("message", message),
                                        repo_id_field(self.repo_id())});
  trace::SpanGuard guard(span);
  auto lookup = self.resolve_ref(ref_name);
  auto ref = co_await std::move(lookup);
  if (!ref) co_return logged<vcs::Change>(Err(std::move(ref).error()));
  // A ref that resolves but has no target is reported as NotFound, so no create call is made.
  if (!ref->has_target_oid()) {
    co_return logged<vcs::Change>(Err(VcsError(Status(Status::Code::NotFound, "ref has no target OID"))));
  }
  // Going through the public method opens its own span inside this one. A failure is therefore
  // logged there first and then again here.
  auto create = self.create_from_commit(read_commit_id(ref->target_oid()), borrow(message));
  co_return logged(co_await std::move(create));
}

// Fetches the change, then creates the new change on the change's current commit. An error from
// current_commit_id is wrapped as a VcsError.
asio::awaitable<ChangeResult> create_from_change_on(VcsClient self, ChangeId change, Message message) {
  trace::Span span = trace::Span::open("create_from_change", kVcsTarget, trace::Level::Debug,
                                       {trace::debug_field("change_id", change),
                                        trace::debug_field("message", message),
                                        repo_id_field(self.repo_id())});
  trace::SpanGuard guard(span);
  auto lookup = self.get_change(change);
  auto details = co_await std::move(lookup);
  if (!details) co_return logged<vcs::Change>(Err(std::move(details).error()));
  auto commit = current_commit_id(details->change);
  if (!commit) co_return logged<vcs::Change>(Err(VcsError(std::move(commit).error())));
  auto create = self.create_from_commit(*commit, borrow(message));
  co_return logged(co_await std::move(create));
}

// Dispatches on the kind of revision. A bookmark becomes its ref name, and the empty root uses a
// default-constructed CommitId.
asio::awaitable<ChangeResult> create_from_rev_on(VcsClient self, Rev rev, Message message) {
  trace::Span span = trace::Span::open("create_from_rev", kVcsTarget, trace::Level::Debug,
                                       {trace::debug_field("rev", rev), trace::debug_field("message", message),
                                        repo_id_field(self.repo_id())});
  trace::SpanGuard guard(span);
  // Picks the inner operation; awaited below, outside the visitor.
  auto pick = Overload{
      [&](const Rev::Change& c) { return self.create_from_change(c.id, borrow(message)); },
      [&](const Rev::Bookmark& b) { return self.create_from_ref(bookmark_ref(b.name), borrow(message)); },
      [&](const Rev::EmptyRoot&) { return self.create_from_commit(CommitId(), borrow(message)); },
  };
  // std::visit needs every lambda to return the same type, and each returns the
  // VcsAwaitable<vcs::Change> of a public method. The awaitable is awaited only after the visit
  // returns.
  auto inner = std::visit(pick, rev.variant());
  co_return logged(co_await std::move(inner));
}

// Unlike the create operations, this one delegates span, retry and reply handling to vcs_operation
// and returns the whole reply. The span is built by a lambda that captures change and message by
// value.
asio::awaitable<Result<vcs::UpdateChangeMetadataResponse, VcsError>> update_change_metadata_on(VcsClient self,
                                                                                                ChangeId change,
                                                                                                Message message) {
  return vcs_operation<vcs::UpdateChangeMetadataRequest, vcs::UpdateChangeMetadataResponse,
                       vcs::UpdateChangeMetadataResponse>(
      self, {[=] {
         return vcs_span("update_change_metadata", {trace::debug_field("change_id", change),
                                                    trace::debug_field("message", message),
                                                    repo_id_field(self.repo_id())});
       },
       "UpdateChangeMetadata"},
      [change, message](vcs::UpdateChangeMetadataRequest& r) {
        write_change_id(change, *r.mutable_change_id());
        // Without a message the field stays unset in the request.
        if (message) r.set_message(*message);
      },
      whole_reply<vcs::UpdateChangeMetadataResponse>);
}

}  // namespace

// Each public method copies its arguments into owned values and hands them to the matching
// coroutine above, which starts only when awaited.
VcsAwaitable<vcs::Change> VcsClient::create_from_commit(CommitId parent,
                                                        std::optional<std::string_view> message) const {
  return create_from_commit_on(*this, parent, own(message));
}

VcsAwaitable<vcs::Change> VcsClient::create_from_ref(std::string_view ref_name,
                                                     std::optional<std::string_view> message) const {
  return create_from_ref_on(*this, std::string(ref_name), own(message));
}

VcsAwaitable<vcs::Change> VcsClient::create_from_change(ChangeId change,
                                                        std::optional<std::string_view> message) const {
  return create_from_change_on(*this, change, own(message));
}

// The Rev is moved into the coroutine frame rather than copied.
VcsAwaitable<vcs::Change> VcsClient::create_from_rev(Rev rev, std::optional<std::string_view> message) const {
  return create_from_rev_on(*this, std::move(rev), own(message));
}

VcsAwaitable<vcs::UpdateChangeMetadataResponse> VcsClient::update_change_metadata(
    ChangeId change, std::optional<std::string_view> message) const {
  return update_change_metadata_on(*this, change, own(message));
}

}  // namespace vorn::sdk
