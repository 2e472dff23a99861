/*
 * Keeps the sweeper's per-inode failure records in one locked map, and sorts upload errors into
 * retryable and final. `ready` and `failed` check an entry against the buffer's id and generation,
 * so any newer write of the inode starts from zero failures. `succeeded` and `keep_only` drop
 * entries once an upload or sync stored the data.
 */
#include "vorn_core/storage/sweep_backoff.hpp"

#include <algorithm>

#include "sdk/client/retry.hpp"
#include "sdk/client/vcs_write_types.hpp"

namespace vorn::core {

bool SweepBackoff::ready(const Buffer& b, Instant now) {
  auto entries = entries_.lock();
  auto it = entries->find(b.ino);
  if (it == entries->end()) return true;
  // Both id and generation must match. A record left by any other buffer of this inode is not
  // evidence about this one.
  if (it->second.id != b.id || it->second.generation != b.generation) {
    entries->erase(it);  // written since it failed: a new attempt
    return true;
  }
  // A parked entry (no `retry_at`, set by a final failure) stays not ready for as long as the same
  // buffer is offered.
  return it->second.retry_at && now >= *it->second.retry_at;
}

SweepBackoff::Decision SweepBackoff::failed(const Buffer& b, Instant now, bool retryable) {
  auto entries = entries_.lock();
  // `operator[]` inserts a default entry for an inode seen for the first time. The check below
  // then resets new or outdated entries, so `failures` counts only consecutive failures of this
  // exact buffer.
  Entry& e = (*entries)[b.ino];
  if (e.id != b.id || e.generation != b.generation) e = Entry{b.id, b.generation, 0, std::nullopt};
  e.failures += 1;
  if (!retryable) {
    e.retry_at.reset();
    return Decision{std::nullopt, e.failures};
  }
  // The wait is the schedule's interval for this failure count, so it grows with the count up to
  // the cap given at construction.
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(schedule_.interval(e.failures));
  e.retry_at = now + delay;
  return Decision{delay, e.failures};
}

void SweepBackoff::succeeded(std::uint64_t ino) { entries_.lock()->erase(ino); }

void SweepBackoff::keep_only(const std::vector<std::uint64_t>& dirty) {
  // `binary_search` is only correct on an ascending `dirty` list. An entry is kept exactly when
  // its inode is still dirty.
  std::erase_if(*entries_.lock(),
                [&](const auto& kv) { return !std::binary_search(dirty.begin(), dirty.end(), kv.first); });
}

namespace {

bool retryable_sdk(const sdk::SdkError& error) {
  if (const auto* vcs = error.vcs()) {
    return sdk::is_transient_status(vcs->status()) || sdk::is_modified_elsewhere(vcs->status());
  }
  return sdk::is_transient_rest_error(*error.rest());
}

}  // namespace

// Only an SDK failure inside a backend data error is ever retryable. Every other shape of
// `WalError` returns false at the first failed `get_if`.
bool sweeper_retryable(const WalError& error) {
  const auto* backend = error.get_if<WalError::Backend>();
  if (backend == nullptr) return false;
  const auto* data = backend->error.get_if<DataError>();
  if (data == nullptr) return false;
  const auto* sdk_failure = data->get_if<DataError::Sdk>();
  return sdk_failure != nullptr && retryable_sdk(sdk_failure->source);
}

}  // namespace vorn::core
