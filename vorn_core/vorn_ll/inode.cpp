/*
 * Classifies inode backings and the repository objects behind them, and checks them. A tree
 * entry's target becomes a StoredObject, and a directory inode's backing yields its repository
 * tree. Every backing maps onto one FileStorage kind through a single visitor, so kind_of and of
 * never disagree. check_content_change refuses content changes by that kind, and still_current
 * compares a cached entry with a fresh lookup through the backing comparison. The rest writes
 * debug texts, with InodeEntry reusing InodeAttr's field list, and maps git modes to permission
 * bits.
 */
#include "vorn_core/vorn_ll/inode.hpp"

#include "platform/base/overload.hpp"

namespace vorn::core {

StoredObject StoredObject::from_target(const TreeItemTarget& target) {
  // Each TreeItemTarget alternative becomes the StoredObject alternative of the same type, since
  // both are built on TreeItemTargetKinds.
  return std::visit([](const auto& object) { return StoredObject(object); }, target.variant());
}

void StoredObject::debug_fmt(DebugWriter& w) const {
  std::visit(Overload{
                 [&](const Tree& t) { w.debug_tuple("Tree").field(t.id).finish(); },
                 [&](const Blob& b) { w.debug_tuple("Blob").field(b.id).finish(); },
                 [&](const Conflict& c) {
                   w.debug_struct("Conflict").field("adds", c.adds).field("removes", c.removes).finish();
                 },
             },
             variant());
}

Result<std::optional<sdk::CommitId>, LlError> InodeBacking::directory_tree(std::source_location loc) const {
  const StoredObject* object = nullptr;
  if (const auto* ignored = get_if<Ignored>())
    object = &ignored->object;
  else if (const auto* stored = get_if<Stored>())
    object = &stored->object;
  // Bare and Ephemeral backings leave object null. They have no repository children, so the result
  // is an empty optional, not an error.
  if (object == nullptr) return std::optional<sdk::CommitId>{};
  if (const auto* tree = object->get_if<StoredObject::Tree>()) return std::optional<sdk::CommitId>(tree->id);
  // A blob and a conflict are both faults; the message tells which of the two reached here.
  if (object->get_if<StoredObject::Blob>() != nullptr)
    return Err(internal_fault("resolving a child against a non-directory inode", loc));
  return Err(internal_fault("conflicted OID used as directory backing", loc));
}

namespace {

// The kind of `backing`, its payload copied into `out` when given.
FileStorage::Kind classify(const InodeBacking& backing, FileStorage* out) {
  using Kind = FileStorage::Kind;
  // Splits a tree, blob or conflict by whether the path is ignored. Only a blob and a non-ignored
  // conflict write their payload into out, and only when out is given.
  const auto object_kind = [&](const StoredObject& object, bool ignored) {
    return std::visit(Overload{
                          [&](const StoredObject::Tree&) { return ignored ? Kind::kIgnoredTree : Kind::kRepoTree; },
                          [&](const StoredObject::Blob& b) {
                            if (out != nullptr) out->blob = b.id;
                            return ignored ? Kind::kIgnoredBlob : Kind::kBlob;
                          },
                          [&](const StoredObject::Conflict& c) {
                            // The conflict's terms are not copied here, since check_content_change
                            // rejects this kind as a fault.
                            if (ignored) return Kind::kIgnoredConflict;
                            if (out != nullptr) out->conflict = c;
                            return Kind::kConflict;
                          },
                      },
                      object.variant());
  };
  return std::visit(Overload{
                        [&](const InodeBacking::Ignored& i) {
                          // Once written here, the local copy is the content,
                          // whatever the tree holds.
                          if (!i.local) return object_kind(i.object, true);
                          if (out != nullptr) out->node = i.local;
                          return Kind::kIgnoredCopy;
                        },
                        [&](const InodeBacking::Stored& s) { return object_kind(s.object, false); },
                        [&](const InodeBacking::Bare&) { return Kind::kBare; },
                        [&](const InodeBacking::Ephemeral& e) {
                          if (out != nullptr) out->node = e.node;
                          return Kind::kLocal;
                        },
                    },
                    backing.variant());
}

}  // namespace

// Passing null makes classify skip every copy, so a conflict's lists are not copied just to learn
// the kind.
FileStorage::Kind FileStorage::kind_of(const InodeBacking& backing) { return classify(backing, nullptr); }

FileStorage FileStorage::of(const InodeBacking& backing) {
  FileStorage storage;
  // classify fills at most one payload field of storage; the others keep their defaults.
  storage.kind = classify(backing, &storage);
  return storage;
}

bool FileStorage::repository_backed(Kind kind) {
  switch (kind) {
    case Kind::kRepoTree:
    case Kind::kBlob:
    case Kind::kConflict:
    case Kind::kBare:
      return true;
    case Kind::kIgnoredTree:
    case Kind::kIgnoredBlob:
    case Kind::kIgnoredConflict:
    case Kind::kIgnoredCopy:
    case Kind::kLocal:
      return false;
  }
  // Reached only for a value outside the enumerators. The switch names them all, so -Wswitch flags
  // any kind left out.
  return false;
}

namespace {
// The kind of an ephemeral node, enough to tell handles apart in a debug text.
void node_kind(DebugWriter& w, const EphemeralNodeRef& node) {
  if (node)
    w.value(node->stat().kind);
  else
    w.write("None");
}
}  // namespace

void InodeBacking::debug_fmt(DebugWriter& w) const {
  std::visit(Overload{
                 [&](const Ignored& i) {
                   auto s = w.debug_struct("Ignored");
                   s.field("object", i.object);
                   // Only whether a local node exists is printed, not the node itself.
                   s.field("local", i.local != nullptr);
                   s.finish();
                 },
                 [&](const Stored& s) { w.debug_tuple("Stored").field(s.object).finish(); },
                 [&](const Bare&) { w.write("Bare"); },
                 [&](const Ephemeral& e) {
                   w.write("Ephemeral(");
                   node_kind(w, e.node);
                   w.write(")");
                 },
             },
             variant());
}

// crtime and mtime are left out, which is why both debug texts end with finish_non_exhaustive.
DebugWriter::Struct& InodeAttr::debug_fields(DebugWriter::Struct& s) const {
  return s.field("parent", parent)
      .field("addr", addr)
      .field("size", size)
      .field("uid", uid)
      .field("gid", gid)
      .field("perm", perm)
      .field("itype", itype);
}

void InodeAttr::debug_fmt(DebugWriter& w) const {
  auto s = w.debug_struct("InodeAttr");
  debug_fields(s).finish_non_exhaustive();
}

void InodeEntry::debug_fmt(DebugWriter& w) const {
  auto s = w.debug_struct("InodeEntry");
  debug_fields(s)
      .field("name", name)
      .field("backing", backing)
      .field("refcount", refcount)
      .field("detached", detached)
      .field("multiplayer", multiplayer)
      .finish_non_exhaustive();
}

LlError missing_entry_fault(std::source_location loc) {
  return internal_fault("itable lookup failed on active inode", loc);
}

Result<void, LlError> check_content_change(const FileStorage& storage, bool read_only, std::string_view op,
                                           std::source_location loc) {
  using Kind = FileStorage::Kind;
  // The read-only check comes first. A repository directory (kRepoTree) on a read-only mount gets
  // ReadOnly, not the directory fault. An ignored tree is not repository-backed, so it reaches the
  // fault below.
  if (storage.repository_backed() && read_only) return Err(LlError(DataError(DataError::ReadOnly{})));

  switch (storage.kind) {
    case Kind::kRepoTree:
    case Kind::kIgnoredTree:
      return Err(internal_fault(std::string(op) + " called on a directory inode", loc));
    case Kind::kIgnoredConflict:
      return Err(internal_fault("conflicted file cannot be gitignored", loc));
    case Kind::kBlob:
    case Kind::kConflict:
    case Kind::kIgnoredBlob:
    case Kind::kIgnoredCopy:
    case Kind::kLocal:
    case Kind::kBare:
      break;
  }
  return {};
}

std::uint16_t perm_from_mode(std::uint32_t mode) {
  switch (mode) {
    // Example: 100755 gives 0755. 100644, the other mode git_file_mode yields, falls to the
    // default and gives 0644.
    case 40000:
    case 100755:
    case 160000: return 0755;
    case 120000: return 0777;
    default: return 0644;
  }
}

namespace {

bool same_backing(const InodeBacking& a, const InodeBacking& b) {
  // The indices are compared first, so each get_if on b below matches a's alternative and is never
  // null.
  if (a.variant().index() != b.variant().index()) return false;
  if (const auto* x = a.get_if<InodeBacking::Stored>()) return x->object == b.get_if<InodeBacking::Stored>()->object;
  if (const auto* x = a.get_if<InodeBacking::Ignored>()) {
    const auto* y = b.get_if<InodeBacking::Ignored>();
    return x->object == y->object && x->local == y->local;
  }
  if (const auto* x = a.get_if<InodeBacking::Ephemeral>()) return x->node == b.get_if<InodeBacking::Ephemeral>()->node;
  // Bare carries nothing, so any two Bare backings match.
  return true;  // Bare
}

}  // namespace

bool still_current(const InodeEntry& cached, const InodeEntry& fresh) {
  // A detached cached entry is never current, whatever the fresh entry says.
  if (cached.detached || cached.itype != fresh.itype || !same_backing(cached.backing, fresh.backing)) return false;
  // A directory's size and permission bits are not compared. For a file, a size going from 10 to
  // 12 makes the cached entry stale.
  return cached.itype == InodeType::Directory || (cached.size == fresh.size && cached.perm == fresh.perm);
}

}  // namespace vorn::core
