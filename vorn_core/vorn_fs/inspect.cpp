// Read-only inspection of paths: existence, attributes, listings, the
// canonical path. Each releases the pin resolution gave it before it returns,
// except a listing, which keeps its directory's in the pin map.
#include <utility>

#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {
namespace {

std::vector<std::string> names_of(DirListing listing) {
  std::vector<std::string> names;
  names.reserve(listing.entries.size());
  for (DirEntry& e : listing.entries) names.push_back(std::move(e.name));
  return names;
}

std::vector<DirChild> children_of(DirListing listing) {
  std::vector<DirChild> children;
  children.reserve(listing.entries.size());
  for (DirEntry& e : listing.entries) children.push_back(DirChild{std::move(e.name), e.attr.itype});
  return children;
}

namespace rt = platform::rt;

// The listing of the resolved directory `dir`, converted by `convert`, or
// NotDirectory naming the caller's text. A listed directory stays in the
// pin map, as one a lookup ran in does: a directory listed again (a walk of
// a tree, repeated) then needs no new entry, and its going no longer makes
// every walk's memo stale.
template <class Out>
rt::Begun<Result<Out, FsError>> list_begin(VornFs& fs, VornLL& ll, const std::string& path, Resolved dir,
                                           Out (*convert)(DirListing)) {
  using Listed = Result<Out, FsError>;
  if (dir.attr.itype != InodeType::Directory) return Listed(Err(FsError(FsError::NotDirectory{path})));
  rt::Begun<Result<DirListing, LlError>> listing = ll.readdir_begin(dir.pin.addr());
  // The pin is held until the listing is done.
  return rt::then<Listed>(std::move(listing), [&fs, pin = std::move(dir.pin),
                                               convert](Result<DirListing, LlError> listing) mutable
                                                  -> rt::Begun<Listed> {
    if (!listing) return Listed(Err(FsError(std::move(listing).error())));
    fs.retain_inode(std::move(pin));
    return Listed(convert(std::move(*listing)));
  });
}

// The attributes `getattr` gives of the resolved inode.
rt::Begun<Result<InodeAttr, FsError>> attr_begin(VornLL& ll, InodeRef pin) {
  using Attr = Result<InodeAttr, FsError>;
  rt::Begun<Result<InodeAttr, LlError>> attr = ll.getattr_begin(pin.addr());
  return rt::then<Attr>(std::move(attr), [pin = std::move(pin)](Result<InodeAttr, LlError> attr) -> rt::Begun<Attr> {
    if (!attr) return Attr(Err(FsError(std::move(attr).error())));
    return Attr(*attr);
  });
}

// The attributes of what `walked` resolves to.
rt::Begun<Result<InodeAttr, FsError>> attr_after(VornLL& ll, rt::Begun<Result<Walked, FsError>> walked) {
  using Out = Result<InodeAttr, FsError>;
  return rt::then<Out>(std::move(walked), [&ll](Result<Walked, FsError> w) -> rt::Begun<Out> {
    if (!w) return Out(Err(std::move(w).error()));
    return attr_begin(ll, std::move(w->pin));
  });
}

// The listing of what `walked` resolves to, converted by `convert`; `path`
// is the caller's text, for NotDirectory.
template <class Out>
rt::Begun<Result<Out, FsError>> list_after(VornFs& fs, VornLL& ll, rt::Begun<Result<Walked, FsError>> walked,
                                           std::string path, Out (*convert)(DirListing)) {
  using Listed = Result<Out, FsError>;
  return rt::then<Listed>(std::move(walked),
                          [&fs, &ll, path = std::move(path), convert](Result<Walked, FsError> w) -> rt::Begun<Listed> {
                            if (!w) return Listed(Err(std::move(w).error()));
                            return list_begin(fs, ll, path, Resolved{w->attr, std::move(w->pin)}, convert);
                          });
}

}  // namespace

rt::Begun<bool> VornFs::exists_begin(std::string path) {
  return rt::then<bool>(walk_begin(std::move(path), true),
                        [](Result<Walked, FsError> w) -> rt::Begun<bool> { return w.has_value(); });
}

rt::Begun<Result<InodeAttr, FsError>> VornFs::stat_begin(std::string path) {
  using Attr = Result<InodeAttr, FsError>;
  rt::Begun<Attr> first = attr_after(*ll_, walk_begin(path, true));
  // A path not seen here may be another writer's: the service is asked once
  // before it is said to be missing.
  return rt::then<Attr>(std::move(first), [this, path = std::move(path)](Attr attr) mutable -> rt::Begun<Attr> {
    if (attr || !attr.error().holds<FsError::PathNotFound>() || !edits_change(path)) return attr;
    return stat_asking(std::move(path));
  });
}

bool VornFs::edits_change(const std::string& path) const {
  auto names = normalize_path(path);
  if (!names || names->size() < 2) return false;
  return ll_->edits_change(std::string((*names)[0]), std::string((*names)[1]));
}

boost::asio::awaitable<Result<InodeAttr, FsError>> VornFs::stat_asking(std::string path) {
  co_await ask_service_for(path, true);
  rt::Begun<Result<InodeAttr, FsError>> again = attr_after(*ll_, walk_begin(std::move(path), true));
  co_return co_await rt::finish(std::move(again));
}

rt::Begun<Result<InodeAttr, FsError>> VornFs::lstat_begin(std::string path) {
  return attr_after(*ll_, walk_begin(std::move(path), false));
}

rt::Begun<Result<std::vector<std::string>, FsError>> VornFs::readdir_names_begin(std::string path) {
  rt::Begun<Result<Walked, FsError>> walked = walk_begin(path, true);
  return list_after(*this, *ll_, std::move(walked), std::move(path), &names_of);
}

rt::Begun<Result<std::vector<DirChild>, FsError>> VornFs::readdir_begin(std::string path) {
  rt::Begun<Result<Walked, FsError>> walked = walk_begin(path, true);
  return list_after(*this, *ll_, std::move(walked), std::move(path), &children_of);
}

rt::Begun<Result<std::string, FsError>> VornFs::realpath_begin(std::string path) {
  using Out = Result<std::string, FsError>;
  return rt::then<Out>(walk_begin(std::move(path), true), [](Result<Walked, FsError> w) -> rt::Begun<Out> {
    if (!w) return Out(Err(std::move(w).error()));
    return Out(std::move(w->path));
  });
}

boost::asio::awaitable<bool> VornFs::exists(std::string path) {
  rt::Begun<bool> begun = exists_begin(std::move(path));
  co_return co_await rt::finish(std::move(begun));
}

boost::asio::awaitable<Result<InodeAttr, FsError>> VornFs::stat(std::string path) {
  rt::Begun<Result<InodeAttr, FsError>> begun = stat_begin(std::move(path));
  co_return co_await rt::finish(std::move(begun));
}

boost::asio::awaitable<Result<InodeAttr, FsError>> VornFs::lstat(std::string path) {
  rt::Begun<Result<InodeAttr, FsError>> begun = lstat_begin(std::move(path));
  co_return co_await rt::finish(std::move(begun));
}

boost::asio::awaitable<Result<std::vector<std::string>, FsError>> VornFs::readdir_names(std::string path) {
  rt::Begun<Result<std::vector<std::string>, FsError>> begun = readdir_names_begin(std::move(path));
  co_return co_await rt::finish(std::move(begun));
}

boost::asio::awaitable<Result<std::vector<DirChild>, FsError>> VornFs::readdir(std::string path) {
  rt::Begun<Result<std::vector<DirChild>, FsError>> begun = readdir_begin(std::move(path));
  co_return co_await rt::finish(std::move(begun));
}

boost::asio::awaitable<Result<std::string, FsError>> VornFs::realpath(std::string path) {
  rt::Begun<Result<std::string, FsError>> begun = realpath_begin(std::move(path));
  co_return co_await rt::finish(std::move(begun));
}

Result<void, FsError> VornFs::link(std::string_view, std::string_view) {
  return Err(FsError(FsError::Unsupported{"hard links"}));
}

}  // namespace vorn::core
