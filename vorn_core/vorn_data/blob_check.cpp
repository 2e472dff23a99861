/*
 * Computes git tree ids, checks fetched blob bytes against an id and an optional size, and keeps a
 * bounded map of blob sizes. `git_tree_id` makes two passes: the first sorts entries by
 * `git_tree_key` and builds each "<mode> <name>" head while summing the body length, and the
 * second hashes the header and the entries. `BlobSizes::record` and `size_of` share the sharded
 * map, and `count_` bounds its growth.
 */
#include "vorn_core/vorn_data/blob_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/hash/sha1.hpp"

namespace vorn::core {

std::string git_tree_key(const TreeItem& item) {
  return item.target.holds<TreeItemTarget::Tree>() ? item.name + "/" : item.name;
}

std::optional<sdk::CommitId> git_tree_id(std::span<const TreeItem> items) {
  struct Entry {
    std::string key;  // the name, and "/" after a directory's
    const TreeItem* item;
    const sdk::CommitId* id;
  };
  std::vector<Entry> entries;
  entries.reserve(items.size());
  std::size_t body = 0;
  for (const TreeItem& item : items) {
    const sdk::CommitId* id = nullptr;
    // Only Tree and Blob targets carry an id, and one entry of any other kind makes the whole
    // result none.
    if (const auto* tree = item.target.get_if<TreeItemTarget::Tree>()) id = &tree->id;
    if (const auto* blob = item.target.get_if<TreeItemTarget::Blob>()) id = &blob->id;
    if (id == nullptr) return std::nullopt;
    entries.push_back(Entry{git_tree_key(item), &item, id});
  }
  // Sorting by key rather than by name matters: for a file "a.b" and a directory "a" the keys are
  // "a.b" and "a/", and since '.' sorts before '/', "a.b" comes first, while plain names would put
  // "a" first.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<std::string> heads;
  heads.reserve(entries.size());
  for (const Entry& e : entries) {
    heads.push_back(fmt::format("{} {}", e.item->mode, e.item->name));
    // Each entry adds its head, one NUL and its raw id; "100644 f" with a 20-byte id adds 8 + 1 +
    // 20 = 29.
    body += heads.back().size() + 1 + e.id->bytes().size();
  }
  platform::hash::Sha1 h;
  // The header states the body length, so every head must be measured before any hashing starts.
  h.update(fmt::format("tree {}", body));
  const std::uint8_t nul = 0;
  h.update(std::span<const std::uint8_t>(&nul, 1));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    h.update(heads[i]);
    h.update(std::span<const std::uint8_t>(&nul, 1));
    h.update(std::span<const std::uint8_t>(entries[i].id->bytes()));
  }
  return sdk::CommitId(h.finish());
}

std::optional<std::string> blob_mismatch(const sdk::CommitId& id, std::span<const std::uint8_t> bytes,
                                         std::optional<std::uint64_t> expected_size) {
  // The size is checked first, so bytes of the wrong length get the size message and are never
  // hashed.
  if (expected_size && bytes.size() != *expected_size) {
    return fmt::format("the service sent {} bytes for a file of {} bytes", bytes.size(), *expected_size);
  }
  if (git_blob_id(bytes) != id) return std::string("the service sent bytes that do not match the file's id");
  return std::nullopt;
}

void BlobSizes::record(const sdk::CommitId& id, std::uint64_t size) {
  // At `kMaxEntries` the whole map is dropped and counting restarts from zero. The check and the
  // clear are separate relaxed steps, so under concurrent calls the count is only approximate.
  if (count_.load(std::memory_order_relaxed) >= kMaxEntries) {
    sizes_.clear();
    count_.store(0, std::memory_order_relaxed);
  }
  if (!sizes_.insert(id, size)) count_.fetch_add(1, std::memory_order_relaxed);
}

// None for an id never recorded, or one dropped by a clear since.
std::optional<std::uint64_t> BlobSizes::size_of(const sdk::CommitId& id) const { return sizes_.get(id); }

}  // namespace vorn::core
