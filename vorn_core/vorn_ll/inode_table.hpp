// `InodeTable`: the inode layer's tables, in its shared state
// (`LayerState`, layer_state.hpp). One
// `InodeEntry` per live number; the (parent, name) binding of every number,
// kept for the number's whole life; the organisations' numbers; the numbers
// each listing bound; the attributes kept past eviction; and the memo of
// recent walks up the parents, with the one walk they all use.
//
// Thread-safe: sharded maps whose bucket locks are held for a few steps and
// never across an await, the walk memo behind its own lock, none of these
// held with another but the view, taken first (the lock order:
// layer_state.hpp); the organisations,
// filled before the layer is shared and never changed after, read without a
// lock. What takes or drops pins, or reaches the caches and the store, is
// `Inodes`'s (inodes.hpp). Sections (all in inode_table.cpp): entries,
// numbers, organisations, bindings, publication, reads, walks and their
// memo, the numbers listings bound, kept attributes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/keyed_hash.hpp"
#include "platform/concurrent/sharded_map.hpp"
#include "platform/concurrent/slot_memo.hpp"
#include "vorn_core/storage/ephemeral_heap.hpp"
#include "vorn_core/vorn_data/vorn_data.hpp"
#include "vorn_core/vorn_ll/inode.hpp"
#include "vorn_core/vorn_ll/repo_context.hpp"

namespace vorn::core {

// The table's view held shared (`InodeTable::hold_view`), until dropped.
class [[nodiscard]] ViewReadGuard {
 public:
  explicit ViewReadGuard(std::shared_mutex& view) : lock_(view) {}

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

class InodeTable {
 public:
  // (parent number, name) of the name index.
  using NameKey = std::pair<std::uint64_t, std::string>;
  struct NameKeyHash {
    std::size_t operator()(const NameKey& key) const;
  };
  using Entries = platform::concurrent::ShardedMap<std::uint64_t, InodeEntry>;
  using NameIndex = platform::concurrent::ShardedMap<NameKey, std::uint64_t, NameKeyHash>;

  InodeTable() = default;
  InodeTable(const InodeTable&) = delete;
  InodeTable& operator=(const InodeTable&) = delete;

  // ---- entries (inode_table.cpp)

  // Adds `e` under its number; false (and nothing added) when the number
  // has an entry.
  bool insert_new(InodeEntry e);
  // Hands the entry of `addr` to `read(const InodeEntry&)` in place, under
  // its bucket's read lock (nothing copied); false without one.
  template <class Read>
  bool read_entry(std::uint64_t addr, Read&& read) const {
    return itable_.visit(addr, std::forward<Read>(read));
  }
  bool has_entry(std::uint64_t addr) const { return itable_.contains(addr); }
  // Hands every entry to `each(addr, const InodeEntry&)`, a bucket at a
  // time under its read lock: not one moment's table.
  template <class Each>
  void for_each_entry(Each&& each) const {
    itable_.for_each(std::forward<Each>(each));
  }
  // Drops every entry (the layer going away).
  void clear_entries() { itable_.clear(); }
  // To be called after an entry left the table or changed its parent or
  // name: remembered walks no longer count.
  void topology_changed() { topology_gen_.advance(); }

  // ---- numbers

  // A fresh inode number bound to no name (the root and organisations).
  std::uint64_t draw_addr() { return next_addr_.fetch_add(1); }
  // The next file or listing handle number.
  std::uint64_t draw_fh() { return next_fh_.fetch_add(1); }

  // ---- organisations (inode_table.cpp)

  // Records the organisation `name` at `addr`; a repeated name keeps only
  // its latest number. Only while the layer is being made, before it is
  // shared: the organisations are read without a lock.
  void add_org(const std::string& name, std::uint64_t addr);
  // Name to number of every organisation.
  const std::unordered_map<std::string, std::uint64_t, KeyedHash>& org_numbers() const { return orgs_.numbers; }

  // ---- bindings (inode_table.cpp)

  // The number bound to (parent, name), binding the next one when the pair
  // has none. Never fails.
  std::uint64_t bind_addr(std::uint64_t parent, std::string name);
  // Removes the binding of `key`; every removal goes through here, so that
  // the numbers listings remember are dropped with it.
  std::optional<std::uint64_t> unbind(const NameKey& key);
  // Moves a binding after a rename: a number already bound to the new pair
  // stays, and the moved number is then bound to no name. Returns the moved
  // number (none without a binding at the old pair).
  std::optional<std::uint64_t> rekey_child(std::uint64_t old_parent, std::string old_name,
                                           std::uint64_t new_parent, std::string new_name);
  // The number bound to (parent, name), if any; binds nothing.
  std::optional<std::uint64_t> bound_addr(std::uint64_t parent, std::string name) const;
  // Records in the entry of `addr` (nothing without one) that it now lies at
  // (`parent`, `name`), as a move of the tree's shape. The binding is the
  // caller's (`rekey_child`).
  void move_entry(std::uint64_t addr, std::uint64_t parent, std::string name);

  // ---- publication of name changes (inode_table.cpp)

  // A write that changes what names show (a move) applies every change of
  // the table, the backings and the local heap in `publish(apply)`: nothing
  // awaited, the view held exclusively. Readers hold the view shared around
  // their synchronous reads, so they see all of such a change or none of it.
  // A read that awaits between reading and using what it read takes
  // `view_gen()` first and reads again when `view_gen()` moved meanwhile
  // (checked under the view). Its place in the lock order: layer_state.hpp.
  ViewReadGuard hold_view() const { return ViewReadGuard(view_mu_); }
  std::uint64_t view_gen() const { return view_gen_.now(); }
  template <class Apply>
  void publish(Apply&& apply) {
    std::unique_lock lock(view_mu_);
    std::forward<Apply>(apply)();
    view_gen_.advance();
  }

  // ---- reads (inode_table.cpp)

  // A copy of the entry, or none.
  std::optional<InodeEntry> entry(std::uint64_t addr) const;
  // The entry's slot, its bucket write-locked for the guard's life: for a
  // change of one entry in place. Never held across an await.
  Entries::EntryGuard entry_slot(std::uint64_t addr) { return itable_.entry(addr); }
  // Every entry's parent by number (entries without one left out), each
  // bucket read under its lock: not one moment's table.
  std::unordered_map<std::uint64_t, std::uint64_t> parents_by_addr() const;
  // The root or an organisation inode (never evicted).
  bool is_permanent(std::uint64_t addr) const;
  bool is_org(std::uint64_t addr) const;
  // False for the root, organisations and repository roots; true otherwise,
  // also for a number without an entry or an entry without a parent.
  bool is_repo_interior(std::uint64_t addr) const;
  // The node of a `Directory` entry with an `Ephemeral` backing; none otherwise.
  EphemeralNodeRef ephemeral_dir_node(std::uint64_t addr) const;
  // The organisation's inode number, if it is one.
  std::optional<std::uint64_t> org_number(std::string_view name) const;
  // The organisation's name when `addr` is one.
  std::optional<std::string> org_name_at(std::uint64_t addr) const;

  // ---- walks up the parents and their memo (inode_table.cpp)

  // Recent walks up the parents, so that a walk reaching a remembered
  // ancestor stops there (deep chains made one level at a time would walk
  // the whole chain per level). A remembered walk counts only while no entry
  // has left the table or changed its parent or name since it began
  // (`topology_gen()`, read before the walk's first entry).
  struct WalkMemo {
    std::uint64_t addr = 0;
    std::uint64_t depth = 0;  // names below the repository root
    RepoContext ctx;
  };
  std::uint64_t topology_gen() const { return topology_gen_.now(); }
  std::optional<WalkMemo> recall_walk(std::uint64_t addr, std::uint64_t gen) const;
  void remember_walk(std::uint64_t addr, std::uint64_t gen, std::uint64_t depth, const RepoContext& ctx);

  // What a walk takes of one entry, copied under its bucket's lock: its
  // parent, the organisation's name when the parent is one (the entry is
  // then a repository root) and, when asked for, its own name.
  struct ParentLink {
    std::uint64_t addr = 0;
    std::uint64_t depth = 0;  // parents between it and where the walk began
    std::uint64_t parent = 0;
    std::optional<std::string> org;
    std::string name;
  };
  enum class WalkEnd { kStopped, kMissing, kNoParent, kTooDeep };
  struct WalkEnded {
    WalkEnd how = WalkEnd::kStopped;
    std::uint64_t addr = 0;  // the entry the walk ended at
    std::uint64_t depth = 0;
  };
  // Walks from `addr` up the table within `walk_parents`' bound, handing each
  // entry that has a parent to `step(ParentLink&)` (no lock held) until it
  // returns false or the chain ends.
  template <class Step>
  WalkEnded walk_up(std::uint64_t addr, bool with_names, Step&& step) const {
    WalkEnded end{WalkEnd::kStopped, addr, 0};
    const auto read = [&](std::uint64_t at, std::uint64_t depth) -> ParentStep {
      end.addr = at;
      end.depth = depth;
      ParentLink link{at, depth, 0, std::nullopt, {}};
      bool has_parent = false;
      const bool found = itable_.visit(at, [&](const InodeEntry& e) {
        if (!e.parent) return;
        has_parent = true;
        link.parent = *e.parent;
        if (with_names) link.name = e.name;
      });
      if (!found || !has_parent) {
        end.how = found ? WalkEnd::kNoParent : WalkEnd::kMissing;
        return {};
      }
      link.org = org_name_at(link.parent);
      const bool repo_root = link.org.has_value();
      if (!step(link)) return {};
      return {link.parent, repo_root};
    };
    if (walk_parents(addr, read) == ParentWalkEnd::kTooDeep) end.how = WalkEnd::kTooDeep;
    return end;
  }
  // The organisation containing the inode (itself included); none for the
  // root, a missing entry, a chain that ends early, or one whose repository
  // root lies `kMaxParentWalkDepth` or more entries up.
  std::optional<std::string> org_name_of(std::uint64_t addr) const;
  // The repository containing the inode (itself included); none for the
  // root, an organisation, a missing entry, a chain that ends early or is
  // deeper than `walk_parents` goes.
  std::optional<std::string> repo_name_of(std::uint64_t addr) const;

  // ---- the numbers listings bound (inode_table.cpp)

  // The numbers a listing of a directory bound for its tree part, one per
  // tree item (0: the listing skipped it). A later listing of the same
  // listing object takes them instead of looking each name up again while no
  // binding has been removed since (`unbind_gen()` unchanged): bindings are
  // never changed in place, so a recorded number is the one the name index
  // holds. The object, not the tree id: a multiplayer tree id names a path,
  // whose items change under it. Kept after the directory's entry goes, as
  // long as its binding is (a walk's directories come back under the same
  // numbers); a record costs 8 bytes per item, the index far more.
  struct ListedAddrs {
    std::weak_ptr<const TreeList> listing;
    std::uint64_t gen = 0;
    std::vector<std::uint64_t> addrs;
  };
  // Read before a listing binds any name.
  std::uint64_t unbind_gen() const { return unbind_gen_.now(); }
  // What a listing of `dir` recorded for `listing` at `gen`; null when none
  // still counts.
  std::shared_ptr<const ListedAddrs> listed_addrs(std::uint64_t dir, const std::shared_ptr<const TreeList>& listing,
                                                  std::uint64_t gen) const;
  void record_listed(std::uint64_t dir, std::shared_ptr<const ListedAddrs> listed) {
    listed_addrs_.insert(dir, std::move(listed));
  }

  // ---- attributes kept past eviction (inode_table.cpp)

  // What setattr stored in an entry that nothing else holds: a set
  // modification time, and the permission bits of an ignored file whose
  // content is local. A lookup that rebuilds the entry takes them back.
  struct KeptAttrs {
    std::pair<std::string, std::string> repo;  // (org, repo), for the reset
    std::optional<SystemTime> mtime;
    std::optional<std::uint16_t> perm;
  };
  // Puts back what is kept for `e.addr` into an entry about to be registered.
  void apply_kept_attrs(InodeEntry& e) const;
  // A later change of the content: a kept time gives way to `now`.
  void supersede_kept_mtime(std::uint64_t ino, SystemTime now);
  // Keeps a set time of `ino` (none without its repository, `repo`).
  void keep_mtime(std::uint64_t ino, const std::optional<std::pair<std::string, std::string>>& repo,
                  SystemTime when);
  // Keeps (or with none, forgets) local permission bits of `ino`; an empty
  // record is dropped.
  void keep_perm(std::uint64_t ino, const std::optional<std::pair<std::string, std::string>>& repo,
                 std::optional<std::uint16_t> perm);
  // Drops what is kept for `ino`.
  void forget_kept_attrs(std::uint64_t ino) { kept_attrs_.remove(ino); }
  // Drops what is kept for every inode of the repository `repo` (org, repo).
  void forget_kept_attrs_of(const std::pair<std::string, std::string>& repo);

 private:
  // Name-to-number and number-to-name of the organisations, filled during
  // construction, while the record is private to `create`, and only read
  // afterwards: read without a lock (every warm lookup reads them).
  struct Orgs {
    std::unordered_map<std::string, std::uint64_t, KeyedHash> numbers;
    std::unordered_map<std::uint64_t, std::string> names;
  };

  static constexpr std::size_t kWalkMemoSlots = 64;

  Entries itable_;
  NameIndex name_index_;
  Orgs orgs_;  // constant once `create` has returned
  std::atomic<std::uint64_t> next_addr_{1};
  std::atomic<std::uint64_t> next_fh_{0};
  platform::concurrent::Generation topology_gen_;
  mutable std::shared_mutex view_mu_;
  platform::concurrent::Generation view_gen_;  // advanced by every publication
  platform::concurrent::ShardedMap<std::uint64_t, std::shared_ptr<const ListedAddrs>> listed_addrs_;
  platform::concurrent::Generation unbind_gen_;
  platform::concurrent::SlotMemo<WalkMemo, kWalkMemoSlots> walk_memo_;
  // Keyed by inode number; dropped when the number loses its name.
  platform::concurrent::ShardedMap<std::uint64_t, KeptAttrs> kept_attrs_;
};

}  // namespace vorn::core
