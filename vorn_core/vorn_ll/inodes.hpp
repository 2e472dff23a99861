// `Inodes`: the lives of the inode map's entries: pins and eviction, new
// entries, the forgetting of a name (inodes.cpp), and the drops of a
// repository's inodes, in bulk by a reset (reset.cpp).
//
// A part of `VornLL`, which owns it; pins (`InodeRef`) hold it weakly, through
// the layer's one count. Thread-safe: it takes no lock of its own, only the
// table's buckets for a few steps; no pin is dropped nor the notifier called
// while one is held.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "vorn_core/errors/ll_error.hpp"
#include "vorn_core/vorn_ll/inode.hpp"
#include "vorn_core/vorn_ll/inode_attr.hpp"
#include "vorn_core/vorn_ll/inode_ref.hpp"
#include "vorn_core/vorn_ll/layer_state.hpp"
#include "vorn_core/vorn_ll/places.hpp"

namespace vorn::core {

// One inode found below a repository's roots by a reset.
struct Descendant {
  std::string name;
  std::uint64_t addr = 0;
  std::uint64_t parent = 0;
  friend bool operator==(const Descendant&, const Descendant&) = default;
};

class Inodes {
 public:
  Inodes(LayerState& state, Places& places) : state_(state), places_(places) {}
  Inodes(const Inodes&) = delete;
  Inodes& operator=(const Inodes&) = delete;

  // ---- pins and the inode table (inodes.cpp)

  // What a pin does with a detached entry (its name forgotten while it was
  // pinned): a holder of the number pins it again; a lookup by name, which
  // must not hand out what the name no longer shows, refuses it.
  enum class IfDetached { kPin, kRefuse };
  // Every pin is counted here: one more count of the entry of `addr`, under
  // its bucket's lock (its attributes copied to `attr` when given). Counts
  // nothing, and returns the handle uncounted, when the number has no entry
  // or the entry is detached and `if_detached` refuses it.
  InodeRef pin(std::uint64_t addr, IfDetached if_detached, InodeAttr* attr = nullptr);
  // A new pin of `addr`, detached or not; counts nothing when the number has
  // no entry.
  InodeRef acquire_inode(std::uint64_t addr) { return pin(addr, IfDetached::kPin); }
  // Lookup-style insert: inserts `entry` under `entry.addr` unless the number
  // has an entry already (an entry is never replaced) and pins whichever is
  // there, detached or not, in one critical section of the bucket (copying
  // its attributes to `attr` when given). True when it inserted.
  std::pair<InodeRef, bool> pin_or_insert(InodeEntry entry, InodeAttr* attr = nullptr);
  // Releases one counted pin of `addr` (what dropping a counted `InodeRef`
  // does). Permanent entries (the root, organisations) only count down. An
  // ordinary entry that reaches 0 is evicted: taken out of the table, then
  // its local content, its "conflicts" entry and its clean write buffer go
  // (a dirty buffer is kept, with an ERROR). A count already at 0 logs ERROR
  // "inode refcount underflow — invariant violated, skipping decrement".
  // REQUIRES: no lock of this layer held.
  void release_inode(std::uint64_t addr);

  // The entry of a new inode under `parent` (none for a permanent one):
  // owned by the mount's user and group, born now, size 0.
  InodeEntry new_entry(std::optional<std::uint64_t> parent, std::uint64_t addr, std::string name, InodeType itype,
                       std::uint16_t perm, InodeBacking backing) const;
  // After a new inode under `parent` is pinned: its attributes as they now
  // stand, and the parent's times touched. Error (internal fault) "itable
  // lookup failed on active inode".
  [[nodiscard]] Result<InodeAttr, LlError> settle_new(std::uint64_t parent, std::uint64_t addr);

  // Drops a binding: tells the notifier to forget the number, then removes an
  // unpinned entry (with its local content, "conflicts" entry and clean
  // write buffer) or marks a pinned one `detached`. Never suspends, so it
  // may run inside a publication.
  void forget_child(std::uint64_t parent, std::string name);

  // A pin of the organisation's inode. Error: Data(OrgNotFound) for an
  // unknown name.
  [[nodiscard]] Result<InodeRef, LlError> org_inode(std::string_view name);

  // Sets the modification time to now; nothing for a number without an entry.
  void touch_inode(std::uint64_t ino);

  // ---- the reset of a repository's inodes (reset.cpp)

  // Re-points the repository's roots to the head commit's tree and drops
  // everything cached below them: unpinned inodes leave the table (with
  // their local contents and rendered conflicts), pinned ones are marked
  // detached; name bindings and write buffers go (unflushed bytes are
  // discarded, with a WARN each); then the notifier hears of the roots and
  // of every descendant's entry and inode, and the ignore rules and the
  // ephemeral tree are cleared. Errors (nothing changed): Data(OrgNotFound),
  // the data layer's resolve error.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> reset_repo_state(std::string org, std::string repo);
  // What a reset keeps: after a switch nothing local survives; after remote
  // edits of the change the instance still works on, its local-only files
  // and directories (the ephemeral tree) stay, as nothing remote touched them.
  enum class ResetScope { kSwitch, kRemoteEdits };
  // `root_tree`: the head commit's tree when the caller has read it already.
  [[nodiscard]] boost::asio::awaitable<Result<void, LlError>> reset_repo_state(
      std::string org, std::string repo, ResetScope scope, std::optional<sdk::CommitId> root_tree = std::nullopt);
  // Every inode below `roots` (roots excluded), breadth first.
  std::vector<Descendant> collect_descendants(const std::vector<std::uint64_t>& roots) const;
  // Drops `dropped` from the tree: each loses its name binding and its write
  // buffer (a dirty one with a WARN); an unpinned one leaves the table with
  // its local content and rendered conflict, a pinned one is marked
  // detached with `multiplayer` set as given.
  void drop_inodes(const std::string& org, const std::string& repo, const std::vector<Descendant>& dropped,
                   bool multiplayer);
  // Tells the notifier of each dropped inode's entry, then of the inode.
  void notify_dropped(const std::vector<Descendant>& dropped);

 private:
  // Counts a pin of the entry in `slot`, its bucket held, by `pin`'s rule;
  // false when nothing was counted.
  static bool count_pin(InodeTable::Entries::EntryGuard& slot, IfDetached if_detached, InodeAttr* attr);
  // The handle of a pin of `addr`, holding this part weakly.
  InodeRef handle(std::uint64_t addr, bool counted);

  // Everything the layer keeps for an entry that has left the table, then
  // the entry itself. REQUIRES: no lock of this layer held.
  void drop_removed(InodeEntry entry);

  LayerState& state_;
  Places& places_;
};

}  // namespace vorn::core
