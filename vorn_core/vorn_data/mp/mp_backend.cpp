/*
 * Serves the Backend interface from a shared CRDT document whose top-level "fs" map holds one map
 * per file path, with content, mode and an optional symlink target. Reads go through an index
 * taken under a read lock. Every edit follows one order: ask the session link for admission,
 * change "fs" in one write transaction, take the link's committed count, refresh the index, then
 * wait in held_by_server until the server holds that count. Edits not yet confirmed are tracked in
 * UnconfirmedEdits. Snapshot ids are hashed from the index and remembered so list_changes can map
 * them back to their change. History, bookmark and xattr calls go to s_.sp, and carry_session
 * copies one document's whole state into another's.
 */
#include "vorn_core/vorn_data/mp/mp_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <string_view>
#include <variant>

#include "platform/hash/sha1.hpp"
#include "platform/trace/context.hpp"
#include "platform/trace/event.hpp"
#include "platform/trace/field.hpp"
#include "sdk/client/vcs_read_types.hpp"
#include "sdk/client/vcs_write_types.hpp"
#include "vorn/vcs.pb.h"
#include "vorn_core/vorn_data/mp/call_waits.hpp"
#include "vorn_core/vorn_data/mp/sync_loop.hpp"

namespace vorn::core {
namespace {

namespace crdt = platform::crdt;
namespace trace = platform::trace;
using sdk::Status;

// Builds a NotFound error for op and resource; refusal defaults to none, and path_gone passes
// kNotFound to mark the path as gone.
BackendError not_found(std::string_view op, std::string resource, std::string_view message,
                       PathRefusal refusal = PathRefusal::kNone) {
  return BackendError{SdkContext{op, std::move(resource), refusal},
                      sdk::SdkError(sdk::VcsError(Status(Status::Code::NotFound, std::string(message))))};
}

// A path an edit names that a peer took away meanwhile.
BackendError path_gone(std::string_view op, std::string path, std::string_view message) {
  return not_found(op, std::move(path), message, PathRefusal::kNotFound);
}

// Bytes [min(offset, n), end) of `content`, where end is n for length 0 and
// otherwise min(offset + length, n) (a sum past 2^64 counts as past n).
Bytes range_of(const SharedBytes& content, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t len = content.size();
  const std::uint64_t start = std::min(offset, len);
  std::uint64_t end = len;
  // Testing length against the bytes left after start, rather than forming start + length, keeps
  // the sum from wrapping. Example: for 10 bytes, offset 4 and length 3 give [4, 7); length 20 or
  // 0 gives [4, 10); offset 12 gives the empty [10, 10).
  if (length != 0 && length <= len - start) end = start + length;
  return Bytes(content.begin() + static_cast<std::ptrdiff_t>(start),
               content.begin() + static_cast<std::ptrdiff_t>(end));
}

// Yields the value at key only when it is a nested map; a missing key and a value of any other
// kind both read as no file.
std::optional<crdt::MapRef> map_at(const crdt::Txn& t, const crdt::MapRef& fs, std::string_view key) {
  const std::optional<crdt::Value> value = fs.get(t, key);
  if (!value) return std::nullopt;
  if (const auto* map = std::get_if<crdt::MapRef>(&*value)) return *map;
  return std::nullopt;
}

// Puts a fresh map at key, so the file holds only the fields written here and no symlink_target
// when target is empty; content goes in as binary and mode through mode_value.
void write_file(crdt::WriteTxn& t, const crdt::MapRef& fs, std::string key, SharedBytes content, std::uint32_t mode,
                std::optional<std::string> target) {
  crdt::MapRef file = fs.insert_map(t, std::move(key));
  file.insert_binary(t, "content", std::move(content));
  file.insert(t, "mode", mode_value(mode));
  if (target) file.insert(t, "symlink_target", crdt::Any::string(std::move(*target)));
}

// An empty success, for the co_return of ops that yield nothing.
Result<void, BackendError> ok() { return {}; }

// The nearest proper ancestor of `path` that is a file of the document: a
// file there (a peer's, lately) leaves no directory to write into.
std::optional<std::string> file_above(const crdt::Txn& t, const crdt::MapRef& fs, std::string_view path) {
  // Walks the slashes from the last back to the first: for "a/b/c" it tests "a/b", then "a", and
  // returns the first that holds a file map. A slash at index 0 ends the walk, so an empty prefix
  // is never tested.
  for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    const std::string_view above = path.substr(0, slash);
    if (map_at(t, fs, above)) return std::string(above);
  }
  return std::nullopt;
}

// Whether `path` is a directory of the document: a file map below it. (A
// file at `path` itself wins: the index hides what is below it.)
bool dir_at(const crdt::Txn& t, const crdt::MapRef& fs, std::string_view path) {
  // The trailing slash keeps a sibling such as "ab/x" from counting as below "a". Every key of fs
  // is scanned, so the cost grows with the document.
  const std::string below = std::string(path) + "/";
  for (const std::string& key : fs.keys(t))
    if (key.starts_with(below) && map_at(t, fs, key)) return true;
  return false;
}

// These three errors cover a path that names a directory, a parent that is a file, and an edit
// after the session closed. All are FailedPrecondition, each with its own refusal kind.
BackendError is_a_directory(std::string_view op, std::string path) {
  return BackendError{SdkContext{op, std::move(path), PathRefusal::kIsADirectory},
                      sdk::SdkError(sdk::VcsError(Status(Status::Code::FailedPrecondition, "path is a directory")))};
}

BackendError not_a_directory(std::string_view op, std::string dir) {
  return BackendError{
      SdkContext{op, std::move(dir), PathRefusal::kNotADirectory},
      sdk::SdkError(sdk::VcsError(Status(Status::Code::FailedPrecondition, std::string(kNotADirectory))))};
}

BackendError mp_closed(std::string_view op, std::string resource) {
  return BackendError{
      SdkContext{op, std::move(resource), PathRefusal::kSessionClosed},
      sdk::SdkError(sdk::VcsError(Status(Status::Code::FailedPrecondition, std::string(mp::kSessionClosed))))};
}

}  // namespace

std::uint64_t UnconfirmedEdits::add(std::uint64_t seq, std::string path, std::uint64_t held,
                                    std::chrono::steady_clock::time_point due) {
  // Edits whose seq the server already holds (seq <= held) are dropped first, so the set keeps
  // only outstanding edits. The new edit's mark is the incremented counter; held_by_server keeps
  // it to remove the edit once confirmed.
  auto s = state_.lock();
  std::erase_if(s->edits, [held](const auto& e) { return e.second.seq <= held; });
  s->edits.emplace(++s->marks, Edit{seq, due, std::move(path)});
  return s->marks;
}

void UnconfirmedEdits::remove(std::uint64_t mark) {
  state_.lock()->edits.erase(mark);
}

// Skips edits whose due time has passed and folds the rest into one Waiting with the highest seq
// and the latest due; none left gives nullopt. Example: (seq 5, due now+1s) and (seq 7, due
// now+0.5s) give seq 7, due now+1s.
std::optional<UnconfirmedEdits::Waiting> UnconfirmedEdits::waiting(std::chrono::steady_clock::time_point now) const {
  auto s = state_.lock();
  std::optional<Waiting> all;
  for (const auto& [mark, edit] : s->edits) {
    if (edit.due <= now) continue;
    if (!all) all = Waiting{edit.seq, edit.due};
    all->seq = std::max(all->seq, edit.seq);
    all->due = std::max(all->due, edit.due);
  }
  return all;
}

// Hands back the paths of edits the server does not hold (seq above held), moving them out, and
// empties the set either way. A path edited twice can appear twice.
std::vector<std::string> UnconfirmedEdits::take_above(std::uint64_t held) {
  auto s = state_.lock();
  std::vector<std::string> paths;
  for (auto& [mark, edit] : s->edits)
    if (edit.seq > held) paths.push_back(std::move(edit.path));
  s->edits.clear();
  return paths;
}

MpBackend::MpBackend(Session session) : s_(std::move(session)) {}

// Destruction closes the session link, so a backend dropped without close_session still ends it.
MpBackend::~MpBackend() { close_session(); }

void MpBackend::debug_fmt(DebugWriter& w) const { w.write("MpBackend { .. }"); }

// Without a link there is no session to close, so this reads false.
bool MpBackend::session_closed() const { return s_.link && s_.link->closed(); }

// Nested result: outer nullopt means the link refused admission, and an outer value holding
// nullopt means there is no link, so the edit proceeds unadmitted. Otherwise it holds the
// admission, which each edit keeps alive for its whole transaction block.
std::optional<std::optional<mp::SessionLink::Admission>> MpBackend::admit() const {
  if (!s_.link) return std::optional<mp::SessionLink::Admission>();
  auto admitted = s_.link->admit();
  if (!admitted) return std::nullopt;
  return std::optional<mp::SessionLink::Admission>(std::move(admitted));
}

// 0 without a link; held_by_server takes seq 0 as nothing to wait for.
std::uint64_t MpBackend::committed_seq() const { return s_.link ? s_.link->counted() : 0; }

Backend::Op<void> MpBackend::held_by_server(std::string_view op, std::string path, std::uint64_t seq) const {
  if (!s_.link || seq == 0) co_return ok();
  // The call's own limit: a call that waited its turn behind another has
  // that much less left.
  const auto due = platform::trace::limit_start() + s_.confirm_within;
  // Recorded before waiting, so if confirmation never comes the edit stays listed for take_above.
  // Passing the link's current held count lets add drop edits already confirmed.
  const std::uint64_t mark = s_.unconfirmed->add(seq, path, s_.link->held(), due);
  // The wait captures the link and the unconfirmed set by shared pointer and the rest by value, so
  // it stays usable when CallWaits runs it after this coroutine has returned.
  mp::CallWaits::Wait wait = [link = s_.link, unconfirmed = s_.unconfirmed, seq, mark,
                              due]() -> boost::asio::awaitable<bool> {
    // Time left before due, rounded up to whole milliseconds and clamped at zero; 1.2 ms left
    // becomes 2 ms.
    const auto within = std::max(std::chrono::milliseconds(0),
                                 std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now()));
    // A call whose limit has passed already only looks.
    mp::Confirmation confirmed = link->held() >= seq ? mp::Confirmation::kHeld : mp::Confirmation::kTimedOut;
    if (within.count() > 0) confirmed = co_await link->confirmed(seq, within);
    // Only a held confirmation removes the record; a timeout or any other result leaves it listed.
    if (confirmed != mp::Confirmation::kHeld) co_return false;
    unconfirmed->remove(mark);
    co_return true;
  };
  // Waited for once the call holds nothing, when it says so.
  if (mp::CallWaits::defer(wait)) co_return ok();
  // Not deferred: the wait runs here, and true means the server confirmed within the limit.
  if (co_await wait()) co_return ok();
  // In the document, and perhaps at the server: sent again at the next
  // join; dropped (and named) when the session ends without one.
  co_return Err(BackendError{
      SdkContext{op, std::move(path), PathRefusal::kSessionUnconfirmed},
      sdk::SdkError(sdk::VcsError(Status(Status::Code::Unavailable, std::string(mp::kSessionUnconfirmed))))});
}

std::optional<std::chrono::steady_clock::time_point> MpBackend::call_end() const {
  std::optional<std::chrono::steady_clock::time_point> end = s_.sp->call_end();
  // A session edit's limit, when the caller works for a call.
  if (platform::trace::current_call()) {
    const auto edits_end = platform::trace::limit_start() + s_.confirm_within;
    // The earlier limit wins. Example: if s_.sp's end lies 30 s after limit_start and
    // confirm_within is 10 s, the result is limit_start + 10 s. With no end from s_.sp, the edit
    // limit stands alone.
    if (!end || edits_end < *end) end = edits_end;
  }
  return end;
}

Awaitable<void> MpBackend::let_edits_settle() const {
  if (!s_.link) co_return;
  // Only edits still within their due time count; with none, or with no link, there is nothing to
  // wait for.
  const std::optional<UnconfirmedEdits::Waiting> waiting = s_.unconfirmed->waiting(std::chrono::steady_clock::now());
  if (!waiting) co_return;
  // Within this call's own limit too.
  const auto until = std::min(waiting->due, platform::trace::limit_start() + s_.confirm_within);
  const auto within = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // Waits for the highest outstanding seq. The outcome is ignored, so a timeout just ends the
  // wait, and a limit already passed skips it.
  if (within.count() > 0) (void)co_await s_.link->confirmed(waiting->seq, within);
}

// Each edit calls this after its commit, so later reads through the index include that edit.
Awaitable<void> MpBackend::rebuild_index() { co_await s_.index->refresh(*s_.doc); }

// ---------------------------------------------------------------- trees and blobs

Backend::Op<sdk::CommitId> MpBackend::get_commit(sdk::CommitId) { co_return dir_oid(""); }

// Lists a directory given by its tree id; an id the index does not know yields an empty list
// rather than an error.
Backend::Op<std::vector<TreeItem>> MpBackend::list_tree(sdk::CommitId tree) {
  std::vector<TreeItem> items;
  IndexLock::ReadGuard index = co_await s_.index->read();
  const DirTree::Node* dir = index->dirs.find(tree);
  if (dir == nullptr) co_return items;
  const std::string dir_path = DirTree::path_of(dir);
  const std::string prefix = dir_path.empty() ? std::string() : dir_path + "/";
  // The views point into index keys and stay valid while the read guard is held.
  std::set<std::string_view> listed;
  // files is walked from the first key at or after prefix while keys keep the prefix, which covers
  // every file below the directory, not only direct children. listed keeps each first segment, so
  // every name shows once. Example: under "src", keys "src/a.c", "src/lib/x.c" and "src/lib/y.c"
  // give a.c as a blob and lib once as a tree.
  for (auto it = index->files.lower_bound(prefix); it != index->files.end() && it->first.starts_with(prefix); ++it) {
    const std::string_view rest = std::string_view(it->first).substr(prefix.size());
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (!listed.insert(name).second) continue;
    if (slash == std::string_view::npos) {
      const FileEntry& file = it->second;
      auto blob = index->blob_ids.find(it->first);
      // The blob id is the index's recorded one when present, else the SHA-1 of the content.
      const sdk::CommitId id = blob != index->blob_ids.end() ? blob->second : sha1_digest(file.content.span());
      items.push_back(TreeItem{std::string(name), TreeItemTarget::Blob{id}, file.content.size(), file.mode,
                               file.mode == kModeSymlink ? TreeItemKind::Symlink : TreeItemKind::File});
    } else {
      auto sub = dir->children.find(name);
      // A subdirectory takes its node's id when the tree has one, else dir_oid of its full path.
      const sdk::CommitId id = sub != dir->children.end() ? sub->second->id : dir_oid(prefix + std::string(name));
      items.push_back(
          TreeItem{std::string(name), TreeItemTarget::Tree{id}, 0, kModeDirectory, TreeItemKind::Directory});
    }
  }
  co_return items;
}

Backend::Op<Bytes> MpBackend::get_blob(sdk::CommitId blob, std::uint64_t offset, std::uint64_t length) {
  IndexLock::ReadGuard index = co_await s_.index->read();
  // A content a peer just replaced is still answered, from the recent ones.
  const SharedBytes* content = index->content_of(blob);
  // An unknown id is NotFound, with the id formatted as the resource.
  if (content == nullptr) co_return Err(not_found("get_blob", fmt::format("{}", blob), "blob not in CRDT"));
  co_return range_of(*content, offset, length);
}

Backend::Op<std::optional<Bytes>> MpBackend::read_range(std::string path, std::uint64_t offset, std::uint64_t length) {
  IndexLock::ReadGuard index = co_await s_.index->read();
  auto file = index->files.find(path);
  // No file at path gives an empty optional, told apart from an empty file's empty bytes.
  if (file == index->files.end()) co_return std::optional<Bytes>();
  co_return std::optional<Bytes>(range_of(file->second.content, offset, length));
}

Backend::Op<std::optional<std::uint64_t>> MpBackend::file_size(std::string path) {
  IndexLock::ReadGuard index = co_await s_.index->read();
  auto file = index->files.find(path);
  if (file == index->files.end()) co_return std::optional<std::uint64_t>();
  co_return std::optional<std::uint64_t>(file->second.content.size());
}

// The id depends only on the indexed files. For each path in index order it hashes the path, the
// content and the mode as four bytes, low byte first, so equal trees give equal ids whatever
// change is passed.
Backend::Op<sdk::CommitId> MpBackend::snapshot(sdk::ChangeId change, std::optional<std::string>) {
  IndexLock::ReadGuard index = co_await s_.index->read();
  platform::hash::Sha1 h;
  for (const auto& [path, file] : index->files) {
    h.update(path);
    h.update(file.content.span());
    const std::array<std::uint8_t, 4> mode{
        static_cast<std::uint8_t>(file.mode), static_cast<std::uint8_t>(file.mode >> 8),
        static_cast<std::uint8_t>(file.mode >> 16), static_cast<std::uint8_t>(file.mode >> 24)};
    h.update(mode);
  }
  const sdk::CommitId id(h.finish());
  {
    // Remembers the id for list_changes. The one field of is set to this call's change, a repeated
    // id is not added twice, and past kNamedSnapshots ids the oldest is dropped.
    auto named = snapshots_.lock();
    named->of = change;
    if (std::find(named->ids.begin(), named->ids.end(), id) == named->ids.end()) {
      named->ids.push_back(id);
      if (named->ids.size() > kNamedSnapshots) named->ids.pop_front();
    }
  }
  co_return id;
}

// ---------------------------------------------------------------- document edits
// Each edit is admitted by the session and commits its transaction before
// the first co_await. Once the session is closed an edit would only change
// the local document, so it is refused before it changes anything; an
// admitted edit is in the document, and the session carries it to the
// server (now, or at the next join). After the commit it waits until the
// server holds its update, within the limit of a call.

Backend::Op<void> MpBackend::create_file(sdk::ChangeId, std::string path, Bytes content,
                                         std::optional<std::uint32_t> mode) {
  {
    // A refused admission returns before the transaction opens, so nothing is written.
    auto admitted = admit();
    if (!admitted) co_return Err(mp_closed("create_file", path));
    crdt::WriteTxn t = s_.doc->write();
    const crdt::MapRef fs = t.get_or_create_map("fs");
    // Refusals come before any write: first a file above the path, then a directory at the path. A
    // file already at path is replaced.
    if (auto file = file_above(t, fs, path)) co_return Err(not_a_directory("create_file", std::move(*file)));
    if (!map_at(t, fs, path) && dir_at(t, fs, path)) co_return Err(is_a_directory("create_file", std::move(path)));
    write_file(t, fs, path, SharedBytes::of(std::move(content)), mode.value_or(kModeRegular), std::nullopt);
  }
  // Read after the block has ended the transaction, so this is the link's count including this
  // edit, the number held_by_server waits for.
  const std::uint64_t seq = committed_seq();
  co_await rebuild_index();
  co_return co_await held_by_server("create_file", std::move(path), seq);
}

Backend::Op<void> MpBackend::modify_file(sdk::ChangeId, std::string path, Bytes content) {
  trace::event(trace::Level::Debug, kMpTarget, "mp: modify_file",
               {trace::field("path", path), trace::field("len", content.size())});
  {
    auto admitted = admit();
    if (!admitted) co_return Err(mp_closed("modify_file", path));
    crdt::WriteTxn t = s_.doc->write();
    const crdt::MapRef fs = t.get_or_create_map("fs");
    if (auto file = file_above(t, fs, path)) co_return Err(not_a_directory("modify_file", std::move(*file)));
    // Only over the file there now: a peer may have removed it, or made a
    // directory of its name, since the caller read it.
    auto file = map_at(t, fs, path);
    if (!file && dir_at(t, fs, path)) co_return Err(is_a_directory("modify_file", std::move(path)));
    if (!file) co_return Err(path_gone("modify_file", std::move(path), "file not in CRDT"));
    // Only content is replaced; mode and symlink_target keep their values.
    file->insert(t, "content", crdt::Any::bytes(std::move(content)));
  }
  const std::uint64_t seq = committed_seq();
  trace::event(trace::Level::Debug, kMpTarget, "mp: CRDT transaction committed", {trace::field("path", path)});
  co_await rebuild_index();
  co_return co_await held_by_server("modify_file", std::move(path), seq);
}

Backend::Op<void> MpBackend::delete_path(sdk::ChangeId, std::string path) {
  {
    auto admitted = admit();
    if (!admitted) co_return Err(mp_closed("delete_path", path));
    crdt::WriteTxn t = s_.doc->write();
    const crdt::MapRef fs = t.get_or_create_map("fs");
    // Removes only the exact key and reports no error when it is absent; files under path as a
    // directory stay in place.
    fs.remove(t, path);
  }
  const std::uint64_t seq = committed_seq();
  co_await rebuild_index();
  co_return co_await held_by_server("delete_path", std::move(path), seq);
}

Backend::Op<void> MpBackend::delete_tree(sdk::ChangeId, std::string path) {
  {
    auto admitted = admit();
    if (!admitted) co_return Err(mp_closed("delete_tree", path));
    crdt::WriteTxn t = s_.doc->write();
    const crdt::MapRef fs = t.get_or_create_map("fs");
    // The slash keeps a sibling such as "ab" out when path is "a".
    const std::string below = path + "/";
    // Only what is a file here: a peer's keys this instance never shows
    // (".git" ones, values that are no file map) are the peer's.
    for (const std::string& key : fs.keys(t))
      if ((key == path || key.starts_with(below)) && is_safe_path_key(key) && map_at(t, fs, key)) fs.remove(t, key);
  }
  const std::uint64_t seq = committed_seq();
  co_await rebuild_index();
  co_return co_await held_by_server("delete_tree", std::move(path), seq);
}

Backend::Op<void> MpBackend::move_path(sdk::ChangeId, std::string from, std::string to) {
  // Directories are only the keys below them: the key `from` and every key
  // under `from/` move together, in one transaction so peers see one update.
  bool found = false;
  {
    auto admitted = admit();
    if (!admitted) co_return Err(mp_closed("move_path", from));
    crdt::WriteTxn t = s_.doc->write();
    const crdt::MapRef fs = t.get_or_create_map("fs");
    // Checked at the destination only: a file above to leaves nowhere to move into.
    if (auto file = file_above(t, fs, to)) co_return Err(not_a_directory("move_path", std::move(*file)));
    const std::string below = from + "/";
    std::vector<std::pair<std::string, FileEntry>> moved;
    std::vector<std::string> sources;
    bool is_dir = false;
    // found counts any key at or under from, even one holding no file map. Example: moving from
    // "a" to "b", keys "a/x" and "a/y" become "b/x" and "b/y", since substr keeps the "/x" tail.
    for (std::string& key : fs.keys(t)) {
      const bool self = key == from;
      if (!self && !key.starts_with(below)) continue;
      found = true;
      // is_dir turns true once any key lies under from/, even when from itself is also a file.
      is_dir = is_dir || !self;
      // A value that is no file map stays where it is.
      auto file = map_at(t, fs, key);
      if (!file) continue;
      moved.emplace_back(to + key.substr(from.size()), file_entry_of(t, *file));
      sources.push_back(std::move(key));
    }
    // All sources are removed before any destination is written, so a destination key that is also
    // a source ends up holding the moved file.
    for (const std::string& key : sources) fs.remove(t, key);
    // The name now holds a directory: a file left at it would shadow it.
    if (is_dir && !moved.empty()) fs.remove(t, to);
    for (auto& [key, file] : moved)
      write_file(t, fs, std::move(key), std::move(file.content), file.mode, std::move(file.symlink_target));
  }
  const std::uint64_t seq = committed_seq();
  // Checked after the block; when nothing matched, its transaction wrote nothing.
  if (!found) co_return Err(path_gone("move_path", std::move(from), "path not in CRDT"));
  co_await rebuild_index();
  // from names the edit in the unconfirmed record and in any error.
  co_return co_await held_by_server("move_path", std::move(from), seq);
}

Backend::Op<void> MpBackend::set_symlink(sdk::ChangeId, std::string path, std::string target) {
  {
    auto admitted = admit();
    if (!admitted) co_return Err(mp_closed("set_symlink", path));
    crdt::WriteTxn t = s_.doc->write();
    const crdt::MapRef fs = t.get_or_create_map("fs");
    if (auto file = file_above(t, fs, path)) co_return Err(not_a_directory("set_symlink", std::move(*file)));
    if (!map_at(t, fs, path) && dir_at(t, fs, path)) co_return Err(is_a_directory("set_symlink", std::move(path)));
    // The target's bytes serve as the content as well as the symlink_target field, with
    // kModeSymlink as the mode.
    Bytes content(target.begin(), target.end());
    write_file(t, fs, path, SharedBytes::of(std::move(content)), kModeSymlink, std::move(target));
  }
  const std::uint64_t seq = committed_seq();
  co_await rebuild_index();
  co_return co_await held_by_server("set_symlink", std::move(path), seq);
}

Backend::Op<void> MpBackend::set_mode(sdk::ChangeId, std::string path, std::uint32_t mode) {
  bool found = false;
  {
    auto admitted = admit();
    if (!admitted) co_return Err(mp_closed("set_mode", path));
    crdt::WriteTxn t = s_.doc->write();
    const crdt::MapRef fs = t.get_or_create_map("fs");
    // Only the mode field changes. A missing file map writes nothing and is reported as gone after
    // the block.
    auto file = map_at(t, fs, path);
    if (file) file->insert(t, "mode", mode_value(mode));
    found = file.has_value();
  }
  const std::uint64_t seq = committed_seq();
  if (!found) co_return Err(path_gone("set_mode", std::move(path), "file not in CRDT"));
  co_await rebuild_index();
  co_return co_await held_by_server("set_mode", std::move(path), seq);
}

// ---------------------------------------------------------------- forwarded

Backend::Op<std::pair<sdk::ChangeId, sdk::CommitId>> MpBackend::resolve_rev(sdk::Rev rev) {
  // Forwarded calls: the s_.sp call is built first and then awaited, and its result or error is
  // returned.
  auto call = s_.sp->resolve_rev(std::move(rev));
  co_return co_await std::move(call);
}

Backend::Op<std::vector<std::string>> MpBackend::list_refs(std::string prefix) {
  auto call = s_.sp->list_refs(std::move(prefix));
  co_return co_await std::move(call);
}

Backend::Op<std::vector<std::string>> MpBackend::list_bookmarks() {
  auto call = s_.sp->list_bookmarks();
  co_return co_await std::move(call);
}

Backend::Op<std::vector<std::pair<std::string, std::string>>> MpBackend::list_changes(sdk::CommitId from,
                                                                                      std::uint64_t limit) {
  std::optional<sdk::ChangeId> named;
  {
    auto snapshots = snapshots_.lock();
    // A from that snapshot returned and still remembers is swapped for the current commit of the
    // change recorded in of; any other id goes to s_.sp unchanged.
    if (std::find(snapshots->ids.begin(), snapshots->ids.end(), from) != snapshots->ids.end()) named = snapshots->of;
  }
  if (named) {
    // A commit of this session's own: the service knows the change's.
    auto details = co_await s_.sp->get_change(*named);
    // An error fetching the change, or reading its current commit, ends the call; the latter is
    // wrapped with from as the resource.
    if (!details) co_return Err(std::move(details).error());
    auto at = sdk::current_commit_id(details->change);
    if (!at)
      co_return Err(
          BackendError{SdkContext{"list_changes", fmt::format("{}", from)}, sdk::SdkError(std::move(at).error())});
    from = *at;
  }
  auto call = s_.sp->list_changes(from, limit);
  co_return co_await std::move(call);
}

Backend::Op<sdk::ChangeDetails> MpBackend::get_change(sdk::ChangeId change) {
  auto call = s_.sp->get_change(change);
  co_return co_await std::move(call);
}

Backend::Op<BookmarkRef> MpBackend::resolve_ref(std::string name) {
  auto call = s_.sp->resolve_ref(std::move(name));
  co_return co_await std::move(call);
}

Backend::Op<ChangeIds> MpBackend::create_from_commit(sdk::CommitId parent) {
  auto call = s_.sp->create_from_commit(parent);
  co_return co_await std::move(call);
}

Backend::Op<ChangeIds> MpBackend::create_from_rev(sdk::Rev rev, std::optional<std::string> message) {
  auto call = s_.sp->create_from_rev(std::move(rev), std::move(message));
  co_return co_await std::move(call);
}

Backend::Op<std::pair<sdk::CommitId, bool>> MpBackend::update_change_metadata(sdk::ChangeId change,
                                                                              std::optional<std::string> message) {
  auto call = s_.sp->update_change_metadata(change, std::move(message));
  co_return co_await std::move(call);
}

Backend::Op<void> MpBackend::create_bookmark(std::string name, sdk::CommitId target) {
  auto call = s_.sp->create_bookmark(std::move(name), target);
  co_return co_await std::move(call);
}

Backend::Op<void> MpBackend::move_bookmark(std::string name, sdk::CommitId target, std::uint64_t expected_seq) {
  auto call = s_.sp->move_bookmark(std::move(name), target, expected_seq);
  co_return co_await std::move(call);
}

Backend::MetaOp<std::vector<std::string>> MpBackend::set_xattrs(std::string path,
                                                                std::vector<sdk::XattrChange> changes) {
  auto call = s_.sp->set_xattrs(std::move(path), std::move(changes));
  co_return co_await std::move(call);
}

Backend::MetaOp<std::map<std::string, std::string>> MpBackend::get_xattrs(std::string path) {
  auto call = s_.sp->get_xattrs(std::move(path));
  co_return co_await std::move(call);
}

Backend::MetaOp<bool> MpBackend::clear_xattrs(std::string path) {
  auto call = s_.sp->clear_xattrs(std::move(path));
  co_return co_await std::move(call);
}

// ---------------------------------------------------------------- hooks

void MpBackend::set_last_op_id(std::uint64_t) {}

std::optional<platform::rt::WatchReceiver<std::uint64_t>> MpBackend::remote_updates() const {
  // A copy of the receiver, empty when the session set none up.
  return s_.remote_updates_rx;
}

void MpBackend::close_session() {
  // Logs only when close reports true; without a link nothing happens.
  if (s_.link && s_.link->close()) trace::event(trace::Level::Info, kMpTarget, "mp: multiplayer session closed");
}

std::uint32_t MpBackend::peer_count() const {
  // A closed session reports no peers without asking awareness.
  if (session_closed()) return 0;
  return mp::count_peers(*s_.awareness);
}

std::optional<platform::rt::BroadcastReceiver<MpEvent>> MpBackend::subscribe() const {
  // Without an events channel there is nothing to subscribe to; otherwise each call gets its own
  // receiver.
  if (!s_.events_tx) return std::nullopt;
  return s_.events_tx->subscribe();
}

std::vector<FileChange> MpBackend::take_changes() {
  // Swaps the list for an empty one under its mutex, so each recorded change is handed out once,
  // to the first caller after it.
  std::lock_guard g(s_.pending_changes->mu);
  return std::exchange(s_.pending_changes->list, {});
}

Awaitable<void> carry_session(std::shared_ptr<const Backend> from, std::shared_ptr<Backend> to) {
  // Only a carry between two MpBackends over different documents does anything; any other pair
  // returns at once.
  const auto* was = dynamic_cast<const MpBackend*>(from.get());
  auto* now = dynamic_cast<MpBackend*>(to.get());
  if (was == nullptr || now == nullptr || was->doc() == now->doc()) co_return;
  crdt::Bytes all;
  {
    crdt::ReadTxn t = was->doc()->read();
    // An empty state vector asks for the whole state, every edit the old document holds.
    all = t.encode_state_as_update(crdt::StateVector());
  }
  // A local transaction: its update goes to the session like any edit.
  if (auto applied = now->doc()->apply_update(all); !applied) {
    // A failed apply is logged, not returned; the index is still refreshed afterwards.
    trace::event(trace::Level::Error, kMpTarget, "mp: the edits of the previous session could not be carried over",
                 {trace::field("error", applied.error().text())});
  }
  co_await now->rebuild_index();
}

}  // namespace vorn::core
