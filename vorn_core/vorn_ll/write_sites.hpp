// `WriteSites`: a part of the inode layer (`VornLL`, vorn_ll.hpp): where a
// write starts and ends: the write handle, the journal, the trees re-pointed
// and the catching up.
//
// The gated operations (write_gate.cpp): the write handle and journal a write
// to a change starts from. The re-pointing of the directories above what a
// write changed (trees.cpp). Coherence with the change's other writers
// (catch_up.cpp). The write journal (write_journal.hpp): commit and take back
// writes, settle the unsettled ones, re-point what was stored; and the
// layer's side of it (journal_glue.cpp): this part implements
// `WriteJournal::Layer` and owns the journal, which reaches back only through
// that interface.
//
// Every operation that changes the repository holds its write handle (the
// head's write slot) until `update_path_oids` has re-pointed the
// directories, so directories always end on the newest snapshot's trees.
//
// A part of `VornLL`, which owns it; made after the parts it uses and
// dropped before them. Thread-safe: it adds no lock of its own besides the
// journal's (write_journal.hpp), and reads the layer's state (layer_state.hpp,
// where the lock order is) through `state_`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn_core/vorn_ll/inodes.hpp"
#include "vorn_core/vorn_ll/layer_state.hpp"
#include "vorn_core/vorn_ll/lookups.hpp"
#include "vorn_core/vorn_ll/places.hpp"
#include "vorn_core/vorn_ll/repo_context.hpp"
#include "vorn_core/vorn_ll/write_journal.hpp"

namespace vorn::core {

class WriteSites : public WriteJournal::Layer {
 public:
  WriteSites(LayerState& state, Places& places, Inodes& inodes, Lookups& lookups)
      : state_(state),
        places_(places),
        inodes_(inodes),
        lookups_(lookups),
        journal_(*this, state.data, state.runtime) {}
  WriteSites(const WriteSites&) = delete;
  WriteSites& operator=(const WriteSites&) = delete;

  WriteJournal& journal() { return journal_; }

  // ---- gated operations (write_gate.cpp)

  // The repository's write handle and the change to write to (a `WriteSite`,
  // write_journal.hpp), for an operation on `anchor` (the file uploaded, or
  // the directory whose name changes) whose caller walked it to
  // `org`/`repo` before: under the handle the anchor must still be attached
  // (a switch resets before it lets the write slot go) and is walked again
  // (a rename that finished meanwhile moved it) (`open_site`). The writes
  // left unsettled in the repository are settled first (the journal's
  // `begin_write`). Errors: Stale(anchor) (detached, a switch of the
  // repository under way, or now in another repository); the walk's
  // errors; Data from writeable and change_id; the settlement's; what was
  // found failing since the call began (`trace::limit_start()`), while it
  // waited its turn, turns the write away at once (the journal's
  // `turn_away_queued`).
  [[nodiscard]] boost::asio::awaitable<Result<WriteSite, LlError>> begin_write(std::uint64_t anchor, std::string org,
                                                                               std::string repo);

  // ---- the re-pointing of directories (trees.cpp)

  // Re-points the backings of directory `parent` and of every directory
  // above it, up to its repository root, at the trees of the snapshot whose
  // root tree is `root_tree`; returns `name`'s object in `parent`'s new tree
  // (a blob, a conflict's first added term) when a name is given and the
  // tree holds a file of that name. Without a name, a directory no longer in
  // the tree (emptied, so pruned) and those below it become local
  // directories (`Bare`, with an ephemeral node); with one, such a directory
  // was removed by another writer and the result is none. A directory of
  // the chain that is a file in the tree (a peer made it one since) ends
  // the walk with none. Errors: the walk's faults, Data (listing).
  // REQUIRES: the repository's write handle is held by the caller (when
  // there is one).
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<sdk::CommitId>, LlError>> update_path_oids(
      std::uint64_t parent, std::optional<std::string> name, sdk::CommitId root_tree);
  // The reading half of `update_path_oids`, for `parent` at `dir` (where the
  // write found it). When an ancestor left the table meanwhile (a remote
  // update dropped it, a removal took it), the chain is what this instance
  // still binds along `dir.path` from the repository root, and the result is
  // not `whole` unless it reaches the path's end. Errors: the walk's faults,
  // Data (listing).
  [[nodiscard]] boost::asio::awaitable<Result<PathOids, LlError>> read_path_oids(std::uint64_t parent,
                                                                                 const RepoContext& dir,
                                                                                 std::optional<std::string> name,
                                                                                 sdk::CommitId root_tree) override;
  // Its descent from `root_tree` along `chain.chain` (org, repo and chain
  // set), which need not be where the table has the directory now.
  [[nodiscard]] boost::asio::awaitable<Result<PathOids, LlError>> read_chain_oids(PathOids chain,
                                                                                  std::optional<std::string> name,
                                                                                  sdk::CommitId root_tree);
  // The setting half: synchronous, never fails; returns `read.object`.
  std::optional<sdk::CommitId> set_path_oids(const PathOids& read) override;

  // Before the re-pointing after a write whose one edit gave the file at
  // `at` `target` and `size` (its name, kind and mode kept): holds the trees
  // the change has then on the way to it, made from the listings held of
  // the trees this instance shows (nothing is asked; nothing is held when
  // one is not in memory). When no other writer's work came between, the
  // snapshot's trees are these, and the re-pointing and the catching up
  // read every tree from memory; when one did, they ask only for the trees
  // that work changed. REQUIRES: the repository's write handle is held.
  void foresee_trees(const RepoContext& at, TreeItemTarget target, std::uint64_t size);
  // The same after a write whose one edit made `made` at `at` where nothing
  // was (its name is set here), or, with none, removed the file or link
  // there: a directory it left empty goes from the tree above, as the
  // service prunes it.
  void foresee_trees(const RepoContext& at, std::optional<TreeItem> made);

  // ---- coherence with the change's other writers (catch_up.cpp)

  // Brings what this instance caches of `org`/`repo` in line with the tree
  // its repository root shows now (`root_tree`, when given, becomes that
  // root's tree): every cached directory and file whose entry differs
  // between the root tree the cache last matched and this one, at any depth,
  // is read anew from the new trees (only subtrees whose ids differ are
  // walked, and only names this instance has bound); a name gone, or of
  // another kind now, is dropped with all below it, and bytes held of an
  // old content (a clean write buffer) go. What this instance's own write
  // shows already stays as it is. Best effort: when a listing cannot be
  // read the cache stays as it was, and the next write catches up before it
  // sends anything. REQUIRES: the repository's write handle is held.
  // A path `own` names, found as its `Left` says (the object when given,
  // or nothing when `gone`), is shown as the others, but not marked as
  // another writer's change: it is this instance's own take-back.
  [[nodiscard]] boost::asio::awaitable<void> catch_up(std::string org, std::string repo,
                                                      std::optional<sdk::CommitId> root_tree = std::nullopt,
                                                      std::vector<Left> own = {}) override;
  // Whether a catch-up since the current call began showed another writer's
  // change of inode `addr` (or, for a directory, of a name in it): what the
  // call read of it before may be out of date.
  bool changed_elsewhere_in_call(std::uint64_t addr) const;
  // The same for a catch-up at or after `since`.
  bool changed_elsewhere_since(std::uint64_t addr, std::chrono::steady_clock::time_point since) const;
  // Asks the service what the change holds now, before a write decides on
  // what this instance does not show (a path it does not find, a mode it
  // shows already, a directory it made): with the write slot, a snapshot,
  // and a catch-up with it when another writer moved the change on. A
  // change no other writer touched costs the snapshot alone. Best effort:
  // what fails leaves the view as it was. With `on_change_only` (a read's
  // asking), nothing is asked unless a change is being edited.
  [[nodiscard]] boost::asio::awaitable<void> ask_service(std::uint64_t anchor, bool on_change_only = false);
  // The journal's `abandon`; when the service refused the write because
  // another writer moved the change on, the change is then snapshotted at
  // the operation the client now expects and caught up with, so that a
  // retry works on the new content.
  [[nodiscard]] boost::asio::awaitable<LlError> abandon_write(WriteSite& site, LlError cause,
                                                              bool last_op_alone = true);
  // That catching up, after `refusal` ended the site's write.
  [[nodiscard]] boost::asio::awaitable<void> catch_up_refused(WriteSite& site, const LlError& refusal);

 private:
  // The live entries bound along `dir.path` from its repository's root, root
  // first, into `chain`; false when they end before the path does.
  bool bound_chain(const RepoContext& dir, std::vector<std::pair<std::uint64_t, std::string>>& chain) const;
  // What both `foresee_trees` share: `edit(listing, name)` changes the
  // listing of the directory above `at` (false: nothing is held).
  template <class Edit>
  void foresee(const RepoContext& at, Edit edit);

  struct CatchUpPlan;
  // What `catch_up` changes, read from the trees of `old_root` and
  // `new_root` below the repository root `root`. Errors: the listings'.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> plan_catch_up(std::string org, std::string repo,
                                                                            std::uint64_t root, sdk::CommitId old_root,
                                                                            sdk::CommitId new_root,
                                                                            const std::vector<Left>& own,
                                                                            CatchUpPlan& plan);
  // Shows it, in one publication.
  void apply_catch_up(const std::string& org, const std::string& repo, std::uint64_t root, sdk::CommitId new_root,
                      CatchUpPlan& plan);

  // `WriteJournal::Layer` (the rest are members above, and the walk):
  // the part of `begin_write` before the journal settles (write_gate.cpp),
  // and what the journal reads and sets of the table (journal_glue.cpp).
  [[nodiscard]] boost::asio::awaitable<Result<WriteSite, LlError>> open_site(std::uint64_t anchor, std::string org,
                                                                             std::string repo) override;
  [[nodiscard]] Result<RepoContext, LlError> walk_to_repo_root(std::uint64_t addr) override;
  std::optional<bool> detached(std::uint64_t addr) override;
  std::optional<sdk::CommitId> shown_blob(std::uint64_t parent, const std::optional<std::string>& name) override;
  void show_blob(std::uint64_t parent, const std::string& name, sdk::CommitId blob) override;
  std::weak_ptr<WriteJournal> journal_handle() override;

  LayerState& state_;
  Places& places_;
  Inodes& inodes_;
  Lookups& lookups_;
  // Built with this part as its `Layer`.
  WriteJournal journal_;
};

}  // namespace vorn::core
