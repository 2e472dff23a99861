// Attributes and metadata of what a path resolves to: each one inode-layer
// operation on the inode, pinned only while it runs, a change under the gate
// of the repository the path names.
#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_core/vorn_fs/ll_terms.hpp"

namespace vorn::core {

namespace asio = boost::asio;

asio::awaitable<Result<void, FsError>> VornFs::set_attributes(std::string path, std::optional<std::uint32_t> mode,
                                                              std::optional<SystemTime> atime,
                                                              std::optional<SystemTime> mtime,
                                                              VornLL::CallMade made) {
  std::vector<std::string> gated{path};
  WriteGates gates = co_await enter_write_gates(std::move(gated));
  VORN_CO_TRY(Resolved resolved, co_await resolve(std::move(path)));
  auto changed = co_await ll_->setattr(resolved.pin, std::nullopt, mode, atime, mtime, made);
  if (!changed) co_return Err(FsError(std::move(changed).error()));
  co_return Result<void, FsError>{};
}

asio::awaitable<Result<void, FsError>> VornFs::chmod(std::string path, std::uint32_t mode) {
  const VornLL::CallMade made = std::chrono::steady_clock::now();
  co_return co_await set_attributes(std::move(path), mode, std::nullopt, std::nullopt, made);
}

asio::awaitable<Result<void, FsError>> VornFs::utimes(std::string path, SystemTime atime, SystemTime mtime) {
  const VornLL::CallMade made = std::chrono::steady_clock::now();
  co_return co_await set_attributes(std::move(path), std::nullopt, atime, mtime, made);
}

asio::awaitable<Result<VornLL::XattrMap, FsError>> VornFs::get_metadata(std::string path) {
  VORN_CO_TRY(Resolved resolved, co_await resolve(std::move(path)));
  co_return co_await in_fs_terms(ll_->get_xattrs(resolved.attr.addr));
}

asio::awaitable<Result<void, FsError>> VornFs::set_metadata(std::string path, std::vector<sdk::XattrChange> entries) {
  const VornLL::CallMade made = std::chrono::steady_clock::now();
  std::vector<std::string> gated{path};
  WriteGates gates = co_await enter_write_gates(std::move(gated));
  VORN_CO_TRY(Resolved resolved, co_await resolve(std::move(path)));
  auto done = co_await ll_->set_xattrs(resolved.attr.addr, std::move(entries), made);
  if (!done) co_return Err(FsError(std::move(done).error()));
  co_return Result<void, FsError>{};
}

asio::awaitable<Result<void, FsError>> VornFs::clear_metadata(std::string path) {
  const VornLL::CallMade made = std::chrono::steady_clock::now();
  std::vector<std::string> gated{path};
  WriteGates gates = co_await enter_write_gates(std::move(gated));
  VORN_CO_TRY(Resolved resolved, co_await resolve(std::move(path)));
  auto done = co_await ll_->clear_xattrs(resolved.attr.addr, made);
  if (!done) co_return Err(FsError(std::move(done).error()));
  co_return Result<void, FsError>{};
}

}  // namespace vorn::core
