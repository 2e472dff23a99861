/*
 * Builds the path layer and keeps its pin map. `create` makes the shared pin map first and hands
 * it to the notifier that the inode layer is built with; only then is the built layer attached to
 * that notifier and the root pinned, before all three go into a `VornFs`. `retain_inode` writes to
 * the map only for a number not yet in it; the two repository checks refuse name changes directly
 * under the root or an organisation.
 */
#include "vorn_core/vorn_fs/vorn_fs.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace vorn::core {

boost::asio::awaitable<Result<std::shared_ptr<VornFs>, FsError>> VornFs::create(VornFsConfig config,
                                                                             VornLL::Options options) {
  auto inodes = std::make_shared<PinMap>();
  auto notifier = std::make_shared<FsCacheNotifier>(inodes);
  auto built = co_await VornLL::create(std::move(config), notifier, std::move(options));
  if (!built) co_return Err(FsError(std::move(built).error()));
  std::shared_ptr<VornLL> ll = std::move(*built);
  // Attached only after construction, because the inode layer needed the notifier before it
  // existed.
  notifier->attach(ll);
  InodeRef root = ll->acquire_inode(kRootIno);
  co_return std::shared_ptr<VornFs>(new VornFs(std::move(ll), std::move(root), std::move(inodes)));
}

boost::asio::awaitable<Result<std::shared_ptr<VornFs>, FsError>> VornFs::create(VornFsConfig config) {
  return create(std::move(config), VornLL::Options{});
}

void VornFs::retain_inode(InodeRef pin) {
  // A pin that counts nothing is dropped here, without touching the map.
  if (!pin.counted()) return;
  const std::uint64_t addr = pin.addr();
  // Most numbers are there already: then `pin` is released on return, with
  // no write to the map.
  if (inodes_->contains(addr)) return;
  // A replaced pin comes back out of the shard and is released here.
  std::optional<InodeRef> surplus = inodes_->insert(addr, std::move(pin));
}

Result<void, FsError> VornFs::inside_repo(std::uint64_t parent, std::string_view verb, std::string_view path) const {
  // A parent other than the root or an organisation lies inside a repository, so the change is
  // allowed.
  if (parent != kRootIno && !ll_->is_org(parent)) return {};
  return Err(FsError(
      FsError::InvalidArgument{fmt::format("cannot {} {}: only names inside a repository can change", verb, path)}));
}

boost::asio::awaitable<Result<void, FsError>> VornFs::parent_inside_repo(std::string_view verb, std::string path) {
  auto parent = co_await resolve_parent(path);
  if (!parent) co_return Result<void, FsError>{};
  co_return inside_repo(parent->pin.addr(), verb, path);
}

}  // namespace vorn::core
