// The file operations and the snapshot of `VcsClient`, with the optimistic
// concurrency token `last_op_id`: read when each attempt is built, replaced
// only by a successful ApplyOps.
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sdk/client/internal/op_recovery.hpp"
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

using ApplyResult = Result<vcs::ApplyOpsResponse, VcsError>;
using SnapshotResult = Result<vcs::SnapshotChangeResponse, VcsError>;
// Opens an operation's span inside its coroutine, so that the span's parent
// is the awaiting task's current span.
using SpanOpener = std::function<trace::Span()>;

constexpr std::uint32_t kDefaultFileMode = 100644;

std::string bytes_text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What the attempts of one apply_ops call sent, for the recovery after a
// refused expected_last_op_id.
struct AttemptTrack {
  std::uint64_t sent = 0;                   // by the latest attempt
  std::optional<std::uint64_t> unanswered;  // by the first attempt that got no answer
};

asio::awaitable<Result<vcs::ApplyOpsResponse, Status>> apply_attempt(VcsClient self, ChangeId change,
                                                                     std::shared_ptr<const std::vector<vcs::Op>> ops,
                                                                     std::shared_ptr<AttemptTrack> track) {
  vcs::ApplyOpsRequest request;
  request.set_repo_id(self.repo_id());
  write_change_id(change, *request.mutable_change_id());
  // Read again by every attempt.
  const std::uint64_t expected = self.last_op_id().load();
  request.set_expected_last_op_id(expected);
  request.mutable_ops()->Add(ops->begin(), ops->end());
  track->sent = expected;
  auto call = vcs_attempt<vcs::ApplyOpsResponse>(self.client().clone(), "ApplyOps", std::move(request));
  auto reply = co_await std::move(call);
  // A transient failure may have come after the service applied the ops;
  // a request the call's bound left unsent did not reach it.
  if (!reply && is_transient_status(reply.error()) && !is_unsent(reply.error()) && !track->unanswered) {
    track->unanswered = expected;
  }
  co_return reply;
}

// The failure of a write after which the service may hold its ops.
Status unconfirmed(Status why) {
  why.message = fmt::format("{}; {}", why.message, kUnconfirmed);
  return why;
}

// The waits between the rounds of a call that another writer keeps moving
// the change on under: the retry policy's randomized back-off, within its
// budget counted from the start of the call. The first round goes again at
// once: the refusal has just brought the counter up to date. The pauses
// stop growing at a second: other writers' progress is no outage to wait
// out, and longer ones would leave a busy change's writer a few rounds of
// its budget.
class Contention {
 public:
  // `until`: the end of the call's bound.
  Contention(const RetryConfig& config, std::optional<std::chrono::steady_clock::time_point> until)
      : backoff_(capped(config), RetryEnv::system(), until) {}
  // False when the call's budget is spent.
  asio::awaitable<bool> wait() {
    if (rounds_++ == 0) co_return true;
    co_return co_await backoff_.pause();
  }

 private:
  static RetryConfig capped(RetryConfig config) {
    config.max_interval = std::min<std::chrono::nanoseconds>(config.max_interval, std::chrono::seconds(1));
    return config;
  }
  RetryState backoff_;
  int rounds_ = 0;
};

Status kept_moving_on() {
  return Status(Status::Code::Aborted, fmt::format("{} (another writer kept moving it on; the write was not applied)",
                                                   kModifiedElsewhere));
}

// A stale counter's refusal when the change could not be read again: said
// in the module's terms, not the service's (its text names op IDs only).
Status not_read_again(Status refusal) {
  if (refusal.code != Status::Code::Aborted) return refusal;
  return Status(Status::Code::Aborted,
                "another writer moved the change on, and reading the change again failed; the write was not "
                "applied, so it can be retried");
}

// The request of the probe before a write goes to a channel found silent: a
// read of the change.
std::string change_read(const VcsClient& self, ChangeId change) {
  vcs::GetChangeRequest r;
  r.set_repo_id(self.repo_id());
  write_change_id(change, *r.mutable_change_id());
  return serialize_request(r);
}

asio::awaitable<ApplyResult> apply_ops_on(VcsClient self, ChangeId change, std::vector<vcs::Op> ops) {
  trace::Span span = vcs_span("apply_ops", {trace::debug_field("change_id", change), repo_id_field(self.repo_id()),
                                            trace::field("op_count", ops.size())});
  trace::SpanGuard guard(span);
  // Behind a call that found the service silent, the ops are not sent until
  // it answers a read: a write refused here was not applied.
  auto probe = still_silent(self.client().clone(), "GetChange", change_read(self, change));
  if (std::optional<Status> silent = co_await std::move(probe)) {
    silent->message = fmt::format("{}; {}", silent->message, kNotSent);
    co_return vcs_failure(std::move(*silent));
  }
  // The ops' bytes count into the call's bound once, however many rounds.
  std::uint64_t op_bytes = 0;
  for (const vcs::Op& op : ops) op_bytes += op.ByteSizeLong();
  grant_call_bytes(op_bytes, self.call_limits());
  auto shared_ops = std::make_shared<const std::vector<vcs::Op>>(std::move(ops));
  Contention contention(self.retry_config(), self.last_retry());
  // An attempt of any round that got no answer may yet be applied.
  std::optional<std::uint64_t> unanswered;
  std::optional<vcs::ApplyOpsResponse> reply;
  std::optional<Status> failure;
  // What the rounds after a failed one go on with: sending the ops again, or
  // reading the change again.
  bool resend = true;
  std::uint64_t sent = 0;
  std::optional<CommitId> seen;
  while (true) {
    if (resend) {
      auto track = std::make_shared<AttemptTrack>();
      auto attempt = [self, change, shared_ops, track] { return apply_attempt(self, change, shared_ops, track); };
      auto call = retry_grpc_call(self.retry_config(), std::move(attempt), RetryEnv::system(), self.last_retry());
      auto got = co_await std::move(call);
      if (got) {
        // A plain overwrite, also with 0: the service's word is the new token.
        self.last_op_id().store(got->last_op_id());
        co_return std::move(*got);
      }
      sent = track->sent;
      // Looked up once: the reads of the rounds below record more.
      seen = self.seen().at(change, sent);
      if (!unanswered) unanswered = track->unanswered;
      const bool stale = got.error().code == Status::Code::Aborted;
      if (!stale && !track->unanswered) co_return vcs_failure(std::move(got).error());
      // The service did not answer: asking it again does not settle within
      // the call's limit.
      if (is_silence(got.error())) co_return vcs_failure(unconfirmed(std::move(got).error()));
      failure = std::move(got).error();
    }
    // A stale token, or a failure after an attempt whose answer was lost:
    // re-read the token, keep a result the service already holds, and go
    // again when another writer only worked elsewhere.
    auto recover = recover_stale_op_id(self, change, *shared_ops, sent, seen, unanswered, *failure);
    StaleRecovery recovered = co_await std::move(recover);
    using Kind = StaleRecovery::Kind;
    switch (recovered.kind) {
      case Kind::kApplied:
        co_return std::move(*recovered.reply);
      case Kind::kRefused:
        co_return vcs_failure(std::move(recovered.status));
      case Kind::kRebase:
        resend = true;
        break;
      case Kind::kUnknown:
        // Read again while the budget allows: a snapshot raced by another
        // writer fails so, and after an unanswered attempt only the change
        // tells. A stale token alone was not applied: a read the service
        // refuses, or a silent one, ends it.
        resend = false;
        if (!unanswered && (is_silence(recovered.status) || (!is_retried_grpc_status(recovered.status) &&
                                                             recovered.status.code != Status::Code::Aborted))) {
          co_return vcs_failure(not_read_again(std::move(*failure)));
        }
        if (is_silence(recovered.status)) co_return vcs_failure(unconfirmed(std::move(recovered.status)));
        break;
    }
    auto pause = contention.wait();
    if (!co_await std::move(pause)) {
      if (unanswered) co_return vcs_failure(unconfirmed(std::move(*failure)));
      co_return vcs_failure(kept_moving_on());
    }
  }
}

// One operation through apply_ops, inside the operation's own span.
asio::awaitable<ApplyResult> one_op_on(VcsClient self, ChangeId change, vcs::Op op, SpanOpener open) {
  trace::Span span = open();
  trace::SpanGuard guard(span);
  std::vector<vcs::Op> ops;
  ops.push_back(std::move(op));
  auto call = apply_ops_on(self, change, std::move(ops));
  auto result = co_await std::move(call);
  if (!result) log_vcs_failure(result.error());
  co_return result;
}

// What a single-op write is given; each row of `kFileOps` reads what its
// operation takes.
struct FileOpArgs {
  std::string_view path{};   // the source of a move
  std::string_view other{};  // the destination of a move, the target of a link
  std::span<const std::uint8_t> content{};
  std::optional<std::uint32_t> mode{};
  bool recursive = false;
};

// One row per single-op write: its span's name, the field its span records
// between the change and the repository, the fields it declares empty after
// them, and how its op is written. Spans read only `mode` and `recursive`.
struct FileOpRow {
  std::string_view span;
  trace::Field (*lead)(const FileOpArgs&);  // null: none
  std::array<std::string_view, 2> empty;  // "" for none
  void (*write)(vcs::Op&, const FileOpArgs&);
};

enum FileOpKind : std::size_t { kCreateFile, kModifyFile, kDeletePath, kMovePath, kSetSymlink, kSetMode };

constexpr std::array<FileOpRow, 6> kFileOps{{
    {"create_file", [](const FileOpArgs& a) { return trace::debug_field("mode", a.mode); },
     {"path", ""},
     [](vcs::Op& op, const FileOpArgs& a) {
       vcs::CreateFile& file = *op.mutable_create_file();
       file.set_path(std::string(a.path));
       // Chosen also when empty: the content is always on the wire.
       file.set_inline_content(bytes_text(a.content));
       file.set_mode(a.mode.value_or(kDefaultFileMode));
     }},
    {"modify_file", nullptr, {"path", ""},
     [](vcs::Op& op, const FileOpArgs& a) {
       vcs::ModifyFile& file = *op.mutable_modify_file();
       file.set_path(std::string(a.path));
       file.set_inline_content(bytes_text(a.content));
     }},
    {"delete_path", [](const FileOpArgs& a) { return trace::field("recursive", a.recursive); },
     {"path", ""},
     [](vcs::Op& op, const FileOpArgs& a) {
       vcs::DeletePath& del = *op.mutable_delete_path();
       del.set_path(std::string(a.path));
       del.set_recursive(a.recursive);
     }},
    {"move_path", nullptr, {"from_path", "to_path"},
     [](vcs::Op& op, const FileOpArgs& a) {
       vcs::MovePath& move = *op.mutable_move_path();
       move.set_from_path(std::string(a.path));
       move.set_to_path(std::string(a.other));
     }},
    {"set_symlink", nullptr, {"path", "target"},
     [](vcs::Op& op, const FileOpArgs& a) {
       vcs::SetSymlink& link = *op.mutable_set_symlink();
       link.set_path(std::string(a.path));
       link.set_target(std::string(a.other));
     }},
    {"set_mode", nullptr, {"path", "mode"},
     [](vcs::Op& op, const FileOpArgs& a) {
       vcs::SetMode& set = *op.mutable_set_mode();
       set.set_path(std::string(a.path));
       set.set_mode(a.mode.value_or(0));
     }},
}};

// The row's op through apply_ops, inside the row's span.
VcsAwaitable<vcs::ApplyOpsResponse> file_op_on(const VcsClient& self, ChangeId change, const FileOpRow& row,
                                               const FileOpArgs& args) {
  vcs::Op op;
  row.write(op, args);
  // The span opens later, when the views of `args` may be gone.
  const FileOpArgs scalars{.mode = args.mode, .recursive = args.recursive};
  SpanOpener open = [change, scalars, &row, repo = self.repo_id()] {
    return trace::Span::open_with(row.span, kVcsTarget, trace::Level::Debug, [&] {
      std::vector<trace::Field> fields{trace::debug_field("change_id", change)};
      if (row.lead) fields.push_back(row.lead(scalars));
      fields.push_back(repo_id_field(repo));
      for (std::string_view name : row.empty)
        if (!name.empty()) fields.push_back(trace::empty_field(name));
      return fields;
    });
  };
  return one_op_on(self, change, std::move(op), std::move(open));
}

// A snapshot that failed, unless a snapshot taken at the change's operation
// this client last knows (the recovery of a lost reply takes one) already
// holds every op this client sent: that commit is the answer, since the
// change's content is committed whoever asked.
SnapshotResult committed_or(const VcsClient& self, ChangeId change, SnapshotResult failed) {
  std::optional<CommitId> held = self.seen().at(change, self.last_op_id().load(), /*exact_only=*/true);
  if (!held) return failed;
  trace::event(trace::Level::Info, kVcsTarget,
               "the snapshot failed; a snapshot at the change's last operation holds it",
               {trace::field("last_op_id", self.last_op_id().load())});
  vcs::SnapshotChangeResponse reply;
  write_change_id(change, *reply.mutable_change_id());
  write_commit_id(*held, *reply.mutable_commit_oid());
  return reply;
}

asio::awaitable<SnapshotResult> snapshot_on(VcsClient self, ChangeId change, std::optional<std::string> message) {
  trace::Span span = vcs_span("snapshot", {trace::debug_field("change_id", change),
                                           trace::debug_field("message", message), repo_id_field(self.repo_id())});
  trace::SpanGuard guard(span);
  const std::uint64_t counted = self.last_op_id().load();
  // After a refusal, the change's current ID instead of the counter's.
  auto pinned = std::make_shared<std::optional<std::uint64_t>>();
  auto sent = std::make_shared<std::uint64_t>(0);
  Contention contention(self.retry_config(), self.last_retry());
  while (true) {
    std::function<vcs::SnapshotChangeRequest()> make = [self, change, message, pinned, sent] {
      vcs::SnapshotChangeRequest r;
      r.set_repo_id(self.repo_id());
      write_change_id(change, *r.mutable_change_id());
      *sent = pinned->value_or(self.last_op_id().load());
      r.set_expected_last_op_id(*sent);
      if (message) r.set_message(*message);
      return r;
    };
    auto call = vcs_unary<vcs::SnapshotChangeRequest, vcs::SnapshotChangeResponse>(self, "SnapshotChange",
                                                                                  std::move(make));
    auto reply = co_await std::move(call);
    if (reply) {
      if (*pinned) {
        // The commit shows the other writer's operations too: they count as
        // seen, as for a write sent again on top of them.
        std::uint64_t expected = counted;
        self.last_op_id().compare_exchange_strong(expected, **pinned);
      }
      if (reply->has_commit_oid()) self.seen().record(change, *sent, read_commit_id(reply->commit_oid()), true);
      co_return std::move(*reply);
    }
    // A snapshot writes no path: when another writer moved the change on,
    // it is taken at the change's current operation, for as long as the
    // call's budget allows.
    if (reply.error().code != Status::Code::Aborted)
      co_return committed_or(self, change, vcs_failure(std::move(reply).error()));
    auto details_call = self.get_change(change);
    auto details = co_await std::move(details_call);
    if (!details || details->change.last_op_id() == *sent)
      co_return committed_or(self, change, vcs_failure(std::move(reply).error()));
    *pinned = details->change.last_op_id();
    auto pause = contention.wait();
    if (!co_await std::move(pause)) co_return vcs_failure(std::move(reply).error());
  }
}

}  // namespace

VcsAwaitable<vcs::ApplyOpsResponse> VcsClient::apply_ops(ChangeId change, std::vector<vcs::Op> ops) const {
  return apply_ops_on(*this, change, std::move(ops));
}

VcsAwaitable<vcs::ApplyOpsResponse> VcsClient::create_file(ChangeId change, std::string_view path,
                                                           std::span<const std::uint8_t> content,
                                                           std::optional<std::uint32_t> mode) const {
  return file_op_on(*this, change, kFileOps[kCreateFile], {.path = path, .content = content, .mode = mode});
}

VcsAwaitable<vcs::ApplyOpsResponse> VcsClient::modify_file(ChangeId change, std::string_view path,
                                                           std::span<const std::uint8_t> content) const {
  return file_op_on(*this, change, kFileOps[kModifyFile], {.path = path, .content = content});
}

VcsAwaitable<vcs::ApplyOpsResponse> VcsClient::delete_path(ChangeId change, std::string_view path,
                                                           bool recursive) const {
  return file_op_on(*this, change, kFileOps[kDeletePath], {.path = path, .recursive = recursive});
}

VcsAwaitable<vcs::ApplyOpsResponse> VcsClient::move_path(ChangeId change, std::string_view from_path,
                                                         std::string_view to_path) const {
  return file_op_on(*this, change, kFileOps[kMovePath], {.path = from_path, .other = to_path});
}

VcsAwaitable<vcs::ApplyOpsResponse> VcsClient::set_symlink(ChangeId change, std::string_view path,
                                                           std::string_view target) const {
  return file_op_on(*this, change, kFileOps[kSetSymlink], {.path = path, .other = target});
}

VcsAwaitable<vcs::ApplyOpsResponse> VcsClient::set_mode(ChangeId change, std::string_view path,
                                                        std::uint32_t mode) const {
  return file_op_on(*this, change, kFileOps[kSetMode], {.path = path, .mode = mode});
}

VcsAwaitable<vcs::SnapshotChangeResponse> VcsClient::snapshot(ChangeId change,
                                                              std::optional<std::string_view> message) const {
  std::optional<std::string> owned;
  if (message) owned.emplace(*message);
  return snapshot_on(*this, change, std::move(owned));
}

}  // namespace vorn::sdk
