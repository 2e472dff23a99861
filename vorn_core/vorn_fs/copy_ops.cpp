// Copies of files and whole directory trees through whole-file reads and
// writes, directory creation and link reads and creation. A copied file
// keeps its source's execute bits, as Node's fs.cp keeps the mode.
#include <algorithm>
#include <utility>
#include <vector>

#include "vorn_core/vorn_fs/ll_terms.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {

namespace {

// How many times a copy takes its locks and reads its source before it
// refuses because its destination kept changing under it.
constexpr int kCopyRounds = 4;

// A refusal because another writer moved the change on under the copy.
bool refused_elsewhere(const FsError& e) {
  const auto* ll = e.get_if<LlError>();
  return ll != nullptr && refused_as_elsewhere(*ll);
}

// The mode a copy of a file with permission bits `perm` gets.
std::uint32_t copy_mode(std::uint16_t perm) { return (perm & 0111) != 0 ? 0755 : kNewFileMode; }

// Whether `inner` names a path strictly below `outer`, name by name.
bool strictly_below(const PathNames& inner, const PathNames& outer) {
  return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// Where `to` lies by its names, for a refusal that names a destination
// without a place of its own in a repository.
RepoContext named_place(const std::string& to) {
  RepoContext at;
  auto names = normalize_path(to);
  if (!names) return at;
  for (std::size_t i = 0; i < names->size(); ++i) {
    std::string& part = i == 0 ? at.org : i == 1 ? at.repo : at.path;
    if (i > 2) part += '/';
    part += (*names)[i];
  }
  return at;
}

// The last name of a path inside its repository.
std::string last_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

boost::asio::awaitable<Result<void, FsError>> VornFs::cp(std::string from, std::string to, bool recursive) {
  mp::CallWaits waits;
  Result<void, FsError> copied;
  {
    // Only the destination changes.
    std::vector<std::string> named{to};
    VORN_CO_TRY(WriteGates gates, co_await enter_write_gates(std::move(named)));
    // A destination a peer removed under the copy is named by its path.
    copied = co_await cp_in_gate(std::move(from), to, recursive);
  }
  // The server's confirmation is waited for once the gate is let go.
  copied = co_await settled(waits, std::move(copied), to);
  co_return naming(std::move(copied), std::move(to));
}

boost::asio::awaitable<Result<void, FsError>> VornFs::cp_in_gate(std::string from, std::string to, bool recursive) {
  auto walked = co_await walk(from, true);
  if (!walked && walked.error().holds<FsError::PathNotFound>()) {
    co_await ask_service_for(from);
    walked = co_await walk(from, true);
  }
  VORN_CO_TRY(Walked source, std::move(walked));  // held until the end
  // A file copied onto itself is read whole, then rewritten as it was; a
  // directory onto itself is refused by its first mkdir, as any existing one.
  if (source.attr.itype != InodeType::Directory)
    co_return co_await copy_file(std::move(from), source.attr.perm, std::move(to));
  if (!recursive) co_return Err(FsError(FsError::IsDirectory{std::move(from)}));

  // Each directory is made before its source is listed, so a copy below its
  // own source would find its newest directory again on every pass. The
  // destination is compared by where its parent resolves to; a parent that
  // does not resolve fails at the first mkdir, before anything is copied.
  if (auto split = split_parent(to)) {
    auto dest_parent = co_await walk(std::string(split->parent), true);
    if (dest_parent) {
      const std::string dest = join_path(dest_parent->path, split->name);
      auto dest_names = normalize_path(dest);
      auto source_names = normalize_path(source.path);
      if (dest_names && source_names && strictly_below(*dest_names, *source_names))
        co_return Err(FsError(FsError::InvalidArgument{"cannot copy a directory into itself"}));
    }
  }
  // A directory's destination must not exist: one this instance does not
  // show may be another writer's in the change being edited, so the
  // service is asked first.
  if (auto there = co_await resolve_no_follow(to); !there && there.error().holds<FsError::PathNotFound>()) {
    co_await ask_service_for(to, true);
  }
  co_return co_await copy_tree(std::move(from), std::move(to));
}

boost::asio::awaitable<Result<void, FsError>> VornFs::copy_file(std::string from, std::uint16_t perm, std::string to,
                                                                std::optional<Copied>* stored) {
  // The destination's write lock, from the copy's write until its take-back
  // is done: a write or append of this instance queued on it then builds on
  // what the service holds after the take-back, never on the copy's bytes.
  std::optional<InodeLocks::Guard> dest_lock;
  // The source's, from before it is read until then too: a write of this
  // instance to the source goes before the copy's reading or after its
  // write, never between (two copies crossing between the same two files
  // would each copy what the other replaced). Both are taken in the lock
  // order (vorn_ll/layer_state.hpp): the copy never waits for one out of it.
  std::optional<InodeLocks::Guard> source_lock;
  // A copy of the stored content stands only while the source still holds
  // it once the copy is stored (another writer's work shown by then).
  std::optional<SourceRead> read;
  const std::string to_path = to;
  sdk::CommitId copied;
  std::uint32_t made_mode = 0;
  // What the destination held just before this copy's own write, and the
  // bits it had when the copy changed them first: its take-back gives back
  // those, not what was there when the copy began (a write that resolved
  // meanwhile stays).
  std::optional<std::optional<sdk::CommitId>> held;
  std::optional<std::uint16_t> replaced;
  Result<void, FsError> written;
  // Where the destination was when the copy last had to go again: a file
  // put there after the locks were taken whose lock it could not have in
  // the lock order, or one no longer at `to` once its lock was held.
  std::optional<RepoContext> again;
  for (int round = 1;; ++round) {
    dest_lock.reset();
    source_lock.reset();
    read.reset();
    if (auto source = co_await resolve(from); source && source->attr.itype == InodeType::File) {
      const std::uint64_t source_addr = source->pin.addr();
      co_await lock_copy(source_addr, to, source_lock, dest_lock);
      // Its bits as the writes before the lock left them.
      if (auto locked = co_await resolve(from); locked && locked->pin.addr() == source_addr) {
        perm = locked->attr.perm;
      }
      auto stored_blob = ll_->stored_oid(source_addr);
      auto at = ll_->walk_to_repo_root(source_addr);
      if (stored_blob && *stored_blob && at)
        read.emplace(SourceRead{std::move(source->pin), **stored_blob, std::move(*at)});
    }
    VORN_CO_TRY(std::vector<std::uint8_t> content, co_await read_file(from));
    copied = git_blob_id(content);
    if (read && read->blob != copied) read.reset();  // not the stored content (unflushed bytes)
    // Another writer's change of the source shown since the call began (with
    // a write of this instance that went on top of it): the bytes or the
    // mode read may be gone. This instance's own writes meanwhile are not.
    if (read && ll_->changed_elsewhere_in_call(read->pin.addr()))
      co_return Err(FsError(changed_since_read("copy", read->at)));
    made_mode = git_file_mode((copy_mode(perm) & 0111) != 0);
    held.reset();
    replaced.reset();
    again.reset();
    written = co_await copy_content(to, perm, std::move(content), read ? &*read : nullptr, &held, &replaced,
                                    source_lock, dest_lock, again);
    if (!again) break;
    // Nothing written; the destination keeps changing under the copy.
    if (round == kCopyRounds) co_return Err(FsError(changed_since_read("copy", *again)));
  }
  if (!written) co_return written;
  // What another writer changed that the copy read: its source's content, or
  // the destination's bits it decided on, shown only once the copy's own
  // write had the view catch up (the bits it kept may not be the copy's).
  std::optional<RepoContext> changed;
  if (read && ll_->changed_elsewhere_in_call(read->pin.addr())) changed = read->at;
  if (auto dest = co_await resolve(to_path); !changed && dest && ll_->changed_elsewhere_in_call(dest->pin.addr()) &&
                                             copy_mode(dest->attr.perm) != copy_mode(perm)) {
    if (auto at = ll_->walk_to_repo_root(dest->pin.addr())) changed = std::move(*at);
  }
  if (!changed && stored == nullptr) co_return written;
  // The file written: through a link at `to`, its target. Unknown (a
  // conflict's terms were there): left as it is. Bits the copy did not
  // change are not its to give back.
  auto written_at = co_await walk(to_path, true);
  std::string written_path = to_path;
  if (written_at) written_path = std::move(written_at->path);
  const std::uint32_t before_mode = replaced ? git_file_mode((*replaced & 0111) != 0) : made_mode;
  std::optional<Copied> record =
      co_await stored_record(std::move(written_path), held, copied, before_mode, made_mode);
  if (!changed) {
    *stored = std::move(record);
    co_return written;
  }
  if (record) {
    std::vector<Copied> back;
    back.push_back(std::move(*record));
    co_await ll_->take_back_copies(std::move(back));
  }
  co_return Err(FsError(changed_since_read("copy", *changed)));
}

boost::asio::awaitable<void> VornFs::lock_copy(std::uint64_t source, const std::string& to,
                                               std::optional<InodeLocks::Guard>& source_lock,
                                               std::optional<InodeLocks::Guard>& dest_lock) {
  // Nothing held yet: both are waited for, in the lock order.
  auto dest = co_await resolve(to);
  if (!dest || dest->attr.itype != InodeType::File) {
    source_lock.emplace(co_await write_locks_.lock(source));
    co_return;
  }
  const std::uint64_t target = dest->pin.addr();
  // A file copied onto itself: its one lock, the source's.
  if (target == source) {
    source_lock.emplace(co_await write_locks_.lock(source));
    co_return;
  }
  if (source < target) source_lock.emplace(co_await write_locks_.lock(source));
  dest_lock.emplace(co_await write_locks_.lock(target));
  if (!source_lock) source_lock.emplace(co_await write_locks_.lock(source));
  dest = co_await resolve(to);
  if (!dest || dest->pin.addr() != target) dest_lock.reset();  // another file there now
}

boost::asio::awaitable<bool> VornFs::lock_copy_dest(std::uint64_t file, std::optional<InodeLocks::Guard>& source_lock,
                                                    std::optional<InodeLocks::Guard>& dest_lock) {
  if (dest_lock && dest_lock->addr() == file) co_return true;
  dest_lock.reset();  // a file no longer at the destination
  // The source itself (copied onto itself, or a link put there meanwhile):
  // its lock serves both.
  if (source_lock && source_lock->addr() == file) {
    dest_lock.emplace(std::move(*source_lock));
    source_lock.reset();
    co_return true;
  }
  if (!source_lock || file > source_lock->addr()) {
    dest_lock.emplace(co_await write_locks_.lock(file));
    co_return true;
  }
  // Before the source's in the lock order: only tried.
  std::optional<InodeLocks::Guard> got = write_locks_.try_lock(file);
  if (!got) co_return false;
  dest_lock.emplace(std::move(*got));
  co_return true;
}

boost::asio::awaitable<Result<void, FsError>> VornFs::copy_content(
    std::string to, std::uint16_t perm, std::vector<std::uint8_t> content, const SourceRead* from,
    std::optional<std::optional<sdk::CommitId>>* held, std::optional<std::uint16_t>* replaced,
    std::optional<InodeLocks::Guard>& source_lock, std::optional<InodeLocks::Guard>& dest_lock,
    std::optional<RepoContext>& again) {
  const std::uint32_t mode = copy_mode(perm);
  // Made here with its bits, its content not stored with it: in which
  // directory, with which.
  bool made_here = false;
  std::optional<std::uint64_t> made_in;
  std::string made_name;
  std::uint16_t made_perm = 0;
  auto dest = co_await resolve(to);
  if (!dest) {
    dest_lock.reset();  // a file no longer there
    // Made with the copy's bits. A file made there meanwhile (by a write of
    // this instance in flight, or another writer's shown since) kept its
    // own: it is copied onto as a file found there.
    VORN_CO_TRY(Target made,
                co_await create_unresolved(std::move(dest).error(), to, std::move(content), mode, &dest_lock));
    if (made.created) {
      *held = std::optional<sdk::CommitId>();
      if (made.content_stored || made.unused.empty()) co_return Result<void, FsError>{};
      made_here = true;
      made_in = made.file.attr.parent;
      made_perm = made.file.attr.perm;
      if (auto at = ll_->walk_to_repo_root(made.file.pin.addr())) made_name = last_name(at->path);
    }
    content = std::move(made.unused);
    dest = std::move(made.file);
  }
  if (dest->attr.itype == InodeType::Directory) co_return Err(FsError(FsError::IsDirectory{std::move(to)}));
  // The bits are decided and set, and the content written, under the lock
  // of the file written, held until the copy is settled: another copy of
  // this instance onto the same file decides on what this one's take-back
  // left, never on its bits alone.
  const std::uint64_t file = dest->pin.addr();
  // Another file's lock, or none: nothing is written, and the copy goes
  // again from its reading. `to` may lead elsewhere by now (renamed or
  // linked meanwhile): this file's lock is not the one of the file there.
  std::optional<Resolved> now;
  // The links on the way to it are decided on too.
  std::optional<Way> way;
  if (co_await lock_copy_dest(file, source_lock, dest_lock)) {
    if (auto there = co_await resolve_way(to); there && there->first.pin.addr() == file) {
      now = std::move(there->first);
      way = std::move(there->second);
    }
  }
  if (!now) {
    auto at = ll_->walk_to_repo_root(file);
    // Made here for this copy, empty (a local file): a copy that goes again
    // or refuses leaves none of it.
    if (made_here && made_in && !made_name.empty()) {
      source_lock.reset();
      dest_lock.reset();
      co_await unmake_file(file, *made_in, std::move(made_name), made_perm);
    }
    again = at ? std::move(*at) : named_place(to);
    co_return Result<void, FsError>{};
  }
  std::optional<sdk::CommitId> based_on;
  if (from != nullptr && from->pin.addr() == file) based_on = from->blob;
  Way* const through = way ? &*way : nullptr;
  if (made_here) {
    // Another write may have filled it since.
    std::optional<std::optional<sdk::CommitId>> filled;
    co_return co_await rewrite_locked(std::move(to), std::move(*now), content, std::nullopt, &filled, dest_lock,
                                      through);
  }
  if (copy_mode(now->attr.perm) == mode)
    co_return co_await rewrite_locked(std::move(to), std::move(*now), content, based_on, held, dest_lock, through);
  // The bits first: refused, they leave the file as it was; a refused write
  // after them takes them back (or leaves that unsettled, to be done before
  // anything else goes to the change).
  // What they replace is what the service held as they went, not what they
  // were decided on: the view may have caught up with another writer's
  // change of them meanwhile.
  std::optional<std::uint16_t> had;
  auto changed = co_await ll_->setattr(dest->pin, std::nullopt, mode, std::nullopt, std::nullopt, &had);
  if (!changed) co_return Err(FsError(std::move(changed).error()));
  const std::uint16_t old_perm = had.value_or(now->attr.perm);
  if (replaced != nullptr) *replaced = old_perm;
  auto written =
      co_await rewrite_locked(std::move(to), std::move(*now), content, std::nullopt, held, dest_lock, through);
  if (!written) co_await ll_->set_mode_back(dest->pin, old_perm);
  co_return written;
}

boost::asio::awaitable<void> VornFs::unmake_file(std::uint64_t file, std::uint64_t parent, std::string name,
                                                 std::uint16_t perm) {
  InodeLocks::Guard guard = co_await write_locks_.lock(file);
  // Moved, filled or changed by another call meanwhile: that call's now.
  auto there = co_await ll_->lookup(parent, name);
  if (!there || there->first.addr() != file) co_return;
  const InodeAttr& attr = there->second;
  if (attr.itype != InodeType::File || attr.size != 0 || attr.perm != perm) co_return;
  (void)co_await ll_->unlink(parent, std::move(name));
}

boost::asio::awaitable<Result<void, FsError>> VornFs::rewrite_locked(
    std::string to, Resolved file, std::vector<std::uint8_t>& content, std::optional<sdk::CommitId> based_on,
    std::optional<std::optional<sdk::CommitId>>* held, std::optional<InodeLocks::Guard>& lock, Way* way) {
  // Its lock held: never taken away while waiting for it. A link on the way
  // that another writer changed refuses it (a copy is not built again under
  // the lock of the file the old link led to).
  VORN_CO_TRY(bool written, co_await rewrite(to, std::move(file), content, based_on, held, &lock, way));
  if (!written) co_return Err(FsError(FsError::PathNotFound{std::move(to)}));
  co_return Result<void, FsError>{};
}

boost::asio::awaitable<Result<void, FsError>> VornFs::copy_tree(std::string from, std::string to) {
  // Each file is stored on its own: a copy that fails half-way takes back
  // what its earlier steps stored, so that it rejects having had no effect.
  std::vector<Copied> copied;
  std::vector<MadeDir> dirs;
  Result<void, FsError> done = co_await copy_below(std::move(from), to, copied, dirs);
  // The destination was not free: another writer's work is in a directory
  // the copy made, as the view shows it once the copy's writes are stored
  // (each catches up with what came before it). Two copies to one new
  // directory cannot both stand.
  if (done) {
    for (const MadeDir& dir : dirs) {
      auto inside = co_await readdir(dir.path);
      if (!inside) {
        done = Err(std::move(inside).error());
        break;
      }
      const bool foreign = std::ranges::any_of(*inside, [&dir](const DirChild& child) {
        return std::ranges::find(dir.names, child.name) == dir.names.end();
      });
      if (foreign) {
        done = Err(FsError(FsError::PathExists{dir.path}));
        break;
      }
    }
  }
  if (done) co_return done;
  const bool elsewhere = !done.error().holds<FsError::PathExists>() && refused_elsewhere(done.error());
  co_await ll_->take_back_copies(std::move(copied));
  // The directories it made, the deepest first; one still holding a file
  // (a take-back left for later) stays.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    auto parent = co_await resolve_parent(it->path);
    if (parent) (void)co_await ll_->rmdir(parent->pin, std::move(parent->name));
  }
  // Refused as another writer's work came between, or as the service holds
  // something else than a directory there: when that work is at the
  // destination, that is why.
  auto there = co_await resolve_no_follow(to);
  if (there && (elsewhere || there->attr.itype != InodeType::Directory))
    co_return Err(FsError(FsError::PathExists{std::move(to)}));
  co_return done;
}

boost::asio::awaitable<std::optional<Copied>> VornFs::copy_target(std::string to) {
  auto parent = co_await resolve_parent(std::move(to));
  if (!parent) co_return std::nullopt;
  // Outside a repository's interior: nothing goes to the service.
  auto target = co_await ll_->copy_target(parent->pin.addr(), std::move(parent->name));
  if (!target) co_return std::nullopt;
  co_return std::move(*target);
}

boost::asio::awaitable<Result<void, FsError>> VornFs::copy_below(std::string from, std::string to,
                                                                 std::vector<Copied>& copied,
                                                                 std::vector<MadeDir>& dirs) {
  std::vector<std::pair<std::string, std::string>> stack;
  stack.emplace_back(std::move(from), std::move(to));
  while (!stack.empty()) {
    auto [s, d] = std::move(stack.back());
    stack.pop_back();
    VORN_CO_TRY_VOID(co_await mkdir_one(d));
    dirs.push_back(MadeDir{d, {}});
    VORN_CO_TRY(std::vector<DirChild> children, co_await readdir(s));
    for (DirChild& child : children) {
      std::string cs = join_path(s, child.name);
      std::string cd = join_path(d, child.name);
      dirs.back().names.push_back(child.name);
      // Every name below a new directory is new: one another writer put
      // there meanwhile is never written over nor taken as the copy's.
      if (child.itype != InodeType::Directory) {
        const bool taken = co_await names_a_link(cd);
        if (taken) co_return Err(FsError(FsError::PathExists{d}));
      }
      switch (child.itype) {
        case InodeType::Directory:
          stack.emplace_back(std::move(cs), std::move(cd));
          break;
        case InodeType::Symlink: {
          VORN_CO_TRY(std::string target, co_await readlink(std::move(cs)));
          std::optional<Copied> at = co_await copy_target(cd);
          const std::vector<std::uint8_t> link(target.begin(), target.end());
          VORN_CO_TRY_VOID(co_await symlink_in_gate(std::move(target), std::move(cd)));
          if (at) {
            at->made = git_blob_id(link);
            copied.push_back(std::move(*at));
          }
          break;
        }
        case InodeType::File: {
          VORN_CO_TRY(Resolved file, co_await resolve(cs));
          std::optional<Copied> stored;
          VORN_CO_TRY_VOID(co_await copy_file(std::move(cs), file.attr.perm, std::move(cd), &stored));
          if (stored) copied.push_back(std::move(*stored));
          break;
        }
      }
    }
  }
  co_return Result<void, FsError>{};
}

}  // namespace vorn::core
