// `SpBackend`: the backend of a repository while no multiplayer session is
// open. Each `Backend` operation is exactly one call of the repository's
// `VcsClient`; the backend only converts the reply and names the failed
// operation and what it acted on (`SdkContext`). It keeps no state of its
// own: no cache, no lock, no memory of earlier calls.
//
// Owns one shared handle of the `VcsClient` (whose `last_op_id` counter is
// the change's optimistic-concurrency token, shared with every other holder).
// Operations complete on the awaiting coroutine's executor; any number may
// run at once from any thread. Opens no span and logs nothing itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/client/vcs_client.hpp"
#include "vorn_core/vorn_data/backend.hpp"

namespace vorn::vcs {
class Change;
class TreeEntry;
}  // namespace vorn::vcs

namespace vorn::core {

class SpBackend final : public Backend {
 public:
  // REQUIRES: `vcs` is not null.
  explicit SpBackend(std::shared_ptr<const sdk::VcsClient> vcs) : vcs_(std::move(vcs)) {}

  const std::shared_ptr<const sdk::VcsClient>& vcs() const { return vcs_; }

  // "SpBackend { vcs: VcsClient { .. } }"
  void debug_fmt(DebugWriter& w) const override;

  // Failures carry op = the operation's name and the resource texts below;
  // the source is always the `Vcs` variant (the client's status, or an
  // INTERNAL status the backend makes when a reply lacks a field).

  // Resource: the commit id. INTERNAL "commit has no tree OID" when the
  // commit carries no tree.
  Op<sdk::CommitId> get_commit(sdk::CommitId commit) override;
  // Resource: the tree id. The whole listing or only the first failure.
  Op<std::vector<TreeItem>> list_tree(sdk::CommitId tree) override;
  // Resource: the blob id. Offset and length go to the service unchanged.
  Op<Bytes> get_blob(sdk::CommitId blob, std::uint64_t offset, std::uint64_t length) override;
  // Resource: the blob id (sp_blob_reads.cpp).
  Op<Bytes> get_whole_blob(sdk::CommitId blob, std::uint64_t max_bytes) override;
  bool blobs_have_git_ids() const override { return true; }
  // Resource: the revision's debug text.
  Op<std::pair<sdk::ChangeId, sdk::CommitId>> resolve_rev(sdk::Rev rev) override;
  // Resource: "prefix=" and the prefix. Full ref names, prefix kept.
  Op<std::vector<std::string>> list_refs(std::string prefix) override;
  // Resource: empty.
  Op<std::vector<std::string>> list_bookmarks() override;
  // Resource: "from=" and the commit id for failures of the stream; a change
  // without id fails with resource "missing id", one without a commit with
  // "missing commit oid". Limit 0 sends nothing; no item or page is
  // requested past the limit.
  Op<std::vector<std::pair<std::string, std::string>>> list_changes(sdk::CommitId from,
                                                                    std::uint64_t limit) override;
  // Resource: the change id.
  Op<sdk::ChangeDetails> get_change(sdk::ChangeId change) override;
  // Resource: the name.
  Op<BookmarkRef> resolve_ref(std::string name) override;
  // Resource: the commit id; sends no message. The created change is checked
  // by `require_change_ids` (op "create_change").
  Op<ChangeIds> create_from_commit(sdk::CommitId parent) override;
  // Resource: the revision's debug text; checked like `create_from_commit`.
  Op<ChangeIds> create_from_rev(sdk::Rev rev, std::optional<std::string> message) override;

  // File edits: resource the path ("from -> to" for `move_path`); the
  // client's reply is dropped. `delete_path` is never recursive.
  Op<void> create_file(sdk::ChangeId change, std::string path, Bytes content,
                       std::optional<std::uint32_t> mode) override;
  Op<void> modify_file(sdk::ChangeId change, std::string path, Bytes content) override;
  Op<void> delete_path(sdk::ChangeId change, std::string path) override;
  Op<void> move_path(sdk::ChangeId change, std::string from, std::string to) override;
  Op<void> set_symlink(sdk::ChangeId change, std::string path, std::string target) override;
  Op<void> set_mode(sdk::ChangeId change, std::string path, std::uint32_t mode) override;
  // Resource: the change id. INTERNAL "snapshot returned no commit OID" when
  // the reply has no commit.
  Op<sdk::CommitId> snapshot(sdk::ChangeId change, std::optional<std::string> message) override;
  // Resource: the change id. INTERNAL "missing commit OID" when the reply has
  // no commit.
  Op<std::pair<sdk::CommitId, bool>> update_change_metadata(sdk::ChangeId change,
                                                            std::optional<std::string> message) override;
  // Resource: the name; the reply's bookmark is dropped.
  Op<void> create_bookmark(std::string name, sdk::CommitId target) override;
  Op<void> move_bookmark(std::string name, sdk::CommitId target, std::uint64_t expected_seq) override;

  // The client's result, success or failure, unchanged (no context).
  MetaOp<std::vector<std::string>> set_xattrs(std::string path, std::vector<sdk::XattrChange> changes) override;
  MetaOp<std::map<std::string, std::string>> get_xattrs(std::string path) override;
  MetaOp<bool> clear_xattrs(std::string path) override;

  // One relaxed store into the client's shared counter: the next ApplyOps or
  // SnapshotChange of any holder of the client sends it.
  void set_last_op_id(std::uint64_t op_id) override;
  // The client's shared counter, as the next edit sends it.
  std::optional<std::uint64_t> expected_op_id() const override;
  // The client's configured limit of a unary call.
  std::chrono::nanoseconds call_limit() const override;
  // The VCS client's record of a call that found the service silent, as
  // op "vcs_channel" on the repository ID.
  std::optional<BackendError> silent_since(std::chrono::steady_clock::time_point began) const override;
  std::optional<std::chrono::steady_clock::time_point> call_end() const override;
  // Always true: a tree id names the same listing for good.
  bool caches_trees() const override { return true; }
  bool orders_ops() const override { return true; }
  // Always none: no remote updates and no session events without a session.
  std::optional<platform::rt::WatchReceiver<std::uint64_t>> remote_updates() const override;
  std::optional<platform::rt::BroadcastReceiver<MpEvent>> subscribe() const override;

 private:
  // Constant after construction.
  std::shared_ptr<const sdk::VcsClient> vcs_;
};

// The `TreeItem` of one listed entry: kind 2 is a directory with a `Tree`
// target, kind 4 a symlink, any other value a file (both with a `Blob`
// target); a missing target id reads as all zero. The symlink target is not
// kept.
[[nodiscard]] TreeItem tree_item_from_entry(const vcs::TreeEntry& entry);

// The ids of a change the service just created, checked in this order: no
// id -> (op "create_change", resource "missing id", INTERNAL "change has no
// id"); no current commit -> (resource "missing commit", INTERNAL "missing
// field in server response"). The embedded commit's oid wins over
// `current_commit_oid`; `last_op_id` is 0 when absent.
[[nodiscard]] Result<ChangeIds, BackendError> require_change_ids(const vcs::Change& change);

}  // namespace vorn::core
