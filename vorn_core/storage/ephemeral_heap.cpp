/*
 * Implements the node tree and the heap that owns its roots and its file and link bytes. Each
 * EphemeralNode keeps a State (a File, Dir or Symlink variant, a mode, and an optional shared
 * generation) behind a shared mutex: reads take it shared and changes take it exclusive.
 * EphemeralHeap maps each (org, repo) pair to a root directory stamped with the heap's generation,
 * and insert_child passes that generation down to any subtree that enters a tree. Removing or
 * replacing a child, or dropping a repository, advances the generation. lookup_path reads the
 * generation before it walks and hands it to the slot memo with every recall and remember.
 */
#include "vorn_core/storage/ephemeral_heap.hpp"

#include <algorithm>

#include "platform/base/overload.hpp"

namespace vorn::core {
namespace {

// Callers get an owned vector, so the bytes outlive the node's shared lock.
std::vector<std::uint8_t> copy_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

// Moves this directory's children into a work list, then pops them one at a time. When the list
// holds a popped node's last reference, that node's own children are moved out too, so the node is
// destroyed at the end of its iteration with an empty map. Example: for a chain a/b/c, destroying
// a pushes b; b gives up c and dies with nothing left to free; then c is popped.
EphemeralNode::~EphemeralNode() {
  std::vector<EphemeralNodeRef> pending;
  const auto take_children = [&pending](State& s) {
    auto* d = std::get_if<Dir>(&s.kind);
    if (d == nullptr) return;
    for (auto& [name, child] : d->children) pending.push_back(std::move(child));
    d->children.clear();
  };
  take_children(*state_.lock());
  while (!pending.empty()) {
    EphemeralNodeRef node = std::move(pending.back());
    pending.pop_back();
    // Only a node no one else holds is emptied here; a shared one keeps its
    // children and goes with its last holder.
    if (node.use_count() == 1) take_children(*node->state_.lock());
  }
}

// The directory starts with no generation; it gets one only from repo_root or when it is inserted
// under a directory that has one.
EphemeralNodeRef EphemeralNode::new_dir(std::uint16_t mode) {
  return EphemeralNodeRef(new EphemeralNode(Dir{}, mode));
}

// The caller must hold the lock. Size is the data length for a file, the target length for a link,
// and the child count for a directory. A link always reports kSymlinkMode, whatever mode its State
// holds.
EphemeralStat EphemeralNode::stat_of(const State& s) {
  return std::visit(Overload{
                        [&](const File& f) { return EphemeralStat{InodeType::File, s.mode, f.data.size()}; },
                        [&](const Symlink& l) {
                          return EphemeralStat{InodeType::Symlink, kSymlinkMode, l.target.size()};
                        },
                        [&](const Dir& d) {
                          const auto entries = static_cast<std::uint64_t>(d.children.size());
                          return EphemeralStat{InodeType::Directory, s.mode, entries};
                        },
                    },
                    s.kind);
}

EphemeralStat EphemeralNode::stat() const { return stat_of(*state_.lock_shared()); }

// Takes the child's shared lock while the caller holds the parent's lock, keeping the
// parent-before-child order.
EphemeralEntry EphemeralNode::entry_of(const std::string& name, const EphemeralNodeRef& child) {
  const EphemeralStat st = stat_of(*child->state_.lock_shared());
  return EphemeralEntry{name, child, st.size, st.mode, st.kind};
}

std::optional<EphemeralEntry> EphemeralNode::lookup(std::string_view name) const {
  auto s = state_.lock_shared();
  const auto* dir = std::get_if<Dir>(&s->kind);
  if (dir == nullptr) return std::nullopt;
  auto it = dir->children.find(std::string(name));
  if (it == dir->children.end()) return std::nullopt;
  return entry_of(it->first, it->second);
}

// Each child's stat is taken under that child's own lock in turn, so the listing is not one
// snapshot of all children at once.
std::vector<EphemeralEntry> EphemeralNode::list() const {
  auto s = state_.lock_shared();
  std::vector<EphemeralEntry> out;
  if (const auto* dir = std::get_if<Dir>(&s->kind)) {
    out.reserve(dir->children.size());
    for (const auto& [name, child] : dir->children) out.push_back(entry_of(name, child));
  }
  return out;
}

// Uses an explicit stack and locks one node at a time, so no parent lock is held while its
// children are visited. Files and links are skipped.
void EphemeralNode::adopt(const std::shared_ptr<platform::concurrent::Generation>& gen) {
  std::vector<EphemeralNode*> pending{this};
  while (!pending.empty()) {
    EphemeralNode* node = pending.back();
    pending.pop_back();
    auto s = node->state_.lock();
    auto* dir = std::get_if<Dir>(&s->kind);
    // One that has a generation took it with everything below it.
    if (dir == nullptr || s->gen) continue;
    s->gen = gen;
    for (const auto& [name, child] : dir->children) pending.push_back(child.get());
  }
}

// The incoming subtree is stamped before this directory's exclusive lock is taken, so adopt's
// locks on the child nodes are never taken under it. Only replacing an existing name advances the
// generation, because a remembered path may lead through the old child; a new name cannot be on
// any earlier find. A node without a generation advances nothing.
Result<void, HeapError> EphemeralNode::insert_child(std::string name, EphemeralNodeRef child) {
  EphemeralNodeRef replaced;  // released after the lock
  // Before the child is reachable: from then on a removal below it counts.
  const std::shared_ptr<platform::concurrent::Generation> gen = state_.lock_shared()->gen;
  if (gen && child) child->adopt(gen);
  auto s = state_.lock();
  auto* dir = std::get_if<Dir>(&s->kind);
  if (dir == nullptr) return Err(HeapError::wrong_node_kind());
  // child is copied, not moved, so that it can still be swapped in below when the name already
  // exists.
  auto [it, inserted] = dir->children.try_emplace(std::move(name), child);
  if (!inserted) {
    replaced = std::exchange(it->second, std::move(child));
    if (s->gen) s->gen->advance();
  }
  return {};
}

// Every removal from a stamped directory advances the generation, so remembered paths through the
// removed child stop counting. The subtree is returned to the caller and so is freed outside this
// lock.
EphemeralNodeRef EphemeralNode::remove_child(std::string_view name) {
  auto s = state_.lock();
  auto* dir = std::get_if<Dir>(&s->kind);
  if (dir == nullptr) return nullptr;
  auto it = dir->children.find(std::string(name));
  if (it == dir->children.end()) return nullptr;
  EphemeralNodeRef removed = std::move(it->second);
  dir->children.erase(it);
  if (s->gen) s->gen->advance();
  return removed;
}

// Example: with len 10, offset 4 and size 100, size exceeds len - offset = 6, so end = 10 and 6
// bytes are copied. Offset 12 yields an empty vector. Comparing against len - offset keeps offset
// + size from overflowing.
std::optional<std::vector<std::uint8_t>> EphemeralNode::read(std::uint64_t offset, std::uint64_t size) const {
  auto s = state_.lock_shared();
  const auto* file = std::get_if<File>(&s->kind);
  if (file == nullptr) return std::nullopt;
  const auto bytes = file->data.bytes();
  const std::uint64_t len = bytes.size();
  if (offset >= len) return std::vector<std::uint8_t>{};
  const std::uint64_t end = size > len - offset ? len : offset + size;
  return copy_of(bytes.subspan(offset, end - offset));
}

std::optional<std::vector<std::uint8_t>> EphemeralNode::read_all() const {
  auto s = state_.lock_shared();
  const auto* file = std::get_if<File>(&s->kind);
  if (file == nullptr) return std::nullopt;
  return copy_of(file->data.bytes());
}

std::optional<std::vector<std::uint8_t>> EphemeralNode::read_link() const {
  auto s = state_.lock_shared();
  const auto* link = std::get_if<Symlink>(&s->kind);
  if (link == nullptr) return std::nullopt;
  return copy_of(link->target.bytes());
}

void EphemeralNode::set_mode(std::uint16_t mode) {
  auto s = state_.lock();
  if (!std::holds_alternative<Symlink>(s->kind)) s->mode = mode;
}

Result<std::unique_ptr<EphemeralHeap>, IoError> EphemeralHeap::create(const std::filesystem::path& ephemeral_dir,
                                                                      std::uint64_t chunk_size) {
  VORN_TRY(auto heap, MmapHeap::create(ephemeral_dir / "heap_chunks", chunk_size));
  return std::make_unique<EphemeralHeap>(std::move(heap));
}

// Looks the pair up under a shared lock first. On a miss it takes the exclusive lock and calls
// try_emplace, so two callers that both missed get the same root: the second sees inserted false
// and returns the first caller's node. Only the inserting caller builds the directory.
EphemeralNodeRef EphemeralHeap::repo_root(std::string_view org, std::string_view repo) {
  std::pair<std::string, std::string> key{std::string(org), std::string(repo)};
  {
    auto roots = roots_.lock_shared();
    if (auto it = roots->find(key); it != roots->end()) return it->second;
  }
  auto roots = roots_.lock();
  auto [it, inserted] = roots->try_emplace(std::move(key), nullptr);
  if (inserted) {
    it->second = EphemeralNode::new_dir(kRootMode);
    it->second->state_.lock()->gen = gen_;  // no one else holds it yet
  }
  return it->second;
}

// The generation advances here even though no directory changes, because remembered paths under
// the dropped root must stop counting. A later repo_root call makes a fresh, empty root.
void EphemeralHeap::remove_repo(std::string_view org, std::string_view repo) {
  EphemeralNodeRef removed;  // the tree is released after the lock
  auto roots = roots_.lock();
  auto it = roots->find({std::string(org), std::string(repo)});
  if (it == roots->end()) return;
  removed = std::move(it->second);
  roots->erase(it);
  gen_->advance();
}

namespace {

// Chains keyed hashes of org, repo and path. recall then compares all three strings, so a hash
// collision cannot return another path's node.
std::size_t found_hash(std::string_view org, std::string_view repo, std::string_view path) {
  return keyed_hash(path, keyed_hash(repo, keyed_hash(org)));
}

}  // namespace

EphemeralNodeRef EphemeralHeap::recall(std::string_view org, std::string_view repo, std::string_view path,
                                       std::uint64_t gen) {
  EphemeralNodeRef known;
  // If a matching entry's node has already died, lock() leaves known empty and lookup_path walks
  // the tree.
  const auto take = [&](const FoundPath& f) {
    if (f.path != path || f.repo != repo || f.org != org) return false;
    known = f.node.lock();
    return true;
  };
  found_.recall(found_hash(org, repo, path), gen, take);
  return known;
}

void EphemeralHeap::remember(std::string_view org, std::string_view repo, std::string_view path, std::uint64_t gen,
                             const EphemeralNodeRef& node) {
  const auto fill = [&](FoundPath& f) {
    f.org.assign(org);
    f.repo.assign(repo);
    f.path.assign(path);
    f.node = node;
  };
  found_.remember(found_hash(org, repo, path), gen, fill);
}

// Recalls the whole path, then its parent, before walking from the root. Example: "a/b/c/" becomes
// "a/b/c"; if that is not remembered but "a/b" is, the walk starts at the node for "a/b" with path
// "c". Each piece is looked up in turn, and a missing piece or an empty one (as in "a//b") returns
// null. A successful find is remembered under the whole path, with the generation read at the
// start.
EphemeralNodeRef EphemeralHeap::lookup_path(std::string_view org, std::string_view repo, std::string_view path) {
  // Read before the walk: a removal after this point makes what it finds
  // unfit to remember.
  const std::uint64_t gen = gen_->now();
  EphemeralNodeRef node = repo_root(org, repo);
  if (path.empty()) return node;
  // Only one trailing slash is removed: "a/b//" becomes "a/b/", and its final empty piece finds
  // nothing.
  if (path.ends_with('/')) path.remove_suffix(1);
  const std::string_view whole = path;
  if (EphemeralNodeRef known = recall(org, repo, whole, gen)) return known;
  // A top-level name has no '/', so only the recall of the whole path is tried.
  if (const auto cut = whole.rfind('/'); cut != std::string_view::npos) {
    if (EphemeralNodeRef known = recall(org, repo, whole.substr(0, cut), gen)) {
      node = std::move(known);
      path.remove_prefix(cut + 1);
    }
  }
  while (true) {
    const auto slash = path.find('/');
    auto entry = node->lookup(path.substr(0, slash));
    if (!entry) return nullptr;
    node = std::move(entry->node);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  remember(org, repo, whole, gen, node);
  return node;
}

Result<EphemeralNodeRef, HeapError> EphemeralHeap::new_file(std::span<const std::uint8_t> bytes, std::uint16_t mode) {
  auto data = HeapBuf::from_slice(*heap_, bytes);
  if (!data) return Err(HeapError::heap(std::move(data).error()));
  return EphemeralNodeRef(new EphemeralNode(EphemeralNode::File{std::move(*data)}, mode));
}

Result<EphemeralNodeRef, HeapError> EphemeralHeap::new_symlink(std::span<const std::uint8_t> target) {
  auto data = HeapBuf::from_slice(*heap_, target);
  if (!data) return Err(HeapError::heap(std::move(data).error()));
  return EphemeralNodeRef(new EphemeralNode(EphemeralNode::Symlink{std::move(*data)}, EphemeralNode::kSymlinkMode));
}

// The node stays exclusively locked for the whole write, so the heap allocator is used under the
// node's lock. write_at either writes every byte or fails, so the full input length, capped to fit
// 32 bits, is returned.
Result<std::uint32_t, HeapError> EphemeralHeap::write(const EphemeralNodeRef& node, std::uint64_t offset,
                                                      std::span<const std::uint8_t> bytes) {
  auto s = node->state_.lock();
  auto* file = std::get_if<EphemeralNode::File>(&s->kind);
  if (file == nullptr) return Err(HeapError::wrong_node_kind());
  auto written = file->data.write_at(*heap_, offset, bytes);
  if (!written) return Err(HeapError::heap(std::move(written).error()));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes.size(), UINT32_MAX));
}

Result<void, HeapError> EphemeralHeap::truncate(const EphemeralNodeRef& node, std::uint64_t size) {
  auto s = node->state_.lock();
  auto* file = std::get_if<EphemeralNode::File>(&s->kind);
  if (file == nullptr) return Err(HeapError::wrong_node_kind());
  auto resized = file->data.resize(*heap_, size);
  if (!resized) return Err(HeapError::heap(std::move(resized).error()));
  return {};
}

}  // namespace vorn::core
