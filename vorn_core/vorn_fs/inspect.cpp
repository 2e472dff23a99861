// Read-only inspection of paths: existence, attributes, listings, the
// canonical path. Each releases the pin resolution gave it before it returns,
// except a listing, which keeps its directory's in the pin map.
#include <utility>

#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {
namespace {

// The directory's listing, or NotDirectory naming the caller's text. A
// listed directory stays in the pin map, as one a lookup ran in does: a
// directory listed again (a walk of a tree, repeated) then needs no new
// entry, and its going no longer makes every walk's memo stale.
boost::asio::awaitable<Result<DirListing, FsError>> list_resolved(VornFs& fs, VornLL& ll, std::string path,
                                                                  Resolved dir) {
  if (dir.attr.itype != InodeType::Directory) co_return Err(FsError(FsError::NotDirectory{std::move(path)}));
  auto listing = co_await ll.readdir(dir.pin);
  if (!listing) co_return Err(FsError(std::move(listing).error()));
  fs.retain_inode(std::move(dir.pin));
  co_return std::move(*listing);
}

}  // namespace

boost::asio::awaitable<bool> VornFs::exists(std::string path) {
  auto resolved = co_await resolve(std::move(path));
  co_return resolved.has_value();
}

boost::asio::awaitable<Result<InodeAttr, FsError>> VornFs::stat(std::string path) {
  VORN_CO_TRY(Resolved resolved, co_await resolve(std::move(path)));
  auto attr = co_await ll_->getattr(resolved.pin);
  if (!attr) co_return Err(FsError(std::move(attr).error()));
  co_return *attr;
}

boost::asio::awaitable<Result<InodeAttr, FsError>> VornFs::lstat(std::string path) {
  VORN_CO_TRY(Resolved resolved, co_await resolve_no_follow(std::move(path)));
  auto attr = co_await ll_->getattr(resolved.pin);
  if (!attr) co_return Err(FsError(std::move(attr).error()));
  co_return *attr;
}

boost::asio::awaitable<Result<std::vector<std::string>, FsError>> VornFs::readdir_names(std::string path) {
  VORN_CO_TRY(Resolved dir, co_await resolve(path));
  VORN_CO_TRY(DirListing listing, co_await list_resolved(*this, *ll_, std::move(path), std::move(dir)));
  std::vector<std::string> names;
  names.reserve(listing.entries.size());
  for (DirEntry& e : listing.entries) names.push_back(std::move(e.name));
  co_return names;
}

boost::asio::awaitable<Result<std::vector<DirChild>, FsError>> VornFs::readdir(std::string path) {
  VORN_CO_TRY(Resolved dir, co_await resolve(path));
  VORN_CO_TRY(DirListing listing, co_await list_resolved(*this, *ll_, std::move(path), std::move(dir)));
  std::vector<DirChild> children;
  children.reserve(listing.entries.size());
  for (DirEntry& e : listing.entries) children.push_back(DirChild{std::move(e.name), e.attr.itype});
  co_return children;
}

boost::asio::awaitable<Result<std::string, FsError>> VornFs::realpath(std::string path) {
  VORN_CO_TRY(Walked walked, co_await walk(std::move(path), true));
  co_return std::move(walked.path);
}

boost::asio::awaitable<Result<void, FsError>> VornFs::link(std::string, std::string) {
  co_return Err(FsError(FsError::Unsupported{"hard links"}));
}

}  // namespace vorn::core
