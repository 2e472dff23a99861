// The read operations of VcsClient: get_change, get_commit, resolve_ref,
// resolve_rev and get_blob, and the current-commit rule.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include "sdk/client/internal/seen_commits.hpp"
#include "sdk/client/internal/vcs_call.hpp"
#include "sdk/client/vcs_client.hpp"
#include "sdk/client/internal/vcs_op_trace.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "sdk/client/vcs_wire_ids.hpp"

namespace vorn::sdk {

namespace asio = boost::asio;
namespace trace = platform::trace;
namespace vcs = ::vorn::vcs;

namespace {

// g++ 12 destroys temporaries of a co_await expression twice: every
// awaitable here is made in a statement of its own, then awaited. The
// coroutines take the client by value, so a caller's handle may go away.

asio::awaitable<Result<ChangeDetails, VcsError>> get_change_on(VcsClient self, ChangeId change) {
  return vcs_operation<vcs::GetChangeRequest, vcs::GetChangeResponse, ChangeDetails>(
      self,
      {[=] {
         return vcs_span("get_change", {trace::debug_field("change_id", change), repo_id_field(self.repo_id())});
       },
       "GetChange"},
      [change](vcs::GetChangeRequest& r) { write_change_id(change, *r.mutable_change_id()); },
      [self, change](vcs::GetChangeResponse& reply) -> Result<ChangeDetails, Status> {
        if (!reply.has_change()) return Err(Status(Status::Code::Internal, "server returned empty change"));
        // Under the id asked for, whatever id the reply carries.
        if (auto commit = current_commit_id(reply.change())) {
          self.seen().record(change, reply.change().last_op_id(), *commit, false);
        }
        const vcs::Commit& embedded = reply.change().current_commit();
        if (embedded.has_oid() && embedded.has_tree_oid())
          self.seen().record_root(read_commit_id(embedded.oid()), read_commit_id(embedded.tree_oid()));
        ChangeDetails details;
        details.change = std::move(*reply.mutable_change());
        details.conflicts.reserve(static_cast<std::size_t>(reply.conflicts_size()));
        for (auto& conflict : *reply.mutable_conflicts()) details.conflicts.push_back(std::move(conflict));
        return details;
      });
}

// Behind a call that found the service silent, the read is asked for with
// a short limit first: reads queued on a silent service (a settling of
// earlier writes among them) give up quickly, and the first one after the
// service answers again goes out.
asio::awaitable<Result<ChangeDetails, VcsError>> get_change_probed(VcsClient self, ChangeId change) {
  vcs::GetChangeRequest r;
  r.set_repo_id(self.repo_id());
  write_change_id(change, *r.mutable_change_id());
  auto probe = still_silent(self.client().clone(), "GetChange", serialize_request(r));
  if (std::optional<Status> silent = co_await std::move(probe)) co_return vcs_failure(std::move(*silent));
  auto call = get_change_on(self, change);
  co_return co_await std::move(call);
}

asio::awaitable<Result<vcs::Commit, VcsError>> get_commit_on(VcsClient self, CommitId commit) {
  return vcs_operation<vcs::GetCommitRequest, vcs::GetCommitResponse, vcs::Commit>(
      self, {[=] { return vcs_span("get_commit", {repo_id_field(self.repo_id())}); }, "GetCommit"},
      [commit](vcs::GetCommitRequest& r) { write_commit_id(commit, *r.mutable_oid()); },
      [self, commit](vcs::GetCommitResponse& reply) -> Result<vcs::Commit, Status> {
        if (!reply.has_commit()) return Err(Status(Status::Code::Internal, "server returned empty commit"));
        if (reply.commit().has_tree_oid()) self.seen().record_root(commit, read_commit_id(reply.commit().tree_oid()));
        return std::move(*reply.mutable_commit());
      });
}

asio::awaitable<Result<vcs::RefInfo, VcsError>> resolve_ref_on(VcsClient self, std::string ref_name) {
  return vcs_operation<vcs::ResolveRefRequest, vcs::ResolveRefResponse, vcs::RefInfo>(
      self, {[=] { return vcs_span("resolve_ref", {repo_id_field(self.repo_id()), trace::empty_field("ref_name")}); },
       "ResolveRef"},
      [ref_name = std::move(ref_name)](vcs::ResolveRefRequest& r) { r.set_ref_name(ref_name); },
      [](vcs::ResolveRefResponse& reply) -> Result<vcs::RefInfo, Status> {
        if (!reply.has_ref()) return Err(Status(Status::Code::Internal, "server returned empty ref"));
        return std::move(*reply.mutable_ref());
      });
}

using RevIds = std::pair<ChangeId, CommitId>;

asio::awaitable<Result<RevIds, VcsError>> resolve_rev_on(VcsClient self, Rev rev) {
  trace::Span span = trace::Span::open("resolve_rev", kVcsTarget, trace::Level::Debug,
                                       {trace::debug_field("rev", rev), repo_id_field(self.repo_id())});
  trace::SpanGuard guard(span);
  if (const auto* change = std::get_if<Rev::Change>(&rev.variant())) {
    auto lookup = get_change_on(self, change->id);
    auto details = co_await std::move(lookup);
    if (!details) co_return vcs_failure(std::move(details).error());
    auto commit = current_commit_id(details->change);
    if (!commit) co_return vcs_failure(std::move(commit).error());
    // The id asked for, whatever id the reply's change carries.
    co_return RevIds{change->id, *commit};
  }
  if (const auto* bookmark = std::get_if<Rev::Bookmark>(&rev.variant())) {
    auto lookup = resolve_ref_on(self, bookmark_ref(bookmark->name));
    auto ref = co_await std::move(lookup);
    if (!ref) co_return vcs_failure(std::move(ref).error());
    if (!ref->has_change_id()) {
      co_return vcs_failure(Status(Status::Code::Internal, fmt::format("bookmark '{}' has no active change "
                                                                  "(unexpected server state)",
                                                                  bookmark->name)));
    }
    if (!ref->has_target_oid()) {
      co_return vcs_failure(Status(Status::Code::Internal, fmt::format("bookmark '{}' has no target commit "
                                                                  "(unexpected server state)",
                                                                  bookmark->name)));
    }
    co_return RevIds{read_change_id(ref->change_id()), read_commit_id(ref->target_oid())};
  }
  // The empty root: all-zero ids, nothing asked of the service.
  co_return RevIds{};
}

// Chunks read and dropped after the one marked eof before the call is
// cancelled. A service that ends its stream right after eof never meets it;
// cancelling every call instead would send a stream reset per blob, and an
// HTTP/2 server guarding against bursts of resets drops the connection.
constexpr int kChunksAfterEof = 8;

// One attempt: the whole stream from its start into a fresh buffer.
// `grant`: limits to grant the call the time of each chunk's bytes with,
// when their number was not known ahead.
asio::awaitable<Result<std::vector<std::uint8_t>, Status>> get_blob_attempt(
    VcsServiceClient service, vcs::GetBlobRequest request, std::uint64_t max_bytes,
    std::optional<std::chrono::steady_clock::time_point> deadline, std::optional<CallLimits> grant) {
  auto executor = co_await asio::this_coro::executor;
  if (deadline && *deadline <= std::chrono::steady_clock::now()) {
    co_return Err(Status(Status::Code::DeadlineExceeded, fmt::format("{} GetBlob was sent", kCallSpent)));
  }
  std::vector<std::uint8_t> buffer;
  // Dropping the stream on return cancels a call still running.
  VcsByteStream stream(std::move(executor), std::move(service), "GetBlob", serialize_request(request));
  while (true) {
    auto next = stream.next();
    auto item = co_await std::move(next);
    if (auto* end = std::get_if<Status>(&item)) {
      if (!end->ok()) co_return Err(std::move(*end));
      co_return buffer;
    }
    auto chunk = decode_as<vcs::BlobChunk>(std::get<std::string>(item));
    if (!chunk) co_return Err(std::move(chunk).error());
    const std::string& data = chunk->data();
    // Past the bound the stream is dropped at once (cancelling the call):
    // the rest is never read, however long it would go on.
    if (data.size() > max_bytes - buffer.size()) {
      co_return Err(Status(Status::Code::DataLoss,
                           fmt::format("the GetBlob stream sent more than the {} bytes expected", max_bytes)));
    }
    buffer.insert(buffer.end(), data.begin(), data.end());
    if (grant) grant_call_bytes(data.size(), *grant);
    if (!chunk->eof()) continue;
    // The content is complete: what follows is read to the end and dropped,
    // whatever it holds and however the call ends.
    for (int extra = 0; extra < kChunksAfterEof; ++extra) {
      auto rest = stream.next();
      auto after = co_await std::move(rest);
      if (std::holds_alternative<Status>(after)) break;
    }
    co_return buffer;
  }
}

asio::awaitable<Result<std::vector<std::uint8_t>, VcsError>> get_blob_on(VcsClient self, CommitId blob,
                                                                         std::uint64_t offset, std::uint64_t length,
                                                                         std::uint64_t max_bytes) {
  trace::Span span = trace::Span::open(
      "get_blob", kVcsTarget, trace::Level::Debug,
      {trace::field("offset", offset), trace::field("length", length), repo_id_field(self.repo_id())});
  trace::SpanGuard guard(span);
  vcs::GetBlobRequest request;
  request.set_repo_id(self.repo_id());
  write_commit_id(blob, *request.mutable_oid());
  request.mutable_range()->set_offset(offset);
  request.mutable_range()->set_length(length);
  if (length != 0) max_bytes = std::min(max_bytes, length);
  // The bytes expected count into the call's bound once: a stream slower
  // than the floor does not end within it. Of a blob whose size is not
  // known, the bytes as they come.
  std::optional<CallLimits> grant_received;
  if (max_bytes < kMaxBlobBytes) {
    grant_call_bytes(max_bytes, self.call_limits());
  } else {
    grant_received = self.call_limits();
  }
  auto attempt = [self, request, max_bytes, grant_received]() {
    return get_blob_attempt(self.client().clone(), request, max_bytes, self.call_deadline(), grant_received);
  };
  auto loop = retry_grpc_call(self.retry_config(), std::move(attempt), RetryEnv::system(), self.last_retry());
  auto bytes = co_await std::move(loop);
  if (!bytes) co_return vcs_failure(std::move(bytes).error());
  co_return std::move(*bytes);
}

}  // namespace

void SeenCommits::record_created(const vcs::Change& change) {
  if (!change.has_id()) return;
  auto commit = current_commit_id(change);
  if (commit) record(read_change_id(change.id()), change.last_op_id(), *commit, true);
}

Result<CommitId, Status> current_commit_id(const vcs::Change& change) {
  if (change.has_current_commit() && change.current_commit().has_oid()) {
    return read_commit_id(change.current_commit().oid());
  }
  if (change.has_current_commit_oid()) return read_commit_id(change.current_commit_oid());
  return Err(Status(Status::Code::Internal, "change has no current commit (unexpected server state)"));
}

VcsAwaitable<ChangeDetails> VcsClient::get_change(ChangeId change) const { return get_change_probed(*this, change); }

VcsAwaitable<vcs::Commit> VcsClient::get_commit(CommitId commit) const { return get_commit_on(*this, commit); }

VcsAwaitable<vcs::RefInfo> VcsClient::resolve_ref(std::string_view ref_name) const {
  return resolve_ref_on(*this, std::string(ref_name));
}

VcsAwaitable<std::pair<ChangeId, CommitId>> VcsClient::resolve_rev(Rev rev) const {
  return resolve_rev_on(*this, std::move(rev));
}

VcsAwaitable<std::vector<std::uint8_t>> VcsClient::get_blob(CommitId blob, std::uint64_t offset,
                                                            std::uint64_t length, std::uint64_t max_bytes) const {
  return get_blob_on(*this, blob, offset, length, max_bytes);
}

}  // namespace vorn::sdk
