// `WriteJournal`: the write journal of the inode layer, owned by `WriteSites`.
// Every write to a repository's change is one transaction: each op it sends
// is journalled with its undoing (`WriteSite`), the snapshot commits it
// (`commit`), and a failure takes it back (`abandon`). A write's reported
// outcome is what happened: it resolves only once the service holds it, it
// rejects only when it had no effect, and a write the service left silent
// for a whole limit rejects saying it will be taken back. Such a write, and
// any whose taking back fails, stays unsettled: its undoings run again (the
// latest write's first, under the one retry rule), then a snapshot, before
// anything else goes to the change, and in the background meanwhile. A
// take-back undoes only this instance's own work (`only_own`). The journal
// also keeps, per repository, the latest snapshot this instance stored and
// the re-pointings of directories it could not read yet.
//
// It reaches the inode layer only through `Layer`, which `WriteSites`
// implements: a write site opened, the catching up with another writer,
// where an inode lies, the reading and setting of the directories' trees,
// what an inode shows, and a handle on the journal that keeps the layer
// alive. The journal never names `VornLL`. Everything else it uses is the
// data layer's.
//
// Thread-safe. All its state is one struct behind one lock (`state_`),
// never held with another lock of the layer nor across an await; its
// private helpers take `State&` as proof that it is held. Coroutines
// complete on the awaiting coroutine's executor; settling in the background
// runs on the layer's runtime. Log target `vorn_core::vorn_ll`.
//
// Parts, one source each, read one at a time: recording and committing
// (write_journal.cpp); the take-backs, the undoings and those of stored steps
// (journal_take_backs.cpp); settling unsettled writes, also in the changes
// that continue a write's own (journal_settling.cpp); re-pointing what was
// stored (journal_repointing.cpp). The steps they share: journal_steps.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/concurrent/guarded.hpp"
#include "platform/rt/task_set.hpp"
#include "vorn_core/errors/ll_error.hpp"
#include "vorn_core/vorn_data/vorn_data.hpp"
#include "vorn_core/vorn_ll/log_target.hpp"
#include "vorn_core/vorn_ll/repo_context.hpp"

namespace vorn::platform::rt {
class Runtime;
}  // namespace vorn::platform::rt

namespace vorn::core {

// Ends the message of a write whose outcome the service did not confirm: it
// is kept unsettled, and taken back before anything else goes there.
inline constexpr std::string_view kTakenBackLater = ", and it will be taken back";

// The undoing of what a write sent to its change. Each one sets the paths
// it names back to what they held before the write, whether or not the
// service applied the write (so it may run again, or after a reply lost).
using Undo = std::function<boost::asio::awaitable<Result<void, LlError>>(ChangeWrite&)>;

// A write's transaction: its handle and change, where its anchor lies,
// and its journal, each op it sent (or is about to send) with its
// undoing, the last last.
struct WriteSite {
  ChangeWrite write;
  RepoContext at;
  std::vector<Undo> journal;
  // A failure after which the service may hold some of the write, or a
  // snapshot of it: taking it back needs a snapshot of its own.
  bool uncertain = false;
  // The write's whole path, for the records (the anchor's when empty).
  std::string path;
  // The directories whose view a take-back of the write may change: read
  // anew once it is taken back, whatever of it another writer kept.
  std::vector<std::uint64_t> dirs;
  // The operation the client expected once the view was caught up, before
  // anything was sent: a refusal after the counter moved past it catches up.
  std::optional<std::uint64_t> expected_at_start;
  // The change's commit as this instance knew it then: while the change
  // still names it, no snapshot holds anything of the write.
  std::optional<sdk::CommitId> base_commit;
};

// What the setting of a directory's trees sets, read before any of it is
// set, so that a caller sets it in one step with what else it changes:
// the trees from the repository root down the chain to the directory (as
// far as found), where directories were pruned, and the named child's
// object.
struct PathOids {
  std::string org;
  std::string repo;
  std::vector<std::pair<std::uint64_t, std::string>> chain;  // (number, name), root first
  std::vector<sdk::CommitId> trees;                          // of chain[0..]
  std::optional<std::size_t> pruned;                         // chain index of the first pruned one
  std::optional<sdk::CommitId> object;
  // The chain reaches the directory; when not, no object was read.
  bool whole = true;
};

// What a write left at a path, as its take-back checks it: an entry with
// `object` and `mode` (either any when none), or nothing when `gone`.
// `before`, when known: the object the path held before the write (none
// inside: nothing there); a path found so is taken back already (by an
// undoing whose answer was lost), and the undoing runs again harmlessly.
struct Left {
  std::string path;
  bool gone = false;
  std::optional<sdk::CommitId> object;
  std::optional<std::uint32_t> mode;
  std::optional<std::optional<sdk::CommitId>> before;
};

// What a removal of `name` in directory `parent` takes from the service:
// its place and its entry as this instance last saw it (the layer's
// `stored_entry`).
struct Removed {
  std::uint64_t parent = 0;
  RepoContext at;
  TreeItem item;
};

// What a copy onto `name` in directory `parent` finds at the service: its
// place and the entry there (none: nothing), and then the blob the copy
// stored there (`made`) and the git mode it left there (`mode`; none: it
// set none of its own, as a link) (the layer's `copy_target`).
struct Copied {
  std::uint64_t parent = 0;
  RepoContext at;
  std::optional<TreeItem> before;
  sdk::CommitId made;
  std::optional<std::uint32_t> mode;
};

// What the service did with the call that left writes unsettled: left it
// unanswered for a whole limit, refused it with a status of its own, or
// neither (its connection cut or never made).
enum class UnsettledBy : std::uint8_t { kSilence, kRefusal, kNoConnection };

class WriteJournal {
 public:
  // What the journal needs of the inode layer, under the layer's own names.
  // Thread-safe; none is called with the journal's lock held.
  class Layer {
   public:
    // The repository's write handle and change for a write on `anchor` in
    // `org`/`repo`, with the anchor walked again under it; nothing is
    // settled (the journal's `begin_write` does that). The write's call
    // began at `trace::limit_start()`.
    [[nodiscard]] virtual boost::asio::awaitable<Result<WriteSite, LlError>> open_site(std::uint64_t anchor,
                                                                                       std::string org,
                                                                                       std::string repo) = 0;
    // Brings what this instance shows of `org`/`repo` in line with the tree
    // its root shows now (`root_tree`, when given). A path `own` names, found
    // as its `Left` says, is this instance's own take-back: shown, not marked
    // as another writer's change.
    [[nodiscard]] virtual boost::asio::awaitable<void> catch_up(std::string org, std::string repo,
                                                                std::optional<sdk::CommitId> root_tree,
                                                                std::vector<Left> own) = 0;
    // Where `addr` lies: its repository and path.
    [[nodiscard]] virtual Result<RepoContext, LlError> walk_to_repo_root(std::uint64_t addr) = 0;
    // Whether the inode `addr` was detached; none when it has no entry.
    virtual std::optional<bool> detached(std::uint64_t addr) = 0;
    // The reading half of the re-pointing of directory `parent` (at `dir`)
    // and those above it at `root_tree`'s trees, and its setting half
    // (returns `read.object`).
    [[nodiscard]] virtual boost::asio::awaitable<Result<PathOids, LlError>> read_path_oids(
        std::uint64_t parent, const RepoContext& dir, std::optional<std::string> name, sdk::CommitId root_tree) = 0;
    virtual std::optional<sdk::CommitId> set_path_oids(const PathOids& read) = 0;
    // What this instance shows at `name` in `parent`: its stored blob.
    virtual std::optional<sdk::CommitId> shown_blob(std::uint64_t parent, const std::optional<std::string>& name) = 0;
    // Shows the stored file bound at `name` in `parent` (if any) as `blob`.
    virtual void show_blob(std::uint64_t parent, const std::string& name, sdk::CommitId blob) = 0;
    // This journal, as a handle that holds the layer alive while locked.
    virtual std::weak_ptr<WriteJournal> journal_handle() = 0;

   protected:
    ~Layer() = default;
  };

  WriteJournal(Layer& layer, std::shared_ptr<VornData> data, platform::rt::Runtime& runtime);
  WriteJournal(const WriteJournal&) = delete;
  WriteJournal& operator=(const WriteJournal&) = delete;
  // Tells the hook that nothing is held any more, when it was.
  ~WriteJournal();

  // ---- recording and committing (write_journal.cpp)

  // A write site for `anchor` in `org`/`repo` with nothing of this
  // instance's left before it: the layer's `open_site`, then the writes
  // left unsettled there settled (`settle_unsettled`, which turns the write
  // away at once when a settling failed since its call began,
  // `trace::limit_start()`) and the re-pointings left for later made
  // (`read_unread`), then the layer caught up with what another writer left
  // (`catch_up`). Errors: `open_site`'s, the settlement's.
  [[nodiscard]] boost::asio::awaitable<Result<WriteSite, LlError>> begin_write(std::uint64_t anchor,
                                                                               std::string org, std::string repo);

  // Commits the write: the snapshot, under the journal's one retry rule
  // (three tries, none after a failure the client retried until its budget
  // ended); returns the new commit, whose trees `repoint_stored` and
  // `read_stored_oids` read. A snapshot that fails takes the write back
  // (`abandon`). Errors: those of `abandon`, with the snapshot's error as the
  // cause.
  [[nodiscard]] boost::asio::awaitable<Result<sdk::CommitId, LlError>> commit(WriteSite& site);
  // Takes back the write whose last op (or snapshot) failed with `cause`:
  // the journal's undoings, the last first, each under the retry rule, and a
  // snapshot when the service may hold a snapshot of the write. When
  // `last_op_alone` (the journal's last entry undoes the failed op alone)
  // and `cause` is a plain refusal, that entry is dropped first: the service
  // applied none of the op. Returns the error the write rejects with:
  // `cause`, or, when the write could not be taken back, `cause` saying that
  // the service did not confirm whether it was applied and that it will be
  // taken back; the write is then unsettled (see `settle_unsettled`).
  [[nodiscard]] boost::asio::awaitable<LlError> abandon(WriteSite& site, LlError cause, bool last_op_alone = true);
  // Deletes `at.path` (with everything below it) in the site's change and
  // commits; the journal puts `item` (what the path held as this instance
  // last saw it) back. Errors: the backend's (taken back), those of `commit`.
  [[nodiscard]] boost::asio::awaitable<Result<sdk::CommitId, LlError>> delete_or_undo(WriteSite& site,
                                                                                    RepoContext at,
                                                                                    std::optional<TreeItem> item);
  // Journals the removal of `at.path`, which held `item` as this instance
  // last saw it: its undoing puts `item` back while nothing is there.
  void journal_removal(WriteSite& site, const RepoContext& at, TreeItem item);
  // Keeps a write to no change (a metadata write of `at.path` whose answer
  // was lost) unsettled with its one undoing, which then runs before
  // anything else goes to the repository; `why`: the failure it reported.
  void keep_unanswered(const RepoContext& at, Undo undo, std::string why);

  // ---- settling unsettled writes (journal_settling.cpp)

  // Settles the unsettled writes of the site's repository: their undoings,
  // then a snapshot, on the change each was sent to, and the directories
  // they name re-pointed. Errors: the settlement's (the writes stay
  // unsettled), saying that this write was not sent.
  // A write that began at `began` first meets `turn_away_queued`.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> settle_unsettled(
      WriteSite& site, std::optional<std::chrono::steady_clock::time_point> began = std::nullopt);
  // That failure, when the repository's writes are unsettled still and a
  // settling of them failed at or after `began`.
  std::optional<LlError> settle_failed_since(const std::string& org, const std::string& repo,
                                             std::chrono::steady_clock::time_point began) const;
  // The rule for writes queued behind a silent service: a write that began
  // at `began` (`trace::limit_start()`, its call's start) before a settling
  // of the repository's writes failed gives up at once, sending nothing,
  // instead of waiting out a limit of its own; so every write queued on a
  // silent service settles within one call's limit of being made. It gives
  // up with what the write ahead left unsettled, rather than with whichever
  // call was last to find the service silent. Errors: that failure.
  [[nodiscard]] Result<void, LlError> turn_away_queued(const std::string& org, const std::string& repo,
                                                       std::chrono::steady_clock::time_point began) const;
  // `settle_unsettled`, then `read_unread`, with a write handle of its own:
  // what a switch or a new change runs before it takes its handle, so that
  // nothing it makes carries a write taken back. Errors: writeable's, the
  // settlement's.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> settle_with_own_handle(std::string org,
                                                                                     std::string repo);
  // Marks `change` as one this instance made but never switched to: no
  // take-back goes there.
  void disown(const std::string& org, const std::string& repo, sdk::ChangeId change);
  // The number of unsettled writes kept for `org`/`repo`.
  std::size_t unsettled_count(const std::string& org, const std::string& repo) const;
  // `hook(true)` when this layer keeps its first write to take back, and
  // `hook(false)` once none is left, or once the service has stayed silent
  // for one more call's limit after that (a WARN record then names each
  // write left; the writes are still taken back if the process lives on),
  // or when the layer goes. What a process's event loop is held open by.
  // Called from any thread, never blocking; set before the first write.
  void on_take_backs_pending(std::function<void(bool)> hook);
  // Tells the hook that nothing is held any more (the layer is going).
  void release_hold();

  // ---- re-pointing what was stored (journal_repointing.cpp)

  // The layer's `update_path_oids` after a snapshot that stored the write
  // (`commit`, as `commit` returned it), for directory `parent` at `dir`
  // (where the write found it): the service holds it, so a reading of the
  // new trees that the data layer fails is made again, after a growing
  // pause, for as long as a call's limit allows (not after a failure the
  // client retried until its budget ended), and then left for later rather
  // than the write rejected: this instance shows the named child as `made`
  // (when given) or as it showed it, and the directories are re-pointed
  // before the next write to the repository goes out, or in the background
  // first. An ancestor that left the table meanwhile fails nothing either.
  // Errors: internal faults only.
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<sdk::CommitId>, LlError>> repoint_stored(
      std::uint64_t parent, RepoContext dir, std::optional<std::string> name, sdk::CommitId commit,
      std::optional<sdk::CommitId> made = std::nullopt);
  // Its reading half, made again and left for later in the same way (then
  // with no trees, and the named child as shown).
  [[nodiscard]] boost::asio::awaitable<Result<PathOids, LlError>> read_stored_oids(
      std::uint64_t parent, RepoContext dir, std::optional<std::string> name, sdk::CommitId commit,
      std::optional<sdk::CommitId> made = std::nullopt);
  // `repoint_stored` without a name for each of `dirs` still here, at
  // where it is now; what fails is left as it is.
  [[nodiscard]] boost::asio::awaitable<void> repoint_dirs(const std::vector<std::uint64_t>& dirs,
                                                          sdk::CommitId commit);
  // Re-points what writes could not read after their snapshots, from the
  // latest snapshot this instance stored to `on` (the head's change; those
  // of another change are dropped); the caller holds the repository's write
  // handle. Errors: Sdk "an earlier write ... not settled yet" naming the
  // first reading that fails (it and the rest stay).
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> read_unread(std::string org, std::string repo,
                                                                          sdk::ChangeId on);
  // The number of re-pointings left for later in `org`/`repo`.
  std::size_t unread_count(const std::string& org, const std::string& repo) const;
  // The root tree of `commit`, a snapshot of `org`/`repo` (the last one
  // read is kept). Errors: the data layer's, the backend's.
  [[nodiscard]] boost::asio::awaitable<Result<sdk::CommitId, LlError>> stored_root(std::string org, std::string repo,
                                                                                 sdk::CommitId commit);

  // ---- take-backs (journal_take_backs.cpp)

  // `before` of a path that held `item` (none: nothing); unknown for a
  // conflicted file.
  static std::optional<std::optional<sdk::CommitId>> held_before(const std::optional<TreeItem>& item);
  // `undo` as a take-back that undoes only this write's own work, on a
  // backend whose edits expect the change's last operation: it runs only
  // while every path of `made` (in `org`/`repo`) holds what the write left
  // there, as a snapshot at the change's last operation shows, and its ops
  // expect that operation, so that nothing slips in between (another
  // writer's op then refuses them, and the next try checks again). A path
  // another writer changed since is left as it is, with a WARN record
  // naming it and why. `give_back`, when given, for a move whose old path
  // is the first of `made`: when another path changed since but the old
  // one is free, it runs alone (the source goes back, the other writer's
  // work stays), with a WARN record naming both. Errors: the reads' and
  // `undo`'s.
  Undo only_own(std::string org, std::string repo, std::vector<Left> made, Undo undo, Undo give_back = {});
  // The undoing of a name this write made at `path`: its deletion (none
  // there is nothing to undo).
  static Undo take_back_new(std::string path);
  // The undoing of a directory's move from `from` to `to`: the move back
  // (none when nothing is at `to`).
  static Undo take_back_move(std::string from, std::string to);
  // The take-back of the move of directory `moved` (its entry before the
  // move) from `from` to `to` in `org`/`repo`, on a backend whose edits
  // expect the change's last operation: the whole directory moves back
  // while `to` holds exactly the moved tree and `from` is free; otherwise
  // each file below moves back on its own while it holds what the move put
  // there and its old path is free, and each one left is named in a WARN
  // record with why. Errors: the reads' and the moves'.
  Undo take_back_dir_move(std::string org, std::string repo, std::string from, std::string to, TreeItem moved);
  // The undoing of a mode change of the file at `path`: `git_mode` set again.
  static Undo take_back_mode(std::string path, std::uint32_t git_mode);
  // Sets `at.path` in `write`'s change back to `item`: a file or link with
  // its stored content and mode, a directory with everything below it;
  // whatever of it is there already stays.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> put_back_removed(ChangeWrite& write, RepoContext at,
                                                                               TreeItem item);

  // Of stored steps:

  // Makes again, the last first, what the stored removals `removed` took (a
  // walk that failed half-way), snapshots, and re-points `anchor` (a
  // directory above them all that is still here) and the directories they
  // were in, as one write. One that cannot be made stays unsettled: it is
  // made before anything else goes to the change.
  [[nodiscard]] boost::asio::awaitable<void> put_back_all(std::uint64_t anchor, std::vector<Removed> removed);
  // Takes back, the last first, what the stored copies `copied` (of a copy
  // that failed half-way) made: a path the copy made goes while it holds
  // the copy's content and mode; of a file it replaced, the content goes
  // back while the file holds the copy's content, and the mode while it
  // holds the copy's mode, each on its own (a chmod or a rewrite made
  // since stays); then snapshots and re-points the directories they are
  // in, as one write (as `put_back_all`).
  [[nodiscard]] boost::asio::awaitable<void> take_back_copies(std::vector<Copied> copied);
  // Runs `undoings` (the last step's first) as one write of `anchor`'s
  // repository and snapshots, taking back what stored steps of a failed
  // operation made; then re-points `dirs`. What it cannot run now stays
  // unsettled: it runs before anything else goes to the change. True when
  // it ran now.
  // `what`: the write's paths, for the records. `own`: what the undoings
  // leave at their paths; once stored, this instance shows it as its own
  // (a call of this instance queued behind the take-back builds on it).
  [[nodiscard]] boost::asio::awaitable<bool> take_back_stored(std::uint64_t anchor, std::string org, std::string repo,
                                                              std::string what, std::vector<Undo> undoings,
                                                              std::vector<std::uint64_t> dirs,
                                                              std::vector<Left> own = {});

 private:
  using RepoKey = std::pair<std::string, std::string>;
  // A write that could not be taken back in time: what still undoes it, on
  // the change it was sent to.
  struct Unsettled {
    std::optional<sdk::ChangeId> change;  // none: a write to no change (metadata)
    std::string what;  // the write's path, "org/repo/path", for the records
    std::vector<Undo> undoings;  // in the order they run
    bool snapshot = false;       // the change's commit may hold it
    std::vector<std::uint64_t> dirs;  // re-pointed once it is settled
    // The change's commit before the write (none: not known).
    std::optional<sdk::CommitId> base;
    // Found by a settling's reading: the change still names `base`, so no
    // change made on top of a snapshot of it can hold the write.
    bool unsnapshotted = false;
  };
  // Why the repository's writes are unsettled still, and since when.
  struct SettleFailure {
    std::chrono::steady_clock::time_point at;
    std::string why;
    UnsettledBy by = UnsettledBy::kSilence;
  };
  // A re-pointing left for later.
  struct Unread {
    std::uint64_t parent = 0;
    RepoContext dir;
    std::optional<std::string> name;
  };
  // Per repository: the latest snapshot this instance stored, the root tree
  // of the one last read, and the re-pointings left for later.
  struct StoredTrees {
    std::optional<sdk::ChangeId> change;  // of `latest`
    std::optional<sdk::CommitId> latest;
    std::optional<std::pair<sdk::CommitId, sdk::CommitId>> root;  // (commit, its tree)
    std::vector<Unread> unread;
  };
  struct State {
    std::map<RepoKey, std::vector<Unsettled>> unsettled;
    std::map<RepoKey, SettleFailure> settle_failures;
    std::map<RepoKey, StoredTrees> stored_trees;
    // Whether `pending_hook` was told that writes wait to be taken back,
    // and since when.
    std::function<void(bool)> pending_hook;
    std::optional<std::chrono::steady_clock::time_point> holding;
    std::unique_ptr<platform::rt::TaskSet<void>> settlers;
    // Changes made here but never switched to, per repository.
    std::map<RepoKey, std::vector<sdk::ChangeId>> disowned;
    // The writes a settling has taken out of `unsettled` while it runs.
    std::map<RepoKey, std::vector<std::string>> settling;
  };

  // A settling's snapshots: each change's, with its commit.
  using Snapshots = std::vector<std::pair<sdk::ChangeId, sdk::CommitId>>;
  class ChangeCursor;
  class SettlingNamed;

  // ---- the steps of `abandon` (write_journal.cpp)

  // The undoings that take the site's write back, the last op's first (its
  // journal emptied): all of them, and a reading of the change first, when
  // `cause` may leave the service holding some of it (the site is then
  // uncertain); without the last op's when it undoes the failed op alone
  // (`last_op_alone`) and `cause` is a plain refusal.
  static std::vector<Undo> undoings_of(WriteSite& site, const LlError& cause, bool last_op_alone);
  // Runs `undoings`, then the snapshot `left.snapshot` asks for, and
  // re-points the site's directories; none run after a `cause` the service
  // left unanswered. What failed, if anything (`left` then keeps what is
  // still to run).
  [[nodiscard]] boost::asio::awaitable<std::optional<LlError>> take_back_now(WriteSite& site, LlError cause,
                                                                             std::vector<Undo> undoings,
                                                                             Unsettled& left);
  // Keeps `left` unsettled after the take-back failed with `failed`; the
  // error the write rejects with (`cause`, unconfirmed).
  LlError keep_abandoned(const WriteSite& site, LlError cause, Unsettled left, const LlError& failed);
  // What the service did with the call that failed with `e`: a status of its
  // own is a refusal; a connection cut or never made is none.
  static UnsettledBy unsettled_by(const LlError& e);

  // Runs `undoings` in order on `write`, each under the retry rule; one a
  // session's peer overtook (it replaced what the undoing would put back)
  // is passed over. The index of the first that failed, with its error.
  [[nodiscard]] static boost::asio::awaitable<std::optional<std::pair<std::size_t, LlError>>> run_undoings(
      ChangeWrite& write, const RepoContext& at, std::span<Undo> undoings);

  // ---- the steps of `settle_unsettled`, the hold (journal_settling.cpp)

  // The repository's unsettled writes, taken out and named as settling.
  std::vector<Unsettled> take_unsettled(const RepoKey& key);
  // Runs the undoings of `kept`, each write's on its own change (read
  // first); the failure that stopped them, if any.
  [[nodiscard]] boost::asio::awaitable<std::optional<LlError>> undo_kept(WriteSite& site,
                                                                         std::vector<Unsettled>& kept,
                                                                         ChangeCursor& on);
  // One snapshot of each change of `kept` that needs one (the write may be
  // in its commit, or its directories are re-pointed). Errors: the first
  // snapshot's that fails.
  [[nodiscard]] boost::asio::awaitable<Result<Snapshots, LlError>> snapshot_kept(WriteSite& site,
                                                                                 const std::vector<Unsettled>& kept,
                                                                                 ChangeCursor& on);
  // Takes each write of `kept` that a snapshot may hold back in the changes
  // another writer made on top of its own meanwhile; what cannot be read
  // is named in a WARN record.
  [[nodiscard]] boost::asio::awaitable<void> take_back_continued(WriteSite& site, std::vector<Unsettled>& kept,
                                                                 ChangeCursor& on);
  // That for one write `u`: its undoings and a snapshot on each change that
  // continues its own (an undoing that fails there keeps it unsettled for
  // that change). Errors: the reading of the changes', the snapshots'.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> take_back_in_continuations(WriteSite& site,
                                                                                        Unsettled& u,
                                                                                        ChangeCursor& on);
  // Keeps `kept` unsettled again, in front, after the settling that began at
  // `began` failed with `failed`; the error that says the write was not sent.
  LlError keep_settle_failed(const RepoKey& key, std::vector<Unsettled> kept, const LlError& failed,
                             std::chrono::steady_clock::time_point began);
  // Records `count` writes taken back, and ends the hold when none is left.
  void settled(const RepoKey& key, std::size_t count);
  // Re-points the directories of the writes of `kept` on `own` at its snapshot in `stored`.
  [[nodiscard]] boost::asio::awaitable<void> repoint_settled(const std::vector<Unsettled>& kept, sdk::ChangeId own,
                                                             const Snapshots& stored);
  // Keeps `u` for the repository (in front of those kept, which it came
  // after) and starts its settling in the background.
  // `why`: the failure that left it unsettled; `by`: what the service did.
  void keep_unsettled(const std::string& org, const std::string& repo, Unsettled u, std::string why,
                      UnsettledBy by = UnsettledBy::kSilence);
  // Settles, with the write slot of the repository, until none is left or
  // the layer is dropped.
  static boost::asio::awaitable<void> settle_in_background(std::weak_ptr<WriteJournal> layer, std::string org,
                                                           std::string repo);
  // Ends the hold once a call's limit (`limit`) has passed since it began.
  static boost::asio::awaitable<void> watch_hold(std::weak_ptr<WriteJournal> layer, std::string org,
                                                 std::string repo, std::chrono::nanoseconds limit);
  // Starts `settle_in_background` for `org`/`repo` (`handle`: the layer's
  // `journal_handle`).
  void start_settler(State& s, std::weak_ptr<WriteJournal> handle, const std::string& org, const std::string& repo);
  // Tells the hook that nothing is held any more, when it was.
  static void release_hold(State& s);
  // Lets the process end once the hold has lasted a call's limit and the
  // writes of `org`/`repo` are still not taken back: a WARN record names them.
  void give_up_hold(const std::string& org, const std::string& repo);

  // ---- re-pointing (journal_repointing.cpp)

  // Leaves a re-pointing for later and starts the background work.
  void keep_unread(const std::string& org, const std::string& repo, Unread u);

  // ---- take-backs (journal_take_backs.cpp)

  // `item` put back at `at` in `write`'s change, reading from `data`.
  [[nodiscard]] static boost::asio::awaitable<Result<void, LlError>> restore_entry(std::shared_ptr<VornData> data,
                                                                                   ChangeWrite& write, RepoContext at,
                                                                                   TreeItem item);
  // The undoing that puts `item` back at `at`.
  Undo putting_back(RepoContext at, TreeItem item) const;

  Layer& layer_;
  const std::shared_ptr<VornData> data_;
  platform::rt::Runtime& runtime_;
  platform::concurrent::Guarded<State> state_;
};

}  // namespace vorn::core
