/*
 * Writes the debug text of the records that cross the backend interface and gives `Backend`'s
 * optional members their default bodies. The defaults describe a backend with no session, no live
 * content and no operation ordering: no peers, no gathered changes, no call bound and nothing to
 * close. `get_whole_blob` is built on one full `get_blob` read followed by a size check.
 */
#include "vorn_core/vorn_data/backend.hpp"

#include <fmt/format.h>

#include "sdk/client/retry.hpp"

namespace vorn::core {

// There is no default branch: a value outside the three kinds writes nothing.
void debug_fmt(DebugWriter& w, TreeItemKind kind) {
  switch (kind) {
    case TreeItemKind::File: w.write("File"); return;
    case TreeItemKind::Directory: w.write("Directory"); return;
    case TreeItemKind::Symlink: w.write("Symlink"); return;
  }
}

void TreeItemTarget::debug_fmt(DebugWriter& w) const {
  // Tries `Tree`, then `Blob`; the remaining alternative is `Conflict`.
  if (const auto* t = get_if<Tree>()) {
    w.debug_tuple("Tree").field(t->id).finish();
  } else if (const auto* b = get_if<Blob>()) {
    w.debug_tuple("Blob").field(b->id).finish();
  } else {
    const auto& c = std::get<Conflict>(variant());
    w.debug_struct("Conflict").field("adds", c.adds).field("removes", c.removes).finish();
  }
}

void TreeItem::debug_fmt(DebugWriter& w) const {
  w.debug_struct("TreeItem")
      .field("name", name)
      .field("target", target)
      .field("size", size)
      .field("mode", mode)
      .field("kind", kind)
      .finish();
}

void ChangeIds::debug_fmt(DebugWriter& w) const {
  w.debug_struct("ChangeIds")
      .field("change_id", change_id)
      .field("commit_id", commit_id)
      .field("last_op_id", last_op_id)
      .finish();
}

void debug_fmt(DebugWriter& w, FileChangeKind kind) {
  switch (kind) {
    case FileChangeKind::Added: w.write("Added"); return;
    case FileChangeKind::Changed: w.write("Changed"); return;
    case FileChangeKind::Removed: w.write("Removed"); return;
  }
}

void FileChange::debug_fmt(DebugWriter& w) const {
  w.debug_struct("FileChange").field("path", path).field("kind", kind).finish();
}

void MpEvent::debug_fmt(DebugWriter& w) const {
  // With only two alternatives, anything other than RemoteChange is PeersChanged.
  if (const auto* r = get_if<RemoteChange>())
    w.debug_struct("RemoteChange").field("generation", r->generation).finish();
  else
    w.debug_struct("PeersChanged").field("count", std::get<PeersChanged>(variant()).count).finish();
}

Backend::~Backend() = default;

std::uint32_t Backend::peer_count() const { return 0; }

bool Backend::orders_ops() const { return false; }

// A default-constructed `CallLimits` supplies the client's per-attempt limit of a unary call.
std::chrono::nanoseconds Backend::call_limit() const { return sdk::CallLimits{}.unary_attempt; }

std::vector<FileChange> Backend::take_changes() { return {}; }

std::optional<std::chrono::steady_clock::time_point> Backend::call_end() const { return std::nullopt; }

std::optional<BackendError> Backend::silent_since(std::chrono::steady_clock::time_point) const {
  return std::nullopt;
}

void Backend::close_session() {}

Backend::Op<std::optional<Bytes>> Backend::read_range(std::string, std::uint64_t, std::uint64_t) {
  co_return std::optional<Bytes>();
}

Backend::Op<Bytes> Backend::get_whole_blob(sdk::CommitId blob, std::uint64_t max_bytes) {
  // Length 0 reads to the end, so the whole blob arrives before its size is checked; a backend
  // that can stop early overrides this.
  auto read = get_blob(blob, 0, 0);
  auto bytes = co_await std::move(read);
  // Only a successful read is checked, and a `get_blob` failure passes through. Exactly
  // `max_bytes` is accepted: with a limit of 1024, 1024 bytes are returned and 1025 fail with
  // DataLoss.
  if (bytes && bytes->size() > max_bytes) {
    // The error's context names `get_blob` and the blob id.
    co_return Err(BackendError{
        SdkContext{"get_blob", fmt::format("{}", blob)},
        sdk::SdkError(sdk::Status(sdk::Status::Code::DataLoss,
                                  fmt::format("the blob has more than the {} bytes expected", max_bytes)))});
  }
  co_return bytes;
}

Backend::Op<std::optional<std::uint64_t>> Backend::file_size(std::string) {
  co_return std::optional<std::uint64_t>();
}

}  // namespace vorn::core
