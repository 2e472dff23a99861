// Whole-file writes and appends, and directory creation, composed from the
// inode layer's per-inode operations. A write or an append of a file is one
// step of the inode layer (`write_whole`), which stores it or changes
// nothing; a new file is made with its content. Directories made on the way
// to a new file are removed again when the file cannot be made. Whole-file
// writes and appends of one file run one at a time under the file's lock in
// `write_locks_`, so two of them never mix their bytes; files are created
// in a directory one at a time under the directory's lock there. Each
// holds the repository's write gate (write_gates.cpp) while it runs. In a
// multiplayer session a write waits for the session server only once it
// has let go of the gate and the locks (mp/call_waits.hpp): a write on a
// silent link does not hold up the ones made after it.
#include <optional>
#include <string>
#include <utility>

#include "platform/debug/display.hpp"
#include "vorn_core/vorn_fs/ll_terms.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {
namespace {

const FsError::PathNotFound* not_found(const FsError& e) { return e.get_if<FsError::PathNotFound>(); }

Result<void, FsError> ok() { return {}; }

// A file taken away while a write waited for its lock (a take-back of a
// refused copy, a peer's removal): the write starts again from its path, as
// one issued after the removal would, a few times at most.
constexpr int kLockRounds = 3;

Result<void, FsError> gone(std::string path) { return Err(FsError(FsError::PathNotFound{std::move(path)})); }

// The file left the view while the write waited for the write slot
// (another writer's removal, shown by a write of this instance that went
// first): nothing was sent, and the bytes came back.
bool taken_away(const LlError& e) { return e.holds<LlError::Stale>(); }

// A new file refused because another writer's work at its path was shown
// meanwhile, with nothing of it at the service (none left to take back):
// an append is built again on what is shown now (a whole write, which
// would replace that work unseen, stays refused).
bool shown_elsewhere(const FsError& e) {
  const auto* ll = e.get_if<LlError>();
  return ll != nullptr && refused_as_elsewhere(*ll) &&
         platform::debug::display_text(*ll).find(kTakenBackLater) == std::string::npos;
}

static_assert(kMaxRepoDepth + 1 == kMaxParentWalkDepth, "a name at the deepest depth must reach its root");

}  // namespace

// ------------------------------------------------------------------ writes

boost::asio::awaitable<Result<void, FsError>> VornFs::write_file(std::string path, std::vector<std::uint8_t> data) {
  mp::CallWaits waits;
  Result<void, FsError> written = ok();
  {
    VORN_CO_TRY(WriteGates gates, co_await enter_gates_of_write(path));
    written = co_await write_file_in_gate(path, std::move(data), kNewFileMode);
  }
  // The session edits it put off, once it holds nothing.
  written = co_await settled(waits, std::move(written), path);
  co_return naming(std::move(written), std::move(path));
}

boost::asio::awaitable<Result<void, FsError>> VornFs::write_file_in_gate(
    std::string path, std::vector<std::uint8_t> data, std::uint32_t mode, const SourceRead* from,
    std::optional<std::optional<sdk::CommitId>>* held, std::optional<InodeLocks::Guard>* keep) {
  for (int round = 1;; ++round) {
    auto resolved = co_await resolve_way(path);
    if (resolved) {
      auto& [file, way] = *resolved;
      std::optional<sdk::CommitId> based_on;
      if (from != nullptr && from->pin.addr() == file.pin.addr()) based_on = from->blob;
      VORN_CO_TRY(bool written, co_await rewrite(path, std::move(file), data, based_on, held, keep, &way));
      if (!written && way.refused && round == kLockRounds) co_return Err(std::move(*way.refused));
      if (!written && way.refused) continue;
      // A file copied onto itself and taken away has nothing left to copy.
      if (written || based_on || round == kLockRounds) co_return written ? ok() : gone(std::move(path));
      continue;
    }

    VORN_CO_TRY(Target target,
                co_await create_unresolved(std::move(resolved).error(), path, std::move(data), mode, keep));
    if (held != nullptr) *held = std::optional<sdk::CommitId>();
    if (target.content_stored) co_return ok();  // made with its content, stored
    data = std::move(target.unused);
    if (target.created && data.empty()) co_return ok();  // made empty, nothing to sync
    // Also a file this write made: another write may have filled it since.
    std::optional<std::optional<sdk::CommitId>> filled;
    VORN_CO_TRY(bool written, co_await rewrite(path, std::move(target.file), data, std::nullopt, &filled, keep));
    if (written) {
      if (held != nullptr && !target.created) *held = filled;
      co_return ok();
    }
    if (round == kLockRounds) co_return gone(std::move(path));
  }
}

boost::asio::awaitable<Result<bool, FsError>> VornFs::rewrite(std::string path, Resolved file,
                                                              std::vector<std::uint8_t>& data,
                                                              std::optional<sdk::CommitId> based_on,
                                                              std::optional<std::optional<sdk::CommitId>>* held,
                                                              std::optional<InodeLocks::Guard>* keep, Way* way) {
  if (file.attr.itype == InodeType::Directory) co_return Err(FsError(FsError::IsDirectory{std::move(path)}));
  // A lock `keep` holds already is this file's (taken as the file was made,
  // or by a copy that found it there).
  std::optional<InodeLocks::Guard> guard;
  if (keep == nullptr || !keep->has_value()) {
    guard.emplace(co_await write_locks_.lock(file.pin.addr()));
    if (!ll_->vouches_for(file.pin.addr())) co_return false;
  }
  // Built again from the path, unless a lock of the file the old link led
  // to is kept (a copy's): that write is refused.
  const bool again = keep == nullptr;
  if (std::optional<std::uint64_t> link = way != nullptr ? changed_link(*way, false) : std::nullopt) {
    way->refused = FsError(changed_since_read("write", link_place(*link, file)));
    if (!again) co_return Err(std::move(*way->refused));
    co_return false;
  }
  const sdk::CommitId made = git_blob_id(data);
  std::vector<std::uint8_t> kept;
  if (way != nullptr && !way->links.empty() && again) kept = data;
  std::optional<std::optional<sdk::CommitId>> before;
  std::optional<std::optional<sdk::CommitId>>* const had = held != nullptr ? held : &before;
  auto written = co_await ll_->write_whole(file.pin, std::move(data), /*append=*/false, based_on, had, &data);
  if (!written && taken_away(written.error())) co_return false;
  if (!written) co_return Err(FsError(std::move(written).error()));
  if (keep != nullptr && guard) keep->emplace(std::move(*guard));
  if (way == nullptr) co_return true;
  way->refused = co_await keep_on_way(*way, *had, made);
  if (way->refused && !again) co_return Err(std::move(*way->refused));
  if (!way->refused) co_return true;
  data = std::move(kept);
  co_return false;
}

boost::asio::awaitable<Result<void, FsError>> VornFs::append_file(std::string path, std::vector<std::uint8_t> data) {
  mp::CallWaits waits;
  Result<void, FsError> written = ok();
  {
    VORN_CO_TRY(WriteGates gates, co_await enter_gates_of_write(path));
    written = co_await append_file_in_gate(path, std::move(data));
  }
  // The session edits it put off, once it holds nothing.
  written = co_await settled(waits, std::move(written), path);
  co_return naming(std::move(written), std::move(path));
}

boost::asio::awaitable<Result<void, FsError>> VornFs::append_file_in_gate(std::string path,
                                                                          std::vector<std::uint8_t> data) {
  for (int round = 1;; ++round) {
    auto resolved = co_await resolve_way(path);
    Resolved file;
    std::optional<Way> way;
    if (resolved) {
      file = std::move(resolved->first);
      way.emplace(std::move(resolved->second));
    } else {
      std::vector<std::uint8_t> again;
      if (round < kLockRounds) again = data;
      auto made = co_await create_unresolved(std::move(resolved).error(), path, std::move(data), kNewFileMode);
      if (!made && round < kLockRounds && shown_elsewhere(made.error())) {
        data = std::move(again);
        continue;
      }
      VORN_CO_TRY(Target target, std::move(made));
      if (target.content_stored) co_return ok();  // made with the appended bytes, stored
      data = std::move(target.unused);
      file = std::move(target.file);
    }
    if (file.attr.itype == InodeType::Directory) co_return Err(FsError(FsError::IsDirectory{std::move(path)}));
    if (data.empty()) co_return ok();
    Way* const through = way ? &*way : nullptr;
    VORN_CO_TRY(bool written, co_await append_locked(std::move(file), data, through));
    if (written) co_return ok();
    if (round == kLockRounds && way && way->refused) co_return Err(std::move(*way->refused));
    if (round == kLockRounds) co_return gone(std::move(path));
  }
}

boost::asio::awaitable<Result<bool, FsError>> VornFs::append_locked(Resolved file, std::vector<std::uint8_t>& data,
                                                                    Way* way) {
  // The size is read under the lock, so an append never lands on bytes
  // another append wrote after this one resolved the path.
  InodeLocks::Guard guard = co_await write_locks_.lock(file.pin.addr());
  if (!ll_->vouches_for(file.pin.addr())) co_return false;
  if (std::optional<std::uint64_t> link = way != nullptr ? changed_link(*way, false) : std::nullopt) {
    way->refused = FsError(changed_since_read("write", link_place(*link, file)));
    co_return false;
  }
  std::vector<std::uint8_t> kept;
  if (way != nullptr && !way->links.empty()) kept = data;
  std::optional<std::optional<sdk::CommitId>> before;
  auto written = co_await ll_->write_whole(file.pin, std::move(data), /*append=*/true, std::nullopt, &before, &data);
  if (!written && taken_away(written.error())) co_return false;
  if (!written) co_return Err(FsError(std::move(written).error()));
  auto made = way != nullptr ? ll_->stored_oid(file.pin.addr()) : Result<std::optional<sdk::CommitId>, LlError>();
  if (!made || !*made) co_return true;
  way->refused = co_await keep_on_way(*way, before, **made);
  if (!way->refused) co_return true;
  data = std::move(kept);  // taken back: built again from the path
  co_return false;
}

// ------------------------------------------------------------------ the way to a file

boost::asio::awaitable<Result<std::pair<Resolved, VornFs::Way>, FsError>> VornFs::resolve_way(std::string path) {
  Way way;
  way.since = std::chrono::steady_clock::now();
  VORN_CO_TRY(Walked walked, co_await walk(std::move(path), true, /*keep_links=*/true));
  way.path = std::move(walked.path);
  way.links = std::move(walked.links);
  co_return std::pair<Resolved, Way>(Resolved{walked.attr, std::move(walked.pin)}, std::move(way));
}

RepoContext VornFs::link_place(std::uint64_t link, RepoContext otherwise) const {
  auto named = ll_->walk_to_repo_root(link);
  return named ? std::move(*named) : std::move(otherwise);
}

RepoContext VornFs::link_place(std::uint64_t link, const Resolved& file) const {
  auto at = ll_->walk_to_repo_root(file.pin.addr());
  return link_place(link, at ? std::move(*at) : RepoContext{});
}

std::optional<std::uint64_t> VornFs::changed_link(const Way& way, bool elsewhere_only) const {
  for (const InodeRef& link : way.links) {
    if (ll_->changed_elsewhere_since(link.addr(), way.since)) return link.addr();
    if (!elsewhere_only && !ll_->vouches_for(link.addr())) return link.addr();
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<FsError>> VornFs::keep_on_way(const Way& way,
                                                                 std::optional<std::optional<sdk::CommitId>> before,
                                                                 sdk::CommitId made) {
  // Shown by the catching up that followed the write's own snapshot: the
  // service went on top of that writer's work where the path led before.
  const std::optional<std::uint64_t> link = changed_link(way, true);
  if (!link) co_return std::nullopt;
  std::optional<Copied> record = co_await stored_record(way.path, before, made, std::nullopt, std::nullopt);
  // Unknown (a conflict's terms were there): left as the service holds it.
  if (!record) co_return std::nullopt;
  const RepoContext at = link_place(*link, record->at);
  std::vector<Copied> back;
  back.push_back(std::move(*record));
  co_await ll_->take_back_copies(std::move(back));
  co_return FsError(changed_since_read("write", at));
}

boost::asio::awaitable<std::optional<Copied>> VornFs::stored_record(std::string path,
                                                                    std::optional<std::optional<sdk::CommitId>> held,
                                                                    sdk::CommitId made,
                                                                    std::optional<std::uint32_t> before_mode,
                                                                    std::optional<std::uint32_t> made_mode) {
  std::optional<Copied> record;
  if (held) record = co_await copy_target(std::move(path));
  if (record && !*held) {
    record->before.reset();
  } else if (record && record->before && record->before->kind == TreeItemKind::File) {
    record->before->target = TreeItemTarget::Blob{**held};
    if (before_mode) record->before->mode = *before_mode;
  } else {
    record.reset();
  }
  if (record) {
    record->made = made;
    record->mode = made_mode;
  }
  co_return record;
}

boost::asio::awaitable<Result<VornFs::Target, FsError>> VornFs::create_missing(std::string where, std::string path,
                                                                               std::vector<std::uint8_t> content,
                                                                               std::uint32_t mode,
                                                                               std::optional<InodeLocks::Guard>* keep) {
  VORN_CO_TRY_VOID(check_reachable_depth(path));
  VORN_CO_TRY(ParentSplit split, split_parent(where));
  // A write that fails leaves no directory behind.
  std::vector<std::string> made;
  auto parents = co_await mkdir_all(std::string(split.parent), &made);
  if (!parents) {
    co_await unmake_dirs(std::move(made));
    co_return Err(std::move(parents).error());
  }
  auto target = co_await create_in_parent(std::move(where), std::move(path), std::move(content), mode, keep);
  if (!target) co_await unmake_dirs(std::move(made));
  co_return target;
}

boost::asio::awaitable<Result<VornFs::Target, FsError>> VornFs::create_unresolved(
    FsError unresolved, std::string path, std::vector<std::uint8_t> content, std::uint32_t mode,
    std::optional<InodeLocks::Guard>* keep) {
  const FsError::PathNotFound* missing = not_found(unresolved);
  if (missing == nullptr) {
    VORN_CO_TRY_VOID(co_await parent_inside_repo("create", path));
    co_return Err(std::move(unresolved));
  }
  std::string where = missing->path;
  co_return co_await create_missing(std::move(where), std::move(path), std::move(content), mode, keep);
}

boost::asio::awaitable<Result<VornFs::Target, FsError>> VornFs::create_in_parent(
    std::string where, std::string path, std::vector<std::uint8_t> content, std::uint32_t mode,
    std::optional<InodeLocks::Guard>* keep) {
  VORN_CO_TRY(ResolvedParent parent, co_await resolve_parent(where));
  VORN_CO_TRY_VOID(inside_repo(parent.pin.addr(), "create", where));
  // One creator per directory at a time; a writer that finds the file made
  // meanwhile uses it.
  std::optional<InodeLocks::Guard> guard(co_await write_locks_.lock(parent.pin.addr()));
  auto again = co_await resolve(where);
  if (again) {
    if (again->attr.itype == InodeType::Directory) co_return Err(FsError(FsError::IsDirectory{std::move(path)}));
    co_return Target{std::move(*again), false, false, std::move(content)};
  }
  if (not_found(again.error()) == nullptr) co_return Err(std::move(again).error());
  // A link made at the name meanwhile (by a call of this instance in
  // flight): the file is made where it leads, never over it.
  if (not_found(again.error())->path != where) {
    guard.reset();
    co_return co_await create_unresolved(std::move(again).error(), std::move(path), std::move(content), mode, keep);
  }
  auto created = co_await ll_->create_file(parent.pin.addr(), parent.name, mode, std::move(content));
  if (!created) co_return Err(FsError(std::move(created).error()));
  // A file's lock comes before a directory's (the lock order:
  // vorn_ll/layer_state.hpp): only tried. A new file's is free unless a call
  // found the file since; `keep` then stays empty.
  if (keep != nullptr) {
    keep->reset();
    if (auto got = write_locks_.try_lock(created->entry_pin.addr())) keep->emplace(std::move(*got));
  }
  co_return Target{Resolved{created->attr, std::move(created->entry_pin)}, true, created->content_stored,
                   std::move(created->unused)};
}

// ------------------------------------------------------------------ directories

boost::asio::awaitable<Result<void, FsError>> VornFs::mkdir(std::string path, bool recursive) {
  mp::CallWaits waits;
  Result<void, FsError> made = ok();
  {
    std::vector<std::string> named{path};
    VORN_CO_TRY(WriteGates gates, co_await enter_write_gates(std::move(named)));
    made = co_await mkdir_in_gate(path, recursive);
  }
  co_return co_await settled(waits, std::move(made), std::move(path));
}

boost::asio::awaitable<Result<void, FsError>> VornFs::mkdir_in_gate(std::string path, bool recursive) {
  if (recursive) co_return co_await mkdir_all(std::move(path));
  co_return co_await mkdir_one(std::move(path));
}

boost::asio::awaitable<bool> VornFs::names_a_link(std::string path) {
  auto own = co_await resolve_no_follow(std::move(path));
  co_return own.has_value();
}

boost::asio::awaitable<Result<void, FsError>> VornFs::mkdir_one(std::string path) {
  VORN_CO_TRY_VOID(check_reachable_depth(path));
  auto resolved = co_await resolve(path);
  if (resolved) co_return Err(FsError(FsError::PathExists{std::move(path)}));
  // A link that leads nowhere, or round in a loop, is still a name that exists.
  if (co_await names_a_link(path)) co_return Err(FsError(FsError::PathExists{std::move(path)}));
  if (not_found(resolved.error()) == nullptr) {
    VORN_CO_TRY_VOID(co_await parent_inside_repo("create", path));
    co_return Err(std::move(resolved).error());
  }
  VORN_CO_TRY(ResolvedParent parent, co_await resolve_parent(path));
  VORN_CO_TRY_VOID(inside_repo(parent.pin.addr(), "create", path));
  auto made = co_await ll_->mkdir(parent.pin, std::move(parent.name), kNewDirMode);
  if (!made) co_return Err(FsError(std::move(made).error()));
  co_return ok();
}

boost::asio::awaitable<void> VornFs::unmake_dirs(std::vector<std::string> made) {
  while (!made.empty()) {
    std::string dir = std::move(made.back());
    made.pop_back();
    auto held = co_await resolve(dir);
    if (!held || held->attr.itype != InodeType::Directory) co_return;
    // Under the lock a creator takes on it: no file lands in it meanwhile.
    InodeLocks::Guard guard = co_await write_locks_.lock(held->pin.addr());
    auto children = co_await readdir(dir);
    if (!children || !children->empty()) co_return;
    auto parent = co_await resolve_parent(std::move(dir));
    if (!parent) co_return;
    auto removed = co_await ll_->rmdir(parent->pin, std::move(parent->name));
    if (!removed) co_return;
  }
}

boost::asio::awaitable<Result<void, FsError>> VornFs::mkdir_all(std::string path, std::vector<std::string>* made) {
  auto resolved = co_await resolve(path);
  if (resolved) {
    if (resolved->attr.itype == InodeType::Directory) co_return ok();
    co_return Err(FsError(FsError::PathExists{std::move(path)}));
  }
  // A file on the way is found by the pass below, which names it.
  if (not_found(resolved.error()) == nullptr && !resolved.error().holds<FsError::NotDirectory>()) {
    VORN_CO_TRY_VOID(co_await parent_inside_repo("create", path));
    co_return Err(std::move(resolved).error());
  }
  VORN_CO_TRY_VOID(check_reachable_depth(path));

  // One pass down from the root, each name looked up in the directory
  // above it (resolving every prefix from the root again made deep
  // creation quadratic); only a link on the way goes through the walk.
  VORN_CO_TRY(PathNames names, normalize_path(path));
  InodeRef current = ll_->acquire_inode(kRootIno);
  std::string prefix = root_path();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name(names[i]);
    if (prefix.back() != '/') prefix.push_back('/');
    prefix.append(name);
    std::optional<std::pair<InodeRef, InodeAttr>> got;
    auto found = co_await ll_->lookup(current, name);
    if (found) {
      got.emplace(std::move(*found));
    } else if (!found.error().holds<LlError::PathNotFound>()) {
      co_return Err(FsError(std::move(found).error()));
    } else {
      VORN_CO_TRY_VOID(inside_repo(current.addr(), "create", prefix));
      auto dir = co_await ll_->mkdir(current, name, kNewDirMode);
      if (dir) {
        if (made != nullptr) made->push_back(prefix);
        got.emplace(std::move(dir->pin), dir->attr);
      } else {
        // Another caller may have made the name meanwhile: a directory is used.
        auto again = co_await ll_->lookup(current, name);
        if (!again) co_return Err(FsError(std::move(dir).error()));
        got.emplace(std::move(*again));
      }
    }
    auto& [child, attr] = *got;
    // Something other than a directory at the last name exists; on the way
    // it is a path through a non-directory, as the one-level mkdir says.
    const bool last = i + 1 == names.size();
    const auto refuse = [&]() -> FsError {
      if (last) return FsError(FsError::PathExists{std::move(path)});
      return FsError(FsError::NotDirectory{std::move(prefix)});
    };
    if (attr.itype == InodeType::Symlink) {
      // A link to a directory is followed; a dangling one is never replaced.
      auto step = co_await resolve(prefix);
      if (step && step->attr.itype == InodeType::Directory) {
        retain_inode(std::move(current));
        current = std::move(step->pin);
        continue;
      }
      if (!step && not_found(step.error()) == nullptr && !step.error().holds<FsError::NotDirectory>())
        co_return Err(std::move(step).error());
      co_return Err(refuse());
    }
    if (attr.itype != InodeType::Directory) co_return Err(refuse());
    // A directory searched stays pinned in the map, as the walk keeps it.
    retain_inode(std::move(current));
    current = std::move(child);
  }
  retain_inode(std::move(current));
  co_return ok();
}

}  // namespace vorn::core
