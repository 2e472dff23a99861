// `VornFs`: the path layer. It owns the inode layer `VornLL`, turns absolute
// "/"-separated paths into pinned inodes (symbolic links expanded, at most 31
// expansions per resolution) and composes the inode layer's per-inode
// operations into whole-file operations and inspections on paths.
//
// Always held by `std::shared_ptr` (`create`); any number of operations may
// run at once, also on one path. It keeps no lock of its own besides the
// per-file append locks: the inode layer synchronises itself, and the pin
// map (one pin per directory inode a walk passed through, plus the leaf of
// each recursive mkdir) is a concurrent map shared with the inode layer's
// notifier (`FsCacheNotifier`), which may drop entries at any time; nothing
// here depends on an entry staying. No map lock is held across an await and
// no pin is released under one. Coroutines complete on the awaiting
// coroutine's executor.
//
// Sections: construction and the pin map (vorn_fs.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "platform/base/result.hpp"
#include "vorn_core/config/config.hpp"
#include "vorn_core/errors/fs_error.hpp"
#include "vorn_core/vorn_fs/fs_cache_notifier.hpp"
#include "vorn_core/vorn_fs/fs_path.hpp"
#include "vorn_core/vorn_ll/inode_ref.hpp"
#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

class VornFs {
 public:
  // ---- construction and the pin map (vorn_fs.cpp)

  // Builds the inode layer over `config` with this layer's pin map as its
  // notifier, and pins the root for the object's life. Errors: Ll with the
  // inode layer's construction error.
  [[nodiscard]] static boost::asio::awaitable<Result<std::shared_ptr<VornFs>, FsError>> create(
      VornFsConfig config, VornLL::Options options);
  // With the production doors to the service and the system's own runtime.
  [[nodiscard]] static boost::asio::awaitable<Result<std::shared_ptr<VornFs>, FsError>> create(VornFsConfig config);

  VornFs(const VornFs&) = delete;
  VornFs& operator=(const VornFs&) = delete;

  // Keeps `pin` in the pin map: the map holds one pin per inode number, so a
  // pin of a number already there is released (outside the map's lock). A
  // pin that counts nothing is dropped.
  void retain_inode(InodeRef pin);

  const std::shared_ptr<VornLL>& ll() const { return ll_; }
  const PinMap& pins() const { return *inodes_; }

 private:
  VornFs(std::shared_ptr<VornLL> ll, InodeRef root, std::shared_ptr<PinMap> inodes)
      : ll_(std::move(ll)), root_ref_(std::move(root)), inodes_(std::move(inodes)) {}

  // Constant after construction. Declared so that destruction drops the map
  // handle, then the root's pin, then the inode layer.
  const std::shared_ptr<VornLL> ll_;
  InodeRef root_ref_;
  const std::shared_ptr<PinMap> inodes_;
};

}  // namespace vorn::core
