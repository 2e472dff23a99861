/*
 * Keeps a session's file index in step with the shared document's "fs" map. `FsIndex::build` reads
 * every key in one read transaction, filters each through `file_at`, and feeds it to `put`, which
 * keeps `files`, `blob_ids`, `blob_paths` and the `DirTree` consistent and moves files below
 * another file into `shadowed`; `erase` reverses this and lets shadowed files show again. Contents
 * that leave an index go to `recent`, and `hand_recent_to` carries them into the index that
 * replaces it. `IndexLock` numbers each build inside its read transaction, and both `install` and
 * `refresh` refuse to replace a newer number with an older one. `refresh` follows the document's
 * changed keys and applies only those with `put` and `erase` under the write lock, while
 * `HashCache` lets unchanged buffers skip rehashing.
 */
#include "vorn_core/vorn_data/mp/fs_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "platform/hash/sha1.hpp"
#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "vorn_core/vorn_data/git_names.hpp"

namespace vorn::core {
namespace {

namespace crdt = platform::crdt;
namespace trace = platform::trace;

// Null when the value is absent or holds another alternative of `crdt::Value`.
const crdt::Any* any_of(const std::optional<crdt::Value>& value) {
  return value ? std::get_if<crdt::Any>(&*value) : nullptr;
}

// The range checks come before the cast because converting an out-of-range double to uint32 is
// undefined. Example: 3.9 gives 3, -2 gives 0, NaN gives 0, and 5e9 gives 4294967295.
std::uint32_t saturate(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967296.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);  // truncates toward zero
}

}  // namespace

// ---------------------------------------------------------------- hashing

sdk::CommitId sha1_digest(std::span<const std::uint8_t> bytes) { return sdk::CommitId(platform::hash::sha1(bytes)); }

// Feeds the hash the same bytes as "dir:" followed by the path, without building the joined
// string; `add_file` feeds the same bytes one component at a time.
sdk::CommitId dir_oid(std::string_view path) {
  platform::hash::Sha1 h;
  h.update(std::string_view("dir:"));
  h.update(path);
  return sdk::CommitId(h.finish());
}

// ---------------------------------------------------------------- document access

crdt::MapRef fs_map(crdt::Doc& doc) {
  // A write transaction is taken even when the map already exists, which is why the header forbids
  // holding another transaction of `doc`.
  crdt::WriteTxn t = doc.write();
  return t.get_or_create_map("fs");
}

// Splits at every '/' and checks each component, so "a//b" fails on its empty middle part. The
// loop ends when `start` passes the last component, for example at 4 for "a/b". Trailing and
// leading slashes are rejected first, so the last part is never empty.
bool is_safe_path_key(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.back() == '/') return false;
  if (key.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    const std::string_view part = key.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || is_git_dir_name(part)) return false;
    start = end + 1;
  }
  return true;
}

std::uint32_t read_mode(const std::optional<crdt::Value>& value) {
  const crdt::Any* any = any_of(value);
  if (any == nullptr) return kModeRegular;
  // Conversion to unsigned keeps the low 32 bits, so -1 reads as 4294967295 and 2^32+5 reads as 5.
  if (const auto* i = std::get_if<std::int64_t>(&any->value)) return static_cast<std::uint32_t>(*i);
  if (const auto* n = std::get_if<crdt::Number>(&any->value)) return saturate(n->value);
  return kModeRegular;
}

// Every uint32 is exact as a double, so `read_mode` reads back the same mode through `saturate`.
crdt::Any mode_value(std::uint32_t mode) { return crdt::Any::number(static_cast<double>(mode)); }

FileEntry file_entry_of(const crdt::Txn& t, const crdt::MapRef& file) {
  FileEntry entry;
  // Content that is missing or not a byte buffer leaves the empty default.
  if (auto bytes = file.get_binary(t, "content")) entry.content = std::move(*bytes);
  entry.mode = read_mode(file.get(t, "mode"));
  const std::optional<crdt::Value> target = file.get(t, "symlink_target");
  if (const crdt::Any* any = any_of(target)) {
    if (const auto* text = std::get_if<std::string>(&any->value)) entry.symlink_target = *text;
  }
  return entry;
}

// `emplace` inserts only when the key is absent, so `.second` is true once per key, even when
// rebuilds race under the guard.
bool UnsafeKeyLog::first_sighting(std::string_view key) {
  return seen_.lock()->emplace(key).second;
}

// ---------------------------------------------------------------- DirTree

DirTree::DirTree() {
  // The root gets `dir_oid("")`, so `find("")` and `find(root id)` both reach it. `by_id_` owns
  // the node and `root_` only views it.
  auto root = std::make_unique<Node>();
  root->id = dir_oid("");
  root_ = root.get();
  by_id_.emplace(root->id, std::move(root));
}

// Every node on the way, the root included, counts the file. The last component is the file itself
// and gets no node. For example, "a/b/c.txt" makes nodes "a" and "a/b", hashed from "dir:a" and
// "dir:a/b".
void DirTree::add_file(std::string_view path) {
  Node* node = root_;
  ++node->files;
  platform::hash::Sha1 h;
  h.update(std::string_view("dir:"));
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    const std::string_view part = path.substr(start, slash - start);
    if (start > 0) h.update(std::string_view("/"));
    h.update(part);
    auto child = node->children.find(part);
    if (child == node->children.end()) {
      auto made = std::make_unique<Node>();
      made->name = std::string(part);
      made->parent = node;
      made->id = sdk::CommitId(h.finish());
      Node* raw = made.get();
      // The key views `made->name`. That string stays put because the `Node` lives on the heap,
      // and moving the `unique_ptr` into `by_id_` does not move it.
      node->children.emplace(raw->name, raw);
      by_id_.insert_or_assign(raw->id, std::move(made));
      node = raw;
    } else {
      node = child->second;
    }
    ++node->files;
    start = slash + 1;
  }
}

// Lowers the counts along the path. The first directory whose count reaches zero is dropped with
// its subtree, because every count below it is then zero too.
void DirTree::remove_file(std::string_view path) {
  Node* node = root_;
  --node->files;
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    auto child = node->children.find(path.substr(start, slash - start));
    if (child == node->children.end()) return;
    Node* next = child->second;
    if (--next->files == 0) {
      // Nothing below it any more: drop it and its (empty) subtree.
      node->children.erase(child);
      // An explicit stack, so a deep key causes no recursion. Each node's children are queued
      // before `by_id_.erase` destroys it.
      std::vector<Node*> gone{next};
      while (!gone.empty()) {
        Node* n = gone.back();
        gone.pop_back();
        for (auto& [name, c] : n->children) gone.push_back(c);
        by_id_.erase(n->id);
      }
      return;
    }
    node = next;
    start = slash + 1;
  }
}

// The empty path is the root. For "a/b" it looks up "a" and then "b"; any missing component gives
// null.
const DirTree::Node* DirTree::find(std::string_view path) const {
  const Node* node = root_;
  if (path.empty()) return node;
  std::size_t start = 0;
  while (node != nullptr) {
    const std::size_t slash = path.find('/', start);
    // With `npos` as the length, `substr` takes the rest of the path as the last component.
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    auto child = node->children.find(part);
    node = child == node->children.end() ? nullptr : child->second;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return node;
}

// Only components followed by '/' are tried, so the file's own name never counts. Example: with
// "a" and "a/b" present, "a/b/c/d" gives 3 (the length of "a/b") and "x/y" gives 0.
std::size_t DirTree::deepest_dir(std::string_view path) const {
  const Node* node = root_;
  std::size_t reached = 0;
  std::size_t start = 0;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', start)) {
    auto child = node->children.find(path.substr(start, slash - start));
    if (child == node->children.end()) break;
    node = child->second;
    reached = slash;
    start = slash + 1;
  }
  return reached;
}

const DirTree::Node* DirTree::find(const sdk::CommitId& id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second.get();
}

// Climbs to the root, which is not included since its parent is null, then joins the names
// top-down; the root yields "".
std::string DirTree::path_of(const Node* node) {
  std::vector<const Node*> up;
  std::size_t len = 0;
  for (; node != nullptr && node->parent != nullptr; node = node->parent) {
    up.push_back(node);
    len += node->name.size() + 1;
  }
  std::string out;
  out.reserve(len);
  for (auto it = up.rbegin(); it != up.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += (*it)->name;
  }
  return out;
}

// The order is that of the hash map `by_id_`; the root appears with path "".
std::vector<std::pair<std::string, sdk::CommitId>> DirTree::all() const {
  std::vector<std::pair<std::string, sdk::CommitId>> out;
  for (const auto& [id, node] : by_id_) out.emplace_back(path_of(node.get()), id);
  return out;
}

// ---------------------------------------------------------------- FsIndex

std::optional<std::string_view> FsIndex::blob_path(const sdk::CommitId& blob) const {
  // The set compares views by content, so the named path is the bytewise smallest that holds the
  // blob.
  auto it = blob_paths.find(blob);
  if (it == blob_paths.end() || it->second.empty()) return std::nullopt;
  return *it->second.begin();
}

std::optional<sdk::CommitId> FsIndex::dir_id(std::string_view path) const {
  const DirTree::Node* node = dirs.find(path);
  if (node == nullptr) return std::nullopt;
  return node->id;
}

std::optional<std::string> FsIndex::dir_path(const sdk::CommitId& id) const {
  const DirTree::Node* node = dirs.find(id);
  if (node == nullptr) return std::nullopt;
  return DirTree::path_of(node);
}

namespace {

// Drops the oldest contents beyond the limits.
void trim(std::deque<std::pair<sdk::CommitId, SharedBytes>>& recent) {
  std::size_t bytes = 0;
  for (const auto& r : recent) bytes += r.second.size();
  // Pops the oldest entries until both limits hold. A single content larger than kRecentBytes is
  // popped too, which can leave `recent` empty.
  while (!recent.empty() && (recent.size() > FsIndex::kRecentContents || bytes > FsIndex::kRecentBytes)) {
    bytes -= recent.front().second.size();
    recent.pop_front();
  }
}

void remember(std::deque<std::pair<sdk::CommitId, SharedBytes>>& recent, const sdk::CommitId& blob,
              const SharedBytes& content) {
  recent.emplace_back(blob, content);
  trim(recent);
}

}  // namespace

// Live files are tried first. `recent` is scanned newest first, so a blob id noted twice returns
// its latest entry.
const SharedBytes* FsIndex::content_of(const sdk::CommitId& blob) const {
  if (std::optional<std::string_view> path = blob_path(blob)) {
    auto file = files.find(*path);
    if (file != files.end()) return &file->second.content;
  }
  for (auto it = recent.rbegin(); it != recent.rend(); ++it)
    if (it->first == blob) return &it->second;
  return nullptr;
}

// A file leaves when `to` lacks its path or holds another blob id there. This index's recent
// entries go first, then the leaving contents, then `to`'s own, so `trim` drops this index's
// oldest first.
void FsIndex::hand_recent_to(FsIndex& to) const {
  std::deque<std::pair<sdk::CommitId, SharedBytes>> kept = recent;
  for (const auto& [path, entry] : files) {
    auto was = blob_ids.find(path);
    if (was == blob_ids.end()) continue;
    auto now = to.blob_ids.find(path);
    if (now == to.blob_ids.end() || now->second != was->second) kept.emplace_back(was->second, entry.content);
  }
  kept.insert(kept.end(), to.recent.begin(), to.recent.end());
  // Trimmed once: a transaction that rewrote many files keeps them all,
  // within the limits.
  trim(kept);
  to.recent = std::move(kept);
}

namespace {

// Whether a proper ancestor of `path` is a file of `files`. A shown file is
// never a directory of `dirs`, so only the ancestor just below the deepest
// directory can be one: one lookup, however deep the key.
bool file_above(const std::map<std::string, FileEntry, std::less<>>& files, const DirTree& dirs,
                std::string_view path) {
  const std::size_t dir = dirs.deepest_dir(path);
  // Example: with directory "a", the path "a/b/c" gives `dir` 1, finds '/' at 3 and checks whether
  // "a/b" is a file. At the root it checks the first component, and a single-component path finds
  // no '/' and gives false.
  const std::size_t end = path.find('/', dir == 0 ? 0 : dir + 1);
  return end != std::string_view::npos && files.contains(path.substr(0, end));
}

}  // namespace

void FsIndex::put(std::string path, FileEntry entry, const sdk::CommitId& blob) {
  // Clears any hidden copy first, so a re-put either replaces it below or shows the file and
  // leaves no stale copy.
  shadowed.erase(path);
  if (file_above(files, dirs, path)) {
    shadowed.insert_or_assign(std::move(path), std::make_pair(std::move(entry), blob));
    return;
  }
  auto it = files.find(path);
  if (it == files.end()) {
    // A new file here hides what peers put below it.
    const std::string below = path + "/";
    std::vector<std::string> hidden;
    // `files` is ordered by bytes, so every key starting with "p/" is contiguous from
    // `lower_bound("p/")`.
    for (auto f = files.lower_bound(below); f != files.end() && f->first.starts_with(below); ++f)
      hidden.push_back(f->first);
    for (const std::string& key : hidden) {
      auto f = files.find(key);
      auto b = blob_ids.find(key);
      // Falls back to a default id when `blob_ids` has none for the key.
      std::pair<FileEntry, sdk::CommitId> kept(f->second, b != blob_ids.end() ? b->second : sdk::CommitId());
      // Keys are collected before erasing because `erase_visible` changes `files`, which the scan
      // above iterates.
      erase_visible(key);
      shadowed.insert_or_assign(key, std::move(kept));
    }
  }
  if (it != files.end()) {
    auto old = blob_ids.find(path);
    // The old bytes go to `recent` only when the blob changes; with the same blob they stay
    // reachable through `files`.
    if (old != blob_ids.end() && old->second != blob) remember(recent, old->second, it->second.content);
    if (old != blob_ids.end()) {
      auto holders = blob_paths.find(old->second);
      // Drops this path from its old blob's holders, and the blob's entry once it is empty, so
      // `blob_paths` never keeps an empty set.
      if (holders != blob_paths.end() && holders->second.erase(it->first) > 0 && holders->second.empty())
        blob_paths.erase(holders);
    }
    it->second = std::move(entry);
  } else {
    dirs.add_file(path);
    it = files.emplace(path, std::move(entry)).first;
  }
  blob_ids.insert_or_assign(std::move(path), blob);
  // The stored view points at the key of `files`, whose address stays stable until that entry is
  // erased.
  blob_paths[blob].insert(it->first);
}

void FsIndex::erase(std::string_view path) {
  // A hidden file was never in `files` or `dirs`, so dropping it from `shadowed` is all it takes.
  if (auto hidden = shadowed.find(path); hidden != shadowed.end()) {
    shadowed.erase(hidden);
    return;
  }
  auto it = files.find(path);
  if (it == files.end()) return;
  // What it hid shows again, in path order so that a file below shadows
  // the ones below it in turn.
  const std::string below = std::string(path) + "/";
  std::vector<std::pair<std::string, std::pair<FileEntry, sdk::CommitId>>> back;
  // Moves entries out in ascending key order, so "p/a" is put before "p/a/b", and `put` hides the
  // latter again if "p/a" is a file.
  for (auto s = shadowed.lower_bound(below); s != shadowed.end() && s->first.starts_with(below);) {
    back.emplace_back(s->first, std::move(s->second));
    s = shadowed.erase(s);
  }
  // Removed before the put-back so that `file_above` no longer finds this file above them.
  erase_visible(path);
  for (auto& [key, kept] : back) put(std::move(key), std::move(kept.first), kept.second);
}

void FsIndex::erase_visible(std::string_view path) {
  auto it = files.find(path);
  if (it == files.end()) return;
  auto old = blob_ids.find(path);
  if (old != blob_ids.end()) {
    remember(recent, old->second, it->second.content);
    auto holders = blob_paths.find(old->second);
    if (holders != blob_paths.end() && holders->second.erase(it->first) > 0 && holders->second.empty())
      blob_paths.erase(holders);
    blob_ids.erase(old);
  }
  dirs.remove_file(path);
  files.erase(it);
}

FsIndex FsIndex::empty() { return FsIndex(); }

namespace {

// The file at `key` of "fs" as the index holds it, or none when the key is
// absent, not a nested map, or unsafe (warned about as `build` says).
std::optional<FileEntry> file_at(const crdt::Txn& t, const crdt::MapRef& fs, const std::string& key,
                                 UnsafeKeyLog* warned) {
  // Absent keys and values that are not nested maps are skipped silently; only maps get the safety
  // check and the warning.
  std::optional<crdt::MapRef> file = fs.get_map(t, key);
  if (!file) return std::nullopt;
  if (!is_safe_path_key(key)) {
    if (warned == nullptr || warned->first_sighting(key)) {
      trace::event(trace::Level::Warn, kMpTarget, "mp: skipping unsafe path key", {trace::debug_field("key", key)});
    }
    return std::nullopt;
  }
  return file_entry_of(t, *file);
}

}  // namespace

FsIndex FsIndex::build(crdt::Doc& doc, UnsafeKeyLog* warned) {
  crdt::ReadTxn t = doc.read();
  return build(t, warned);
}

FsIndex FsIndex::build(const crdt::Txn& t, UnsafeKeyLog* warned, HashCache* hashes) {
  FsIndex index = empty();
  std::optional<crdt::MapRef> fs = t.get_map("fs");
  if (!fs) return index;
  // Each key goes through `put`, which settles shadowing whatever order the keys arrive in.
  for (std::string& path : fs->keys(t)) {
    std::optional<FileEntry> entry = file_at(t, *fs, path, warned);
    if (!entry) continue;
    const sdk::CommitId blob = hashes != nullptr ? hashes->digest(entry->content) : sha1_digest(entry->content.span());
    index.put(std::move(path), std::move(*entry), blob);
  }
  return index;
}

// ---------------------------------------------------------------- HashCache

sdk::CommitId HashCache::digest(const SharedBytes& content) {
  // Keyed by buffer address, which a new buffer can reuse after the old one dies. A hit therefore
  // also needs the same size and a weak owner that still locks to this content's owner.
  const void* key = content.data();
  const std::shared_ptr<const void>& owner = content.owner();
  {
    auto s = state_.lock();
    auto it = s->known.find(key);
    if (it != s->known.end() && it->second.size == content.size() && it->second.owner.lock() == owner)
      return it->second.id;
  }
  // Hashed outside the lock: the bytes are immutable and held by `content`.
  const sdk::CommitId id = sha1_digest(content.span());
  auto s = state_.lock();
  s->known.insert_or_assign(key, Known{owner, content.size(), id});
  // Prunes dead entries once the map reaches `prune_at`, then sets the next threshold to twice the
  // live count, never below 1024. Example: 3000 live entries make the next prune happen at 6000.
  if (s->known.size() >= s->prune_at) {
    std::erase_if(s->known, [](const auto& e) { return e.second.owner.expired(); });
    s->prune_at = std::max<std::size_t>(1024, 2 * s->known.size());
  }
  return id;
}

// ---------------------------------------------------------------- IndexLock

IndexLock::IndexLock(FsIndex first) : current_(std::move(first)) { report_hidden(); }

void IndexLock::report_hidden() {
  std::set<std::string, std::less<>> now;
  // Warns only for paths missing from the last report. Because `hidden_` is rebuilt each time, a
  // path that shows and later hides again warns again.
  for (const auto& [path, kept] : current_.shadowed) {
    if (!hidden_.contains(path))
      trace::event(trace::Level::Warn, kMpTarget, "mp: a file of the document hides the file below it",
                   {trace::debug_field("path", path)});
    now.insert(path);
  }
  hidden_ = std::move(now);
}

BuiltIndex IndexLock::build(crdt::Doc& doc) {
  crdt::ReadTxn t = doc.read();
  // Numbered while the document cannot change: a later number always reads
  // a document state at least as new.
  BuiltIndex built;
  built.seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
  built.index = FsIndex::build(t, &warned_, &hashes_);
  return built;
}

boost::asio::awaitable<IndexLock::ReadGuard> IndexLock::read() {
  platform::rt::AsyncReadGuard guard = co_await lock_.read();
  co_return ReadGuard(std::move(guard), &current_);
}

boost::asio::awaitable<bool> IndexLock::install(BuiltIndex built) {
  {
    platform::rt::AsyncWriteGuard guard = co_await lock_.write();
    // `next_seq_` starts at 1 and `current_seq_` at 0, so any build replaces the index given to
    // the constructor.
    if (built.seq < current_seq_) co_return false;
    // Runs before the swap, so the old index's leaving contents move into the new one; after the
    // swap `built.index` holds the old one.
    current_.hand_recent_to(built.index);
    std::swap(current_, built.index);
    current_seq_ = built.seq;
    report_hidden();
  }
  // `built.index` now holds the replaced index; it goes with this frame.
  co_return true;
}

boost::asio::awaitable<void> IndexLock::refresh(crdt::Doc& doc) {
  // The guard also covers `followed_`, `follow_` and `changed_`.
  platform::rt::AsyncMutexGuard one_at_a_time = co_await refresh_mu_.lock();
  // A first or different document gets a fresh `Changed` with `all` true, so its first refresh
  // builds whole. The observer holds its own `shared_ptr`, so it keeps a live target, and
  // assigning `follow_` replaces the earlier subscription.
  if (followed_ != &doc) {
    auto changed = std::make_shared<Changed>();
    auto observer = [changed](const crdt::ChangedKeys& keys) {
      auto fs = keys.by_root.find("fs");
      if (fs == keys.by_root.end()) return;
      auto c = changed->lock();
      // While `all` is set, single keys are not kept, since the whole rebuild covers them.
      if (!c->all) c->keys.insert(fs->second.begin(), fs->second.end());
    };
    follow_ = doc.observe_changes(std::move(observer));
    changed_ = std::move(changed);
    followed_ = &doc;
  }

  // What changed, read under one transaction; a first refresh reads all.
  struct Change {
    std::string path;
    std::optional<FileEntry> entry;  // none: no file there any more
  };
  std::uint64_t seq = 0;
  std::optional<FsIndex> whole;
  std::vector<Change> changes;
  {
    crdt::ReadTxn t = doc.read();
    seq = next_seq_.fetch_add(1, std::memory_order_relaxed);
    bool all = false;
    std::unordered_set<std::string> keys;
    {
      auto c = changed_->lock();
      // Taken inside the read transaction alongside the sequence number; keys noted after the
      // exchange go to the next refresh.
      all = std::exchange(c->all, false);
      keys = std::exchange(c->keys, {});
    }
    if (all) {
      whole = FsIndex::build(t, &warned_, &hashes_);
    } else if (std::optional<crdt::MapRef> fs = t.get_map("fs")) {
      changes.reserve(keys.size());
      for (const std::string& key : keys) changes.push_back({key, file_at(t, *fs, key, &warned_)});
    }
  }
  // Hashed after the transaction: the contents are immutable buffers.
  std::vector<sdk::CommitId> blobs;
  blobs.reserve(changes.size());
  // Removed keys get a default id that is never used, because `erase` takes no id.
  for (const Change& c : changes) blobs.push_back(c.entry ? hashes_.digest(c.entry->content) : sdk::CommitId());

  {
    platform::rt::AsyncWriteGuard guard = co_await lock_.write();
    // A newer build is already installed. It read a document state at least as new, so it already
    // holds these changes.
    if (seq < current_seq_) co_return;
    current_seq_ = seq;
    if (whole) {
      current_.hand_recent_to(*whole);
      std::swap(current_, *whole);
    } else {
      for (std::size_t i = 0; i < changes.size(); ++i) {
        // `put` and `erase` settle shadowing for any order, so the order of the key set does not
        // matter.
        if (changes[i].entry) current_.put(std::move(changes[i].path), std::move(*changes[i].entry), blobs[i]);
        else current_.erase(changes[i].path);
      }
    }
    report_hidden();
  }
  co_return;
}

}  // namespace vorn::core
