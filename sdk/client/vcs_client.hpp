// `VcsClient`: the VCS client of one repository. It holds the generated
// service client over the organisation's shared gRPC channel, the
// repository's ID, its own `last_op_id` counter and a copy of the retry
// settings. Built by `VcsClient::create`, which never fails and opens no
// connection; copies share the channel and the counter (the data layer keeps
// one behind a shared handle). Safe to use from many tasks at once; holds no
// lock. The gRPC types stay behind `VcsChannel` (see vcs_channel.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/debug/debug.hpp"
#include "platform/trace/secret.hpp"
#include "sdk/client/retry.hpp"
#include "sdk/client/vcs_read_fwd.hpp"
#include "sdk/client/vcs_write_types.hpp"

namespace vorn::sdk {

using ApiKey = platform::trace::Secret<std::string>;

// The most bytes one blob stream may bring, whatever the tree says.
inline constexpr std::uint64_t kMaxBlobBytes = std::uint64_t{4} << 30;

// The organisation's lazily connected gRPC channel (opaque here).
class VcsChannel;
// What the client last saw of each change (internal/seen_commits.hpp).
class SeenCommits;

// Puts the "authorization" metadata entry on every call, replacing any
// entry of that key, also when the value is empty. Never rejects a call.
class AuthInterceptor {
 public:
  explicit AuthInterceptor(platform::trace::Secret<std::string> value) : value_(std::move(value)) {}
  // "Bearer {key}", or empty.
  const platform::trace::Secret<std::string>& value() const { return value_; }

 private:
  platform::trace::Secret<std::string> value_;
};

// The generated client of vorn.vcs.VCSService over a copy of the channel,
// behind the AuthInterceptor. Copying is the cheap `clone`: the channel is
// shared, the interceptor's value copied.
class VcsServiceClient {
 public:
  VcsServiceClient(std::shared_ptr<const VcsChannel> channel, AuthInterceptor auth)
      : channel_(std::move(channel)), auth_(std::move(auth)) {}

  VcsServiceClient clone() const { return *this; }
  const std::shared_ptr<const VcsChannel>& channel() const { return channel_; }
  const AuthInterceptor& auth() const { return auth_; }

  // "VcsServiceClient { inner: Grpc { target: \"h:443\", tls: true, authorization: [redacted] } }"
  void debug_fmt(platform::debug::DebugWriter& w) const;

 private:
  std::shared_ptr<const VcsChannel> channel_;
  AuthInterceptor auth_;
};

class VcsClient {
 public:
  // The authorization value is "Bearer {key}" when the key makes a valid
  // header (and gRPC metadata) value, else empty; without a key, empty.
  // A new `last_op_id` counter starts at 0. Never fails, connects nothing.
  static VcsClient create(std::shared_ptr<const VcsChannel> channel, std::optional<ApiKey> api_key,
                          std::string repo_id, const RetryConfig& retry_config);

  const VcsServiceClient& client() const { return client_; }
  const std::string& repo_id() const { return repo_id_; }
  // Shared by every copy of this client; read and written atomically.
  std::atomic<std::uint64_t>& last_op_id() const { return *last_op_id_; }
  const RetryConfig& retry_config() const { return retry_config_; }
  // Shared by every copy of this client; thread-safe.
  SeenCommits& seen() const { return *seen_; }

  // The failure of a call that found the service silent (no answer within
  // its time limit) at or after `since`, or less than one attempt's limit
  // ago, while the service has not answered any call since; shared by every
  // client of the organisation's channel.
  [[nodiscard]] std::optional<Status> silent_since(std::chrono::steady_clock::time_point since) const;
  // The time limits of the calls on the organisation's channel; the
  // defaults without a channel.
  [[nodiscard]] CallLimits call_limits() const;
  // The end of the bound of the call the current task works for (see
  // `call_deadline` in retry.hpp); none outside a call or without a channel.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> call_deadline() const;
  // The last instant a retry within that call may begin: an attempt begun
  // later would have too little time to be answered, and the failure before
  // it stands (`last_retry` in retry.hpp).
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> last_retry() const;

  // "VcsClient { client: .., repo_id: \"..\", last_op_id: 0, retry_config: RetryConfig { .. } }"
  void debug_fmt(platform::debug::DebugWriter& w) const;

  // ---- reads, listings, bookmarks
  // Each asynchronous one runs in a DEBUG span named after it (target
  // vorn_dev::client::vcs), under the retry policy, and touches no counter;
  // a failure logs one DEBUG event `error` in that span. Statuses the client
  // makes itself (INTERNAL for a reply without its payload) are never
  // retried. Texts are lent: the call copies them before it first suspends.

  // The change and its conflicts; INTERNAL "server returned empty change".
  [[nodiscard]] VcsAwaitable<ChangeDetails> get_change(ChangeId change) const;
  // The commit as sent; INTERNAL "server returned empty commit".
  [[nodiscard]] VcsAwaitable<vcs::Commit> get_commit(CommitId commit) const;
  // What a full ref name points at, unchecked; INTERNAL "server returned
  // empty ref".
  [[nodiscard]] VcsAwaitable<vcs::RefInfo> resolve_ref(std::string_view ref_name) const;
  // A change (its given id and current commit), a bookmark (the change and
  // target of "refs/heads/{name}"; INTERNAL "bookmark '{name}' has no active
  // change / no target commit (unexpected server state)" when either is
  // missing), or the empty root (all-zero ids, no call).
  [[nodiscard]] VcsAwaitable<std::pair<ChangeId, CommitId>> resolve_rev(Rev rev) const;
  // The bytes the service streams for the range (length 0: to the end),
  // up to and including the chunk marked `eof`. A failed attempt's bytes
  // are dropped and the stream requested again from the start. A stream
  // that sends more than `max_bytes` (or than a non-zero `length`) is cut
  // off at once and fails with DATA_LOSS, not retried.
  [[nodiscard]] VcsAwaitable<std::vector<std::uint8_t>> get_blob(CommitId blob, std::uint64_t offset,
                                                                 std::uint64_t length,
                                                                 std::uint64_t max_bytes = kMaxBlobBytes) const;

  // Lazy listings: no call until the first poll; each page under its own
  // retry state; the stream keeps its own copy of the client handle.
  [[nodiscard]] PageStream<vcs::RefInfo> list_refs(std::string_view prefix) const;
  // Names of the refs under "refs/heads/", the prefix stripped.
  [[nodiscard]] BookmarkStream list_bookmarks() const;
  [[nodiscard]] PageStream<vcs::Change> list_changes(CommitId from) const;
  [[nodiscard]] PageStream<vcs::TreeEntry> list_tree(CommitId tree) const;

  // The bookmark text goes out unchanged (no prefix added or stripped). The
  // reply's bookmark, absent when the service sent none. A refusal
  // (ALREADY_EXISTS here, ABORTED for a move) while the bookmark already
  // points at `target` (for a move: updated after `expected_update_seq`) is
  // the result of an earlier attempt whose reply was lost: success, with the
  // bookmark as the service now holds it.
  [[nodiscard]] VcsAwaitable<std::optional<vcs::BookmarkInfo>> create_bookmark(std::string_view name,
                                                                               CommitId target) const;
  // `expected_update_seq` lets the service refuse a move from a stale view;
  // its answer comes back unchanged.
  [[nodiscard]] VcsAwaitable<std::optional<vcs::BookmarkInfo>> move_bookmark(std::string_view name, CommitId target,
                                                               std::uint64_t expected_update_seq) const;

  // ---- file operations, snapshot, metadata, changes
  // Each runs in a DEBUG span named after it (target vorn_dev::client::vcs),
  // under the retry policy; a final failure logs one DEBUG event `error` in
  // that span and comes back as the last status. Texts and bytes are lent:
  // the call copies them before it first suspends.

  // One ApplyOps call with `ops` in order. Every attempt sends the counter's
  // value at that moment as `expected_last_op_id` (present, also when 0). A
  // success overwrites the counter with the reply's `last_op_id` (0 when
  // absent). When the service refuses the ID (ABORTED), the change is read
  // again and the counter takes its current ID: if an earlier attempt of
  // this call went unanswered and the service holds its result, the call
  // succeeds (the lost reply rebuilt); if every path the ops touch is as in
  // the commit this client last saw the change at, the ops go out again on
  // top of the other writer's; otherwise the call fails with ABORTED "the
  // change was modified elsewhere (...)" and nothing of it is applied.
  // Other failures leave the counter alone.
  [[nodiscard]] VcsAwaitable<vcs::ApplyOpsResponse> apply_ops(ChangeId change, std::vector<vcs::Op> ops) const;
  // One operation through `apply_ops`; its result unchanged. A failure is
  // logged twice: in the `apply_ops` span, then in the operation's own.
  // `create_file` sends mode 100644 when none is given (a given 0 is not sent).
  [[nodiscard]] VcsAwaitable<vcs::ApplyOpsResponse> create_file(ChangeId change, std::string_view path,
                                                  std::span<const std::uint8_t> content,
                                                  std::optional<std::uint32_t> mode) const;
  [[nodiscard]] VcsAwaitable<vcs::ApplyOpsResponse> modify_file(ChangeId change, std::string_view path,
                                                  std::span<const std::uint8_t> content) const;
  [[nodiscard]] VcsAwaitable<vcs::ApplyOpsResponse> delete_path(ChangeId change, std::string_view path,
                                                                bool recursive) const;
  [[nodiscard]] VcsAwaitable<vcs::ApplyOpsResponse> move_path(ChangeId change, std::string_view from_path,
                                                std::string_view to_path) const;
  [[nodiscard]] VcsAwaitable<vcs::ApplyOpsResponse> set_symlink(ChangeId change, std::string_view path,
                                                  std::string_view target) const;
  [[nodiscard]] VcsAwaitable<vcs::ApplyOpsResponse> set_mode(ChangeId change, std::string_view path,
                                                             std::uint32_t mode) const;
  // One SnapshotChange call; the reply unchecked. Sends the counter's value
  // as `expected_last_op_id`. Refused because another writer moved the
  // change on, it is taken at the change's current ID, and the counter takes
  // that ID; otherwise the counter is left alone.
  [[nodiscard]] VcsAwaitable<vcs::SnapshotChangeResponse> snapshot(ChangeId change,
                                                                   std::optional<std::string_view> message) const;

  // The path's attributes. A value that is not UTF-8 fails the whole call
  // with INTERNAL "non-UTF-8 xattr value (server contract violated)", never
  // retried.
  [[nodiscard]] VcsAwaitable<std::map<std::string, std::string>> get_xattrs(std::string_view path) const;
  // The names the service removed.
  [[nodiscard]] VcsAwaitable<std::vector<std::string>> set_xattrs(std::string_view path,
                                                                  std::vector<XattrChange> changes) const;
  // The service's `cleared` flag.
  [[nodiscard]] VcsAwaitable<bool> clear_xattrs(std::string_view path) const;

  // A new change whose one parent is `parent`. A reply without a change
  // fails with INTERNAL "server returned empty change", never retried.
  [[nodiscard]] VcsAwaitable<vcs::Change> create_from_commit(CommitId parent,
                                                             std::optional<std::string_view> message) const;
  // On top of the commit the full ref name points at; a ref without a target
  // fails with NOT_FOUND "ref has no target OID" before any CreateChange.
  [[nodiscard]] VcsAwaitable<vcs::Change> create_from_ref(std::string_view ref_name,
                                                          std::optional<std::string_view> message) const;
  // On top of the change's current commit.
  [[nodiscard]] VcsAwaitable<vcs::Change> create_from_change(ChangeId change,
                                                             std::optional<std::string_view> message) const;
  // On top of a change, a bookmark ("refs/heads/{name}") or the empty root
  // (the all-zero commit, nothing looked up first).
  [[nodiscard]] VcsAwaitable<vcs::Change> create_from_rev(Rev rev, std::optional<std::string_view> message) const;
  // Sets the change's message; the reply unchecked.
  [[nodiscard]] VcsAwaitable<vcs::UpdateChangeMetadataResponse> update_change_metadata(
      ChangeId change, std::optional<std::string_view> message) const;

 private:
  VcsClient(VcsServiceClient client, std::string repo_id, RetryConfig retry_config);

  VcsServiceClient client_;
  std::string repo_id_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_op_id_;
  RetryConfig retry_config_;
  std::shared_ptr<SeenCommits> seen_;
};

}  // namespace vorn::sdk
