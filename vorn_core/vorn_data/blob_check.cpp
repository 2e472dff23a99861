#include "vorn_core/vorn_data/blob_check.hpp"

#include <fmt/format.h>

#include "platform/hash/sha1.hpp"

namespace vorn::core {

sdk::CommitId git_blob_id(std::span<const std::uint8_t> bytes) {
  platform::hash::Sha1 h;
  h.update(fmt::format("blob {}", bytes.size()));
  const std::uint8_t nul = 0;
  h.update(std::span<const std::uint8_t>(&nul, 1));
  h.update(bytes);
  return sdk::CommitId(h.finish());
}

std::optional<std::string> blob_mismatch(const sdk::CommitId& id, std::span<const std::uint8_t> bytes,
                                         std::optional<std::uint64_t> expected_size) {
  if (expected_size && bytes.size() != *expected_size) {
    return fmt::format("the service sent {} bytes for a file of {} bytes", bytes.size(), *expected_size);
  }
  if (git_blob_id(bytes) != id) return std::string("the service sent bytes that do not match the file's id");
  return std::nullopt;
}

void BlobSizes::record(const sdk::CommitId& id, std::uint64_t size) {
  if (count_.load(std::memory_order_relaxed) >= kMaxEntries) {
    sizes_.clear();
    count_.store(0, std::memory_order_relaxed);
  }
  if (!sizes_.insert(id, size)) count_.fetch_add(1, std::memory_order_relaxed);
}

std::optional<std::uint64_t> BlobSizes::size_of(const sdk::CommitId& id) const { return sizes_.get(id); }

}  // namespace vorn::core
