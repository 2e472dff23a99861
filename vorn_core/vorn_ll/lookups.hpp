// `Lookups`: lookup and listing: the resolution of a name in a directory
// and its pin (lookup.cpp), the listing of a directory and the tree lookups
// of a name (readdir.cpp).
//
// Each takes inode numbers; the caller holds a pin of every number it
// passes for the whole call. Tree entries named "", ".", ".." or holding
// "/" or NUL are skipped with a WARN wherever a listing is read: no path
// could name them.
//
// A part of `VornLL`, which owns it. Thread-safe: its only lock of its own is
// the single flight of first root lookups (`mounts_`), never held across a
// call out; concurrent lookups agree through the table's insert-if-vacant.
// Coroutines complete on the awaiting coroutine's executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/rt/begun.hpp"
#include "platform/rt/single_flight.hpp"
#include "vorn_core/errors/ll_error.hpp"
#include "vorn_core/vorn_ll/inode.hpp"
#include "vorn_core/vorn_ll/inode_attr.hpp"
#include "vorn_core/vorn_ll/inode_ref.hpp"
#include "vorn_core/vorn_ll/inode_table.hpp"
#include "vorn_core/vorn_ll/inodes.hpp"
#include "vorn_core/vorn_ll/layer_state.hpp"
#include "vorn_core/vorn_ll/places.hpp"
#include "vorn_core/vorn_ll/repo_context.hpp"

namespace vorn::core {

class Lookups {
 public:
  Lookups(LayerState& state, Places& places, Inodes& inodes) : state_(state), places_(places), inodes_(inodes) {}
  Lookups(const Lookups&) = delete;
  Lookups& operator=(const Lookups&) = delete;

  // ---- lookup (lookup.cpp)

  // Resolves `name` in the directory `parent` and pins the child: an
  // organisation under the root; a repository root under an organisation
  // (the first lookup mounts the repository at its configured revision, else
  // at its default bookmark); in a repository, the tree entry of that name,
  // else the local node of the ephemeral heap. The number is the (parent,
  // name) binding; an entry already in the table stays and its attributes
  // are returned. Runs in the caller's task: concurrent lookups of one name
  // get the one entry registered first, racing misses of a listing share one
  // request, and first lookups of a repository root share its mount.
  // Errors: PathNotFound (parent, name); NotMounted; Data (repository
  // listing, mount, root tree, tree listing); the parent walk's faults;
  // internal faults "org inode missing from itable — invariant violated",
  // "itable lookup failed on active inode", "resolving a child against a
  // non-directory inode", "conflicted OID used as directory backing".
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<InodeRef, InodeAttr>, LlError>> lookup(std::uint64_t parent,
                                                                                               std::string name);
  // `lookup` begun on the calling thread: done there for an organisation
  // (or why there is none); a registered repository root whose checks need
  // no request; in a repository directory, the registered entry of a name,
  // else its resolution from the directory's tree listing when the cache
  // holds that in memory. The rest otherwise.
  [[nodiscard]] platform::rt::Begun<Result<std::pair<InodeRef, InodeAttr>, LlError>> lookup_begin(std::uint64_t parent,
                                                                                                  std::string name);

  // What one lookup resolved: the entry to register and the tree to
  // prefetch once it is registered.
  struct ResolvedChild {
    InodeEntry entry;
    std::optional<std::pair<RepoContext, sdk::CommitId>> prefetch;
  };
  using Resolution = Result<ResolvedChild, LlError>;
  [[nodiscard]] boost::asio::awaitable<Resolution> resolve_interior_child(std::uint64_t parent, std::string name);
  // What resolving a name in a repository directory is made of: gathered
  // first (the tree's listing may need the service), then used without
  // waiting by `resolve_child`.
  struct ChildSources {
    std::string org, repo, parent_path;
    SystemTime mounted;
    InodeBacking backing = InodeBacking::Bare{};  // the parent's
    bool multiplayer = false;
    std::optional<sdk::CommitId> tree;
    std::shared_ptr<const TreeList> listing;  // the tree's, once read
  };
  Resolution resolve_child(std::uint64_t parent, std::string name, ChildSources sources);

  // ---- listing (readdir.cpp)

  // Lists a directory: the organisations under the root, an organisation's
  // repositories (its mounted selection when it has one, else the service's
  // listing), or a repository directory's tree entries followed by the local
  // nodes whose names the tree lacks. Assigns numbers, touches no entry and
  // pins nothing; each listing takes its own `fh`. Errors: internal faults
  // "org inode missing from itable — invariant violated", "itable lookup
  // failed on active inode"; the parent walk's faults; Data.
  [[nodiscard]] boost::asio::awaitable<Result<DirListing, LlError>> readdir(std::uint64_t dir);
  // `readdir` begun on the calling thread: done there except when an
  // organisation's listing must be loaded, or a repository directory's tree
  // listing is not in memory or its ignore rules are not loaded.
  [[nodiscard]] platform::rt::Begun<Result<DirListing, LlError>> readdir_begin(std::uint64_t dir);
  // A repository directory's tree listing (the cached one itself), with the
  // directory's ignore rules loaded; begun on the calling thread, done there
  // when the listing is in memory and the rules are loaded.
  [[nodiscard]] platform::rt::Begun<Result<std::shared_ptr<const TreeList>, LlError>> dir_tree_begin(
      std::string_view org, std::string_view repo, std::string_view path, const sdk::CommitId& tree);
  // The tree entry `name` of directory `parent` (at `dir`), if any.
  [[nodiscard]] boost::asio::awaitable<Result<std::optional<TreeItem>, LlError>> tree_item(RepoContext dir,
                                                                                           std::uint64_t parent,
                                                                                           std::string name);
  // Whether the tree of directory `parent` (at `dir`), as last re-pointed,
  // has `name`. Errors: the listing's, the backing's faults.
  [[nodiscard]] boost::asio::awaitable<Result<bool, LlError>> child_in_tree(RepoContext dir, std::uint64_t parent,
                                                                            std::string name);

 private:
  // `checked`: the caller has made `check_repo_root`'s checks already.
  [[nodiscard]] boost::asio::awaitable<Resolution> resolve_repo_root(std::string org, std::uint64_t org_addr,
                                                                     std::string name, bool checked = false);
  // The resolution of a root not in the table, entered in it unpinned.
  [[nodiscard]] boost::asio::awaitable<Resolution> mount_repo_root(std::string org, std::uint64_t org_addr,
                                                                   std::string name);
  // `resolve_interior_child` begun on the calling thread: done there when
  // the parent's tree listing is in memory and its ignore rules are loaded.
  [[nodiscard]] platform::rt::Begun<Resolution> resolve_interior_child_begin(std::uint64_t parent, std::string name);
  Result<ChildSources, LlError> child_sources(std::uint64_t parent);
  // Pins the resolved entry (the table's own when one is there first) and
  // starts prefetching what it asks for.
  std::pair<InodeRef, InodeAttr> register_child(ResolvedChild child);
  // Whether a tree entry's name could be a path component; WARN when not.
  static bool usable_tree_name(std::string_view org, std::string_view repo, std::string_view dir,
                               std::string_view name);

  // What a repository directory's listing is made of. Gathered in two steps
  // (the tree's listing and its ignore rules may need the service), then
  // assembled without waiting.
  struct DirSources {
    RepoContext ctx;
    SystemTime mounted;
    std::optional<sdk::CommitId> tree;
    EphemeralNodeRef node;
    std::vector<EphemeralEntry> children;   // the local nodes
    std::shared_ptr<const TreeList> items;  // the tree's listing, once read
  };
  DirListing open_listing(std::uint64_t dir);
  Result<DirListing, LlError> list_root();
  DirListing list_org(std::uint64_t dir, std::vector<std::string> names);
  Result<DirSources, LlError> dir_sources(std::uint64_t dir);
  DirListing assemble_listing(std::uint64_t dir, DirSources sources);

  // First lookups of repository roots (the mount), one per root at a time.
  platform::rt::SingleFlight<InodeTable::NameKey, Resolution, InodeTable::NameKeyHash> mounts_;

  // ---- warm lookup (lookup.cpp)

  // The entry bound to (parent, name), pinned, with its attributes, when it
  // is in the table and not detached; none otherwise. Inside a repository
  // the resolution of a bound name returns its registered entry anyway
  // (bindings go with every unlink, rename target, reset and remote update),
  // so this only skips the listing.
  // Not for repository roots, whose lookup also checks the mount filter and
  // the service's repository list.
  std::optional<std::pair<InodeRef, InodeAttr>> lookup_registered(std::uint64_t parent, const std::string& name);
  // Whether the repository root `name` of the organisation is in the table
  // (its lookup then only checks the mount and returns that entry).
  bool root_registered(std::uint64_t org_addr, const std::string& name) const;

  LayerState& state_;
  Places& places_;
  Inodes& inodes_;
};

}  // namespace vorn::core
