#include "vorn_core/vorn_fs/vorn_fs.hpp"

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
  notifier->attach(ll);
  InodeRef root = ll->acquire_inode(kRootIno);
  co_return std::shared_ptr<VornFs>(new VornFs(std::move(ll), std::move(root), std::move(inodes)));
}

boost::asio::awaitable<Result<std::shared_ptr<VornFs>, FsError>> VornFs::create(VornFsConfig config) {
  return create(std::move(config), VornLL::Options{});
}

void VornFs::retain_inode(InodeRef pin) {
  if (!pin.counted()) return;
  const std::uint64_t addr = pin.addr();
  // Most numbers are there already: then `pin` is released on return, with
  // no write to the map.
  if (inodes_->contains(addr)) return;
  // A replaced pin comes back out of the shard and is released here.
  std::optional<InodeRef> surplus = inodes_->insert(addr, std::move(pin));
}

}  // namespace vorn::core
