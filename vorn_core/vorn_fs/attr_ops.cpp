// Attributes and metadata of what a path resolves to: each one inode-layer
// operation on the inode, pinned only while it runs, a change under the gate
// of the repository the path names.
#include "vorn_core/vorn_fs/ll_terms.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {

namespace asio = boost::asio;

template <class Change>
asio::awaitable<Result<void, FsError>> VornFs::change_resolved(std::string path, Change change, bool at_service) {
  mp::CallWaits waits;
  Result<void, FsError> changed;
  {
    std::vector<std::string> gated{path};
    VORN_CO_TRY(WriteGates gates, co_await enter_write_gates(std::move(gated)));
    changed = co_await change_resolved_in_gate(path, std::move(change), at_service);
  }
  // The server's confirmation is waited for once the gate is let go.
  co_return co_await settled(waits, std::move(changed), std::move(path));
}

template <class Change>
asio::awaitable<Result<void, FsError>> VornFs::change_resolved_in_gate(std::string path, Change change,
                                                                       bool at_service) {
  VORN_CO_TRY(Resolved resolved, co_await resolve_asking(path, true));
  // What is kept at the service only (metadata) is not in the document: the
  // calls after it go on there while it waits for the service, each
  // such change still after every call before it.
  if (at_service) VORN_CO_TRY_VOID(co_await let_document_go(path));
  auto done = co_await change(resolved);
  if (!done) co_return naming(Err(FsError(std::move(done).error())), std::move(path));
  co_return Result<void, FsError>{};
}

asio::awaitable<Result<void, FsError>> VornFs::chmod(std::string path, std::uint32_t mode) {
  auto change = [this, mode](const Resolved& r) {
    return ll_->setattr(r.pin, std::nullopt, mode, std::nullopt, std::nullopt);
  };
  co_return co_await change_resolved(std::move(path), std::move(change));
}

asio::awaitable<Result<void, FsError>> VornFs::utimes(std::string path, SystemTime atime, SystemTime mtime) {
  auto change = [this, atime, mtime](const Resolved& r) {
    return ll_->setattr(r.pin, std::nullopt, std::nullopt, atime, mtime);
  };
  co_return co_await change_resolved(std::move(path), std::move(change));
}

asio::awaitable<Result<XattrMap, FsError>> VornFs::get_metadata(std::string path) {
  VORN_CO_TRY(Resolved resolved, co_await resolve(std::move(path)));
  co_return co_await in_fs_terms(ll_->get_xattrs(resolved.attr.addr));
}

asio::awaitable<Result<void, FsError>> VornFs::set_metadata(std::string path, std::vector<sdk::XattrChange> entries) {
  auto change = [this, entries = std::move(entries)](const Resolved& r) mutable {
    return ll_->set_xattrs(r.attr.addr, std::move(entries));
  };
  co_return co_await change_resolved(std::move(path), std::move(change), true);
}

asio::awaitable<Result<void, FsError>> VornFs::clear_metadata(std::string path) {
  auto change = [this](const Resolved& r) { return ll_->clear_xattrs(r.attr.addr); };
  co_return co_await change_resolved(std::move(path), std::move(change), true);
}

}  // namespace vorn::core
