// `VornFs`: the path layer. It owns the inode layer `VornLL`, turns absolute
// "/"-separated paths into pinned inodes (symbolic links expanded, at most 31
// expansions per resolution) and composes the inode layer's per-inode
// operations into whole-file operations and inspections on paths.
//
// Always held by `std::shared_ptr` (`create`); any number of operations may
// run at once, also on one path. It keeps no lock of its own: the inode
// layer synchronises itself, and the pin map (one pin per directory inode a
// walk passed through) is a concurrent map shared with the inode layer's
// notifier (`FsCacheNotifier`), which may drop entries at any time; nothing
// here depends on an entry staying. No map lock is held across an await and
// no pin is released under one. Coroutines complete on the awaiting
// coroutine's executor.
//
// Error texts name the path as the caller gave it, except PathNotFound after
// a link was expanded, which names the rewritten path of the failing pass.
//
// Sections: construction and the pin map (vorn_fs.cpp), resolution
// (walk.cpp), inspection (inspect.cpp), whole-file reads (file_reads.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/rt/broadcast.hpp"
#include "vorn_core/config/config.hpp"
#include "vorn_core/errors/fs_error.hpp"
#include "vorn_core/vorn_fs/fs_cache_notifier.hpp"
#include "vorn_core/vorn_fs/fs_path.hpp"
#include "vorn_core/vorn_ll/inode_attr.hpp"
#include "vorn_core/vorn_ll/inode_ref.hpp"
#include "vorn_core/vorn_ll/vorn_ll.hpp"

namespace vorn::core {

// Symbolic link expansions one resolution may make; one more is a loop.
inline constexpr int kMaxSymlinkExpansions = 31;
// Modes of what the path layer creates.
inline constexpr std::uint32_t kNewFileMode = 0644;
inline constexpr std::uint32_t kNewDirMode = 0755;

// A resolved path: the inode's attributes and a pin the caller owns.
struct Resolved {
  InodeAttr attr;
  InodeRef pin;
};
// What `walk` found, with the path it resolved to: "/" and the names
// descended into in the last pass (no ".", no "..", no expanded link).
struct Walked {
  InodeAttr attr;
  InodeRef pin;
  std::string path;
};
// The parent directory of a path (not checked to be a directory) and the
// path's last name.
struct ResolvedParent {
  InodeAttr attr;
  InodeRef pin;
  std::string name;
};
// One entry of a typed listing.
struct DirChild {
  std::string name;
  InodeType itype = InodeType::File;
  friend bool operator==(const DirChild&, const DirChild&) = default;
};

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

  // ---- resolution (walk.cpp)
  //
  // Paths are normalised by their text first (normalize_path), and every
  // pass of a walk starts from the root. Each directory a lookup ran in is
  // kept in the pin map; files and links are never kept there. Every pin a
  // failed walk still owns is released.

  // Resolves `path`, expanding every link met before the last name and,
  // when `follow`, a link in the last name too; a link's target replaces the
  // names up to it and the walk starts again from the root. Errors:
  // normalize_path's; PathNotFound (the failing pass's path text);
  // SymlinkLoop (the caller's path) on expansion 32; InvalidArgument
  // "invalid UTF-8 in symlink target"; Ll with any other inode-layer error.
  [[nodiscard]] boost::asio::awaitable<Result<Walked, FsError>> walk(std::string path, bool follow);
  // `walk` following a final link.
  [[nodiscard]] boost::asio::awaitable<Result<Resolved, FsError>> resolve(std::string path);
  // `walk` not following a final link (links before it are followed).
  [[nodiscard]] boost::asio::awaitable<Result<Resolved, FsError>> resolve_no_follow(std::string path);
  // Splits off the last name (split_parent) and resolves the rest with
  // `resolve`. Errors: split_parent's, then resolve's (a relative path
  // fails there, naming its parent part).
  [[nodiscard]] boost::asio::awaitable<Result<ResolvedParent, FsError>> resolve_parent(std::string path);

  // ---- inspection (inspect.cpp)

  // Whether `path` resolves (links followed); any error reads as false.
  [[nodiscard]] boost::asio::awaitable<bool> exists(std::string path);
  // The attributes the inode layer reports now for what `path` resolves to
  // (final link followed). Errors: resolution's; Ll from the attribute read.
  [[nodiscard]] boost::asio::awaitable<Result<InodeAttr, FsError>> stat(std::string path);
  // As `stat`, but a final link's own attributes.
  [[nodiscard]] boost::asio::awaitable<Result<InodeAttr, FsError>> lstat(std::string path);
  // The names of a directory, in the inode layer's order (a link to a
  // directory lists the directory). Errors: resolution's; NotDirectory (the
  // caller's text) when it is not a directory; Ll from the listing.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::string>, FsError>> readdir_names(std::string path);
  // As `readdir_names`, with each entry's kind.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<DirChild>, FsError>> readdir(std::string path);
  // The walk's resolved path (every link expanded). Errors: resolution's.
  [[nodiscard]] boost::asio::awaitable<Result<std::string, FsError>> realpath(std::string path);
  // Always Unsupported "hard links"; the paths are not looked at.
  [[nodiscard]] boost::asio::awaitable<Result<void, FsError>> link(std::string existing, std::string new_path);

  // ---- whole-file reads (file_reads.cpp)

  // The file's bytes: read from offset 0 in pieces of at most 4 MiB up to
  // the size resolution reported (less if the file shrank). Errors:
  // resolution's; IsDirectory (path); Ll from open or read.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::uint8_t>, FsError>> read_file(std::string path);
  // `read_file` in a buffer whose capacity is its length.
  [[nodiscard]] boost::asio::awaitable<Result<std::vector<std::uint8_t>, FsError>> read(std::string path);
  // A new receiver of the repository's multiplayer events; none when the
  // repository has no state or is not in a multiplayer session. Creates no
  // state and never fails.
  std::optional<platform::rt::BroadcastReceiver<MpEvent>> mp_events(const std::string& org,
                                                                    const std::string& repo) const;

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
