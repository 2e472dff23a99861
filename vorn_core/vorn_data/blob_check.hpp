// The checks a blob fetched from a content-addressed backend passes before
// it is shown or cached: no more bytes than its tree entry says (the stream
// is cut off there), exactly that many, and bytes whose git blob id is the
// id it was asked for. `BlobSizes` remembers the sizes listings gave, so
// that a blob read knows its entry's size without the entry. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/concurrent/sharded_map.hpp"
#include "sdk/git_blob_id.hpp"
#include "sdk/ids.hpp"
#include "vorn_core/vorn_data/backend.hpp"

namespace vorn::core {

// The git blob id of some bytes (the SDK's, named here for the layers above).
using sdk::git_blob_id;

// The git tree id of a tree holding `items`: SHA-1 of "tree <size>\0" and,
// in git's order (by name, a directory's name as if it ended in "/"),
// "<mode> <name>\0" and the entry's 20-byte id. None when an entry is a
// conflict, which no git tree holds.
[[nodiscard]] std::optional<sdk::CommitId> git_tree_id(std::span<const TreeItem> items);

// What git orders a tree's entry by: its name, and "/" after a directory's.
// Compared bytewise (std::string compares chars unsigned).
[[nodiscard]] std::string git_tree_key(const TreeItem& item);

// Why fetched `bytes` are not the blob `id` of `expected_size` bytes (when
// known), or none when they are.
[[nodiscard]] std::optional<std::string> blob_mismatch(const sdk::CommitId& id, std::span<const std::uint8_t> bytes,
                                                       std::optional<std::uint64_t> expected_size);

// Blob sizes by id, as listings gave them. Bounded: when full it starts
// again empty (a size is only a tighter bound, never needed).
class BlobSizes {
 public:
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 20;

  void record(const sdk::CommitId& id, std::uint64_t size);
  [[nodiscard]] std::optional<std::uint64_t> size_of(const sdk::CommitId& id) const;

 private:
  platform::concurrent::ShardedMap<sdk::CommitId, std::uint64_t> sizes_;
  std::atomic<std::size_t> count_{0};  // about the entries of sizes_
};

}  // namespace vorn::core
