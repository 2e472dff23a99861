// Whole-file writes and appends, and directory creation, composed from the
// inode layer's per-inode operations. Steps run one after another with no
// rollback: what an earlier step did stays when a later one fails. Whole-file
// writes and appends of one file run one at a time under the file's lock in
// `append_locks_` (an append reads the size, writes there and syncs; a
// rewrite empties, writes and syncs), so two of them never mix their bytes;
// files are created in a directory one at a time under the directory's lock
// there. The callers hold the repository's write gate (gated_ops.cpp).
#include <optional>
#include <string>
#include <utility>

#include "platform/debug/display.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {
namespace {

const FsError::PathNotFound* not_found(const FsError& e) { return e.get_if<FsError::PathNotFound>(); }

// The inode layer's fault for a name looked up under a file: some
// component before the last one is not a directory.
bool looked_up_under_a_file(const FsError& e) {
  const LlError* ll = e.get_if<LlError>();
  const Fault* fault = ll != nullptr ? ll->get_if<Fault>() : nullptr;
  return fault != nullptr && fault->kind() == Fault::Kind::Internal &&
         platform::debug::display_text(fault->error()) == "resolving a child against a non-directory inode";
}

Result<void, FsError> ok() { return {}; }

}  // namespace

// ------------------------------------------------------------------ writes

boost::asio::awaitable<Result<void, FsError>> VornFs::write_file_in_gate(std::string path, std::vector<std::uint8_t> data) {
  auto resolved = co_await resolve(path);
  if (resolved) co_return co_await rewrite(std::move(path), std::move(*resolved), std::move(data));
  const FsError::PathNotFound* missing = not_found(resolved.error());
  if (missing == nullptr) co_return Err(std::move(resolved).error());

  std::string where = missing->path;
  VORN_CO_TRY(Target target, co_await create_missing(std::move(where), path));
  if (target.created && data.empty()) co_return ok();  // made empty, nothing to sync
  // Also a file this write made: another write may have filled it since.
  co_return co_await rewrite(std::move(path), std::move(target.file), std::move(data));
}

boost::asio::awaitable<Result<void, FsError>> VornFs::rewrite(std::string path, Resolved file,
                                                              std::vector<std::uint8_t> data) {
  if (file.attr.itype == InodeType::Directory) co_return Err(FsError(FsError::IsDirectory{std::move(path)}));
  InodeLocks::Guard guard = co_await append_locks_.lock(file.pin.addr());
  auto emptied = co_await ll_->setattr(file.pin, 0, std::nullopt, std::nullopt, std::nullopt);
  if (!emptied) co_return Err(FsError(std::move(emptied).error()));
  // An empty write still syncs, so the truncation is stored when it returns.
  if (!data.empty()) {
    auto written = co_await ll_->write(file.pin, 0, std::move(data));
    if (!written) co_return Err(FsError(std::move(written).error()));
  }
  auto synced = co_await ll_->fsync(file.pin.addr());
  if (!synced) co_return Err(FsError(std::move(synced).error()));
  co_return ok();
}

boost::asio::awaitable<Result<void, FsError>> VornFs::append_file_in_gate(std::string path, std::vector<std::uint8_t> data) {
  auto resolved = co_await resolve(path);
  Resolved file;
  if (resolved) {
    file = std::move(*resolved);
  } else {
    const FsError::PathNotFound* missing = not_found(resolved.error());
    if (missing == nullptr) co_return Err(std::move(resolved).error());
    std::string where = missing->path;
    VORN_CO_TRY(Target target, co_await create_missing(std::move(where), path));
    file = std::move(target.file);
  }
  if (file.attr.itype == InodeType::Directory) co_return Err(FsError(FsError::IsDirectory{std::move(path)}));
  if (data.empty()) co_return ok();
  co_return co_await append_locked(std::move(file), std::move(data));
}

boost::asio::awaitable<Result<void, FsError>> VornFs::append_locked(Resolved file, std::vector<std::uint8_t> data) {
  // The size is read under the lock, so an append never lands on bytes
  // another append wrote after this one resolved the path.
  InodeLocks::Guard guard = co_await append_locks_.lock(file.pin.addr());
  auto attr = co_await ll_->getattr(file.pin);
  if (!attr) co_return Err(FsError(std::move(attr).error()));
  auto written = co_await ll_->write(file.pin, attr->size, std::move(data));
  if (!written) co_return Err(FsError(std::move(written).error()));
  auto synced = co_await ll_->fsync(file.pin.addr());
  if (!synced) co_return Err(FsError(std::move(synced).error()));
  co_return ok();
}

boost::asio::awaitable<Result<VornFs::Target, FsError>> VornFs::create_missing(std::string where, std::string path) {
  VORN_CO_TRY(ParentSplit split, split_parent(where));
  VORN_CO_TRY_VOID(co_await mkdir_all(std::string(split.parent)));
  VORN_CO_TRY(ResolvedParent parent, co_await resolve_parent(where));
  // One creator per directory at a time; a writer that finds the file made
  // meanwhile uses it.
  InodeLocks::Guard guard = co_await append_locks_.lock(parent.pin.addr());
  auto again = co_await resolve(where);
  if (again) {
    if (again->attr.itype == InodeType::Directory) co_return Err(FsError(FsError::IsDirectory{std::move(path)}));
    co_return Target{std::move(*again), false};
  }
  if (not_found(again.error()) == nullptr) co_return Err(std::move(again).error());
  auto created = co_await ll_->create(parent.pin.addr(), parent.name, kNewFileMode);
  if (!created) co_return Err(FsError(std::move(created).error()));
  co_return Target{Resolved{created->attr, std::move(created->entry_pin)}, true};
}

// ------------------------------------------------------------------ directories

boost::asio::awaitable<Result<void, FsError>> VornFs::mkdir_in_gate(std::string path, bool recursive) {
  if (recursive) co_return co_await mkdir_all(std::move(path));
  co_return co_await mkdir_one(std::move(path));
}

boost::asio::awaitable<bool> VornFs::names_a_link(std::string path) {
  auto own = co_await resolve_no_follow(std::move(path));
  co_return own.has_value();
}

boost::asio::awaitable<Result<void, FsError>> VornFs::mkdir_one(std::string path) {
  auto resolved = co_await resolve(path);
  if (resolved) co_return Err(FsError(FsError::PathExists{std::move(path)}));
  if (not_found(resolved.error()) == nullptr) co_return Err(std::move(resolved).error());
  if (co_await names_a_link(path)) co_return Err(FsError(FsError::PathExists{std::move(path)}));
  VORN_CO_TRY(ResolvedParent parent, co_await resolve_parent(path));
  auto made = co_await ll_->mkdir(parent.pin, std::move(parent.name), kNewDirMode);
  if (!made) co_return Err(FsError(std::move(made).error()));
  co_return ok();
}

boost::asio::awaitable<Result<void, FsError>> VornFs::mkdir_all(std::string path) {
  auto resolved = co_await resolve(path);
  if (resolved) {
    if (resolved->attr.itype == InodeType::Directory) co_return ok();
    co_return Err(FsError(FsError::PathExists{std::move(path)}));
  }
  // A file on the way is found by the walk below, which names the whole path.
  if (not_found(resolved.error()) == nullptr && !looked_up_under_a_file(resolved.error())) {
    co_return Err(std::move(resolved).error());
  }

  VORN_CO_TRY(PathNames names, normalize_path(path));
  std::string prefix = root_path();
  for (std::string_view name : names) {
    if (prefix.back() != '/') prefix.push_back('/');
    prefix.append(name);
    auto step = co_await resolve(prefix);
    if (step) {
      if (step->attr.itype == InodeType::Directory) continue;
      co_return Err(FsError(FsError::PathExists{std::move(path)}));
    }
    if (not_found(step.error()) == nullptr) co_return Err(std::move(step).error());
    // The name may have appeared since: a directory another caller just
    // made is used; a dangling link (or a new file) is never replaced.
    auto own = co_await resolve_no_follow(prefix);
    if (own) {
      if (own->attr.itype == InodeType::Directory) continue;
      co_return Err(FsError(FsError::PathExists{std::move(path)}));
    }
    if (not_found(own.error()) == nullptr) co_return Err(std::move(own).error());
    VORN_CO_TRY(ResolvedParent parent, co_await resolve_parent(prefix));
    auto made = co_await ll_->mkdir(parent.pin, std::move(parent.name), kNewDirMode);
    if (!made) co_return Err(FsError(std::move(made).error()));
  }
  VORN_CO_TRY(Resolved leaf, co_await resolve(std::move(path)));
  retain_inode(std::move(leaf.pin));
  co_return ok();
}

}  // namespace vorn::core
