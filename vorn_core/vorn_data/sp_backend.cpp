/*
 * Serves one repository's `Backend` interface while no session is attached: each operation builds
 * one call on the shared `VcsClient`, awaits it, and either converts the reply or wraps the
 * client's error. Errors get an `SdkContext` (operation name plus a resource text) through
 * `failed`; path edits go through `edit_failed`, which can mark a vanished path; replies that lack
 * a needed field become INTERNAL errors through `internal`. Streamed listings are read by `drain`,
 * or by a loop that stops at a limit. The last few methods pass the client's shared op-id counter,
 * limits and deadline through, and report no session channels.
 */
#include "vorn_core/vorn_data/sp_backend.hpp"

#include <fmt/format.h>

#include <atomic>
#include <span>
#include <string_view>

#include "platform/rt/broadcast.hpp"
#include "platform/rt/watch.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "sdk/client/vcs_wire_ids.hpp"
#include "sdk/client/xattr_bytes.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::core {
namespace {

using platform::debug::debug_text;
using sdk::Status;

// `op` must point at static storage (it is kept as a view).
BackendError failed(std::string_view op, std::string resource, sdk::VcsError error) {
  // The client's error becomes the source unchanged, so its status code and message reach callers
  // as the service sent them; only the context is added.
  return BackendError{SdkContext{op, std::move(resource)}, sdk::SdkError(std::move(error))};
}

// An edit of `path` that the service refused with NOT_FOUND naming the
// path: it is gone (another writer removed it), which the layers above say
// in their terms ("path not found: ..."), the service's text kept in the
// source. A NOT_FOUND of something else (the repository) stays as it is.
BackendError edit_failed(std::string_view op, std::string path, sdk::VcsError error) {
  const Status& status = error.status();
  // All three must hold: the code is NOT_FOUND, the path is non-empty, and the message contains
  // the path. The non-empty test matters because `find("")` returns 0 for any message. Example:
  // path "a/b.txt" with NOT_FOUND "a/b.txt does not exist" counts as gone; NOT_FOUND "repository
  // unknown" does not.
  const bool gone = status.code == Status::Code::NotFound && !path.empty() &&
                    status.message.find(path) != std::string::npos;
  // `gone` is computed before this line because `path` is moved into the context here.
  BackendError e = failed(op, std::move(path), std::move(error));
  if (gone) e.context.refusal = PathRefusal::kNotFound;
  return e;
}

// A failure the backend detects itself in a reply: INTERNAL with `message`.
BackendError internal(std::string_view op, std::string resource, std::string_view message) {
  // Wrapping the status in a `VcsError` gives backend-made failures the same `Vcs` source variant
  // as the client's own failures.
  return failed(op, std::move(resource), sdk::VcsError(Status(Status::Code::Internal, std::string(message))));
}

std::string hex(const sdk::CommitId& id) { return fmt::format("{}", id); }
std::string reverse_hex(const sdk::ChangeId& id) { return fmt::format("{}", id); }

// A revision as messages name it: the change's ID in reverse hex, the
// bookmark's name, or the empty root (never the debug form's byte list).
std::string rev_text(const sdk::Rev& rev) {
  // Example: a bookmark rev named "main" gives "bookmark main"; any alternative other than change
  // or bookmark falls through to the root text.
  if (const auto* c = rev.get_if<sdk::Rev::Change>()) return fmt::format("change {}", reverse_hex(c->id));
  if (const auto* b = rev.get_if<sdk::Rev::Bookmark>()) return fmt::format("bookmark {}", b->name);
  return "the empty root";
}

// The view points into the caller's string. The operations pass their own by-value `message`
// parameter, which lives in the coroutine frame across the await.
std::optional<std::string_view> lend(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Reads `stream` to its end, converting each item in order. The first
// status ends the read: what was gathered is dropped and the stream (which
// then asks for nothing more) is released with this frame.
template <class Out, class Stream, class Convert>
Awaitable<Result<std::vector<Out>, Status>> drain(Stream stream, Convert convert) {
  std::vector<Out> out;
  while (true) {
    // An empty optional means the stream ended; otherwise it holds either an item or the error
    // that ends the read.
    auto item = co_await stream.next();
    if (!item) co_return out;
    // Items already gathered in `out` are discarded with the frame; the caller sees only the
    // error.
    if (!item->has_value()) co_return Err(std::move(*item).error());
    out.push_back(convert(std::move(**item)));
  }
}

// The message arrives by value, so its name can be moved out instead of copied.
std::string ref_name_of(vcs::RefInfo ref) { return std::move(*ref.mutable_ref_name()); }
// Identity converter: the bookmark stream already yields names.
std::string same_name(std::string name) { return name; }

}  // namespace

TreeItem tree_item_from_entry(const vcs::TreeEntry& entry) {
  // An absent target reads as the all-zero id.
  const sdk::CommitId id = sdk::read_commit_id(entry.target_oid());
  // The enum is compared as an int against the two values named below. Example: kind 2 gives a
  // Directory with a `Tree` target, kind 4 a Symlink with a `Blob` target, and any other value, 0
  // included, a File with a `Blob` target.
  const int kind = static_cast<int>(entry.kind());
  constexpr int kDirectory = 2;
  constexpr int kSymlink = 4;
  if (kind == kDirectory) {
    return TreeItem{entry.name(), TreeItemTarget::Tree{id}, entry.size_bytes(), entry.mode(), TreeItemKind::Directory};
  }
  return TreeItem{entry.name(), TreeItemTarget::Blob{id}, entry.size_bytes(), entry.mode(),
                  kind == kSymlink ? TreeItemKind::Symlink : TreeItemKind::File};
}

Result<ChangeIds, BackendError> require_change_ids(const vcs::Change& change) {
  // The op is "create_change" whichever creating call produced the change, so both create
  // operations report missing fields the same way.
  static constexpr std::string_view kOp = "create_change";
  if (!change.has_id()) return Err(internal(kOp, "missing id", "change has no id"));
  auto commit = sdk::current_commit_id(change);
  // The resource names the missing field rather than an id, because the change has no usable ids
  // to name.
  if (!commit) return Err(internal(kOp, "missing commit", "missing field in server response"));
  return ChangeIds{sdk::read_change_id(change.id()), *commit, change.last_op_id()};
}

void SpBackend::debug_fmt(DebugWriter& w) const { w.debug_struct("SpBackend").field("vcs", *vcs_).finish(); }

// The call object is built first and then moved into `co_await`; nothing is sent to the caller
// until the reply is in.
Backend::Op<sdk::CommitId> SpBackend::get_commit(sdk::CommitId commit) {
  auto call = vcs_->get_commit(commit);
  auto reply = co_await std::move(call);
  if (!reply) co_return Err(failed("get_commit", hex(commit), std::move(reply).error()));
  if (!reply->has_tree_oid()) co_return Err(internal("get_commit", hex(commit), "commit has no tree OID"));
  // The result is the commit's tree id, not the commit id passed in.
  co_return sdk::read_commit_id(reply->tree_oid());
}

Backend::Op<std::vector<TreeItem>> SpBackend::list_tree(sdk::CommitId tree) {
  auto convert = [](vcs::TreeEntry entry) { return tree_item_from_entry(entry); };
  auto collect = drain<TreeItem>(vcs_->list_tree(tree), std::move(convert));
  auto items = co_await std::move(collect);
  // `drain` yields a bare `Status`, so it is wrapped back into a `VcsError` to keep the `Vcs`
  // source variant.
  if (!items) co_return Err(failed("list_tree", hex(tree), sdk::VcsError(std::move(items).error())));
  co_return std::move(*items);
}

Backend::Op<Bytes> SpBackend::get_blob(sdk::CommitId blob, std::uint64_t offset, std::uint64_t length) {
  auto call = vcs_->get_blob(blob, offset, length);
  auto bytes = co_await std::move(call);
  if (!bytes) co_return Err(failed("get_blob", hex(blob), std::move(bytes).error()));
  co_return std::move(*bytes);
}

Backend::Op<std::pair<sdk::ChangeId, sdk::CommitId>> SpBackend::resolve_rev(sdk::Rev rev) {
  auto call = vcs_->resolve_rev(rev);
  auto ids = co_await std::move(call);
  if (!ids) co_return Err(failed("resolve_rev", rev_text(rev), std::move(ids).error()));
  co_return *ids;
}

// Example: prefix "x/" failing gives the resource "prefix=x/".
Backend::Op<std::vector<std::string>> SpBackend::list_refs(std::string prefix) {
  auto collect = drain<std::string>(vcs_->list_refs(prefix), &ref_name_of);
  auto names = co_await std::move(collect);
  if (!names) co_return Err(failed("list_refs", "prefix=" + prefix, sdk::VcsError(std::move(names).error())));
  co_return std::move(*names);
}

Backend::Op<std::vector<std::string>> SpBackend::list_bookmarks() {
  auto collect = drain<std::string>(vcs_->list_bookmarks(), &same_name);
  auto names = co_await std::move(collect);
  // The bookmark listing takes no argument, so its resource text is empty.
  if (!names) co_return Err(failed("list_bookmarks", "", sdk::VcsError(std::move(names).error())));
  co_return std::move(*names);
}

Backend::Op<std::vector<std::pair<std::string, std::string>>> SpBackend::list_changes(sdk::CommitId from,
                                                                                     std::uint64_t limit) {
  static constexpr std::string_view kOp = "list_changes";
  const std::string from_hex = hex(from);
  std::vector<std::pair<std::string, std::string>> out;
  // Returning before `list_changes` is called means limit 0 creates no stream and so sends
  // nothing.
  if (limit == 0) co_return out;
  // The stream makes no call until its first poll, and each further page is
  // asked for only when a poll runs past the current one: stopping at the
  // limit requests nothing more.
  auto stream = vcs_->list_changes(from);
  // Example: with limit 3 and a history of 5 changes, three polls run and the loop stops, so the
  // page holding the last two is never requested unless it is the page already fetched.
  while (out.size() < limit) {
    auto item = co_await stream.next();
    if (!item) break;
    // A stream failure partway through drops the changes gathered so far.
    if (!item->has_value()) co_return Err(failed(kOp, "from=" + from_hex, sdk::VcsError(std::move(*item).error())));
    const vcs::Change& change = **item;
    if (!change.has_id()) co_return Err(internal(kOp, "missing id", "change missing id"));
    auto commit = sdk::current_commit_id(change);
    if (!commit) co_return Err(internal(kOp, "missing commit oid", "change missing commit oid"));
    // Each pair is (change id in reverse hex, current commit id in hex).
    out.emplace_back(reverse_hex(sdk::read_change_id(change.id())), hex(*commit));
  }
  co_return out;
}

Backend::Op<sdk::ChangeDetails> SpBackend::get_change(sdk::ChangeId change) {
  auto call = vcs_->get_change(change);
  auto details = co_await std::move(call);
  if (!details) co_return Err(failed("get_change", reverse_hex(change), std::move(details).error()));
  co_return std::move(*details);
}

Backend::Op<BookmarkRef> SpBackend::resolve_ref(std::string name) {
  auto call = vcs_->resolve_ref(name);
  auto ref = co_await std::move(call);
  if (!ref) co_return Err(failed("resolve_ref", std::move(name), std::move(ref).error()));
  // Only the update sequence is kept; it has the same type as `move_bookmark`'s `expected_seq`.
  co_return BookmarkRef{ref->update_seq()};
}

Backend::Op<ChangeIds> SpBackend::create_from_commit(sdk::CommitId parent) {
  // No message is sent when a change is created from a commit.
  auto call = vcs_->create_from_commit(parent, std::nullopt);
  auto change = co_await std::move(call);
  if (!change) co_return Err(failed("create_from_commit", hex(parent), std::move(change).error()));
  co_return require_change_ids(*change);
}

Backend::Op<ChangeIds> SpBackend::create_from_rev(sdk::Rev rev, std::optional<std::string> message) {
  auto call = vcs_->create_from_rev(rev, lend(message));
  auto change = co_await std::move(call);
  if (!change) co_return Err(failed("create_from_rev", rev_text(rev), std::move(change).error()));
  co_return require_change_ids(*change);
}

Backend::Op<void> SpBackend::create_file(sdk::ChangeId change, std::string path, Bytes content,
                                         std::optional<std::uint32_t> mode) {
  // The span views `content`, which is owned by this frame and stays alive until the reply is in.
  auto call = vcs_->create_file(change, path, std::span<const std::uint8_t>(content), mode);
  auto reply = co_await std::move(call);
  // Plain `failed`: a NOT_FOUND from creating a file is never marked as a vanished path, unlike
  // `modify_file`, `delete_path` and `set_mode`.
  if (!reply) co_return Err(failed("create_file", std::move(path), std::move(reply).error()));
  co_return Result<void, BackendError>();
}

Backend::Op<void> SpBackend::modify_file(sdk::ChangeId change, std::string path, Bytes content) {
  auto call = vcs_->modify_file(change, path, std::span<const std::uint8_t>(content));
  auto reply = co_await std::move(call);
  if (!reply) co_return Err(edit_failed("modify_file", std::move(path), std::move(reply).error()));
  co_return Result<void, BackendError>();
}

Backend::Op<void> SpBackend::delete_path(sdk::ChangeId change, std::string path) {
  // Non-recursive: the call is sent with `recursive` false whatever `path` names.
  auto call = vcs_->delete_path(change, path, /*recursive=*/false);
  auto reply = co_await std::move(call);
  if (!reply) co_return Err(edit_failed("delete_path", std::move(path), std::move(reply).error()));
  co_return Result<void, BackendError>();
}

Backend::Op<void> SpBackend::move_path(sdk::ChangeId change, std::string from, std::string to) {
  auto call = vcs_->move_path(change, from, to);
  auto reply = co_await std::move(call);
  // Two paths are involved, so the resource joins them, e.g. "a -> b".
  if (!reply) co_return Err(failed("move_path", fmt::format("{} -> {}", from, to), std::move(reply).error()));
  co_return Result<void, BackendError>();
}

Backend::Op<void> SpBackend::set_symlink(sdk::ChangeId change, std::string path, std::string target) {
  auto call = vcs_->set_symlink(change, path, target);
  auto reply = co_await std::move(call);
  if (!reply) co_return Err(failed("set_symlink", std::move(path), std::move(reply).error()));
  co_return Result<void, BackendError>();
}

Backend::Op<void> SpBackend::set_mode(sdk::ChangeId change, std::string path, std::uint32_t mode) {
  auto call = vcs_->set_mode(change, path, mode);
  auto reply = co_await std::move(call);
  if (!reply) co_return Err(edit_failed("set_mode", std::move(path), std::move(reply).error()));
  co_return Result<void, BackendError>();
}

Backend::Op<sdk::CommitId> SpBackend::snapshot(sdk::ChangeId change, std::optional<std::string> message) {
  auto call = vcs_->snapshot(change, lend(message));
  auto reply = co_await std::move(call);
  if (!reply) co_return Err(failed("snapshot", reverse_hex(change), std::move(reply).error()));
  if (!reply->has_commit_oid()) {
    co_return Err(internal("snapshot", reverse_hex(change), "snapshot returned no commit OID"));
  }
  // The commit id returned is the snapshot's new commit; an absent field was already rejected
  // above.
  co_return sdk::read_commit_id(reply->commit_oid());
}

Backend::Op<std::pair<sdk::CommitId, bool>> SpBackend::update_change_metadata(sdk::ChangeId change,
                                                                              std::optional<std::string> message) {
  static constexpr std::string_view kOp = "update_change_metadata";
  auto call = vcs_->update_change_metadata(change, lend(message));
  auto reply = co_await std::move(call);
  if (!reply) co_return Err(failed(kOp, reverse_hex(change), std::move(reply).error()));
  if (!reply->has_commit_oid()) co_return Err(internal(kOp, reverse_hex(change), "missing commit OID"));
  // The flag is the reply's `unchanged` field, returned beside the commit id.
  co_return std::pair(sdk::read_commit_id(reply->commit_oid()), reply->unchanged());
}

Backend::Op<void> SpBackend::create_bookmark(std::string name, sdk::CommitId target) {
  auto call = vcs_->create_bookmark(name, target);
  auto reply = co_await std::move(call);
  if (!reply) co_return Err(failed("create_bookmark", std::move(name), std::move(reply).error()));
  co_return Result<void, BackendError>();
}

Backend::Op<void> SpBackend::move_bookmark(std::string name, sdk::CommitId target, std::uint64_t expected_seq) {
  // `expected_seq` goes to the client as given.
  auto call = vcs_->move_bookmark(name, target, expected_seq);
  auto reply = co_await std::move(call);
  if (!reply) co_return Err(failed("move_bookmark", std::move(name), std::move(reply).error()));
  co_return Result<void, BackendError>();
}

Backend::MetaOp<std::vector<std::string>> SpBackend::set_xattrs(std::string path,
                                                                std::vector<sdk::XattrChange> changes) {
  // No context is added and the error type stays the client's, since `MetaOp` carries the client's
  // result directly.
  auto call = vcs_->set_xattrs(path, std::move(changes));
  co_return co_await std::move(call);
}

// Each value as the service holds it, bytes that need not be text: the
// inode layer names a value that is not, and undoes a write with them.
Backend::MetaOp<std::map<std::string, std::string>> SpBackend::get_xattrs(std::string path) {
  auto call = sdk::get_xattr_bytes(*vcs_, path);
  co_return co_await std::move(call);
}

Backend::MetaOp<bool> SpBackend::clear_xattrs(std::string path) {
  auto call = vcs_->clear_xattrs(path);
  co_return co_await std::move(call);
}

std::optional<BackendError> SpBackend::silent_since(std::chrono::steady_clock::time_point began) const {
  std::optional<Status> silent = vcs_->silent_since(began);
  if (!silent) return std::nullopt;
  // The client's status becomes the source, under op "vcs_channel" and the repository id; when the
  // client reports no silence, the result is none.
  return failed("vcs_channel", vcs_->repo_id(), sdk::VcsError(std::move(*silent)));
}

// Relaxed, so this store orders no other memory; it only sets the value that later edits read.
void SpBackend::set_last_op_id(std::uint64_t op_id) { vcs_->last_op_id().store(op_id, std::memory_order_relaxed); }

// Always engaged: the counter's current value, loaded with the default sequentially consistent
// order.
std::optional<std::uint64_t> SpBackend::expected_op_id() const { return vcs_->last_op_id().load(); }

// Only the per-attempt limit of a unary call is reported, not any total across retries.
std::chrono::nanoseconds SpBackend::call_limit() const { return vcs_->call_limits().unary_attempt; }

// Passed through from the client; none when the client has no deadline for the current call.
std::optional<std::chrono::steady_clock::time_point> SpBackend::call_end() const { return vcs_->call_deadline(); }

// Always none.
std::optional<platform::rt::WatchReceiver<std::uint64_t>> SpBackend::remote_updates() const { return std::nullopt; }

// Always none.
std::optional<platform::rt::BroadcastReceiver<MpEvent>> SpBackend::subscribe() const { return std::nullopt; }

}  // namespace vorn::core
