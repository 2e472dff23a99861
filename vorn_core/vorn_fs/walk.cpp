// Resolution of paths to pinned inodes: passes over the normalised names
// from the root, a link's target rewriting the path for the next pass.
#include <string>
#include <utility>

#include "platform/base/utf8.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {
namespace {

// The names [from, to) joined with "/".
std::string join_names(const PathNames& names, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('/');
    out.append(names[i]);
  }
  return out;
}

}  // namespace

boost::asio::awaitable<Result<Walked, FsError>> VornFs::walk(std::string path, bool follow) {
  const std::string asked = path;
  std::string pass_path = std::move(path);
  int expansions = 0;
  for (;;) {
    // `names` are slices of `pass_path`, which stays put until the pass ends.
    VORN_CO_TRY(PathNames names, normalize_path(pass_path));
    InodeRef current = ll_->acquire_inode(kRootIno);
    auto root_attr = co_await ll_->getattr(current);
    if (!root_attr) co_return Err(FsError(std::move(root_attr).error()));
    InodeAttr current_attr = *root_attr;
    std::string resolved = root_path();
    std::optional<std::string> next_path;

    for (std::size_t i = 0; i < names.size(); ++i) {
      // A name below a file or a link not followed: the caller's mistake,
      // the same wherever the file lives.
      if (current_attr.itype != InodeType::Directory) co_return Err(FsError(FsError::NotDirectory{resolved}));
      // Most names of a warm walk are registered: no task step for those.
      std::string name(names[i]);
      std::optional<Result<std::pair<InodeRef, InodeAttr>, LlError>> looked;
      if (auto warm = ll_->lookup_warm(current.addr(), name))
        looked.emplace(std::move(*warm));
      else
        looked.emplace(co_await ll_->lookup(current, std::move(name)));
      Result<std::pair<InodeRef, InodeAttr>, LlError>& found = *looked;
      // A directory searched stays pinned in the map, whatever the lookup gave.
      if (current_attr.itype == InodeType::Directory) retain_inode(std::move(current));
      if (!found) {
        if (found.error().holds<LlError::PathNotFound>()) co_return Err(FsError(FsError::PathNotFound{pass_path}));
        co_return Err(FsError(std::move(found).error()));
      }
      auto [child, child_attr] = std::move(*found);
      const bool last = i + 1 == names.size();
      if (child_attr.itype != InodeType::Symlink || (last && !follow)) {
        if (resolved.back() != '/') resolved.push_back('/');
        resolved.append(names[i]);
        current = std::move(child);  // releases the previous node's pin if the walk still owned it
        current_attr = child_attr;
        continue;
      }

      auto target_bytes = co_await ll_->readlink(child);
      if (!target_bytes) co_return Err(FsError(std::move(target_bytes).error()));
      const std::string target(target_bytes->begin(), target_bytes->end());
      if (utf8_error_offset(target)) {
        co_return Err(FsError(FsError::InvalidArgument{"invalid UTF-8 in symlink target"}));
      }
      const std::string rest = join_names(names, i + 1, names.size());
      if (!target.empty() && target.front() == '/') {
        next_path = join_path(target, rest);
      } else {
        const std::string base = root_path() + join_names(names, 0, i);
        next_path = join_path(join_path(base, target), rest);
      }
      break;  // the link's pin and the current node's, if owned, go with this scope
    }

    if (!next_path) co_return Walked{current_attr, std::move(current), std::move(resolved)};
    if (++expansions > kMaxSymlinkExpansions) co_return Err(FsError(FsError::SymlinkLoop{asked}));
    pass_path = std::move(*next_path);
  }
}

boost::asio::awaitable<Result<Resolved, FsError>> VornFs::resolve(std::string path) {
  VORN_CO_TRY(Walked walked, co_await walk(std::move(path), true));
  co_return Resolved{walked.attr, std::move(walked.pin)};
}

boost::asio::awaitable<Result<Resolved, FsError>> VornFs::resolve_no_follow(std::string path) {
  VORN_CO_TRY(Walked walked, co_await walk(std::move(path), false));
  co_return Resolved{walked.attr, std::move(walked.pin)};
}

boost::asio::awaitable<Result<ResolvedParent, FsError>> VornFs::resolve_parent(std::string path) {
  VORN_CO_TRY(ParentSplit split, split_parent(path));
  std::string name(split.name);
  VORN_CO_TRY(Resolved parent, co_await resolve(std::string(split.parent)));
  // Nothing is ever made or found below a file.
  if (parent.attr.itype != InodeType::Directory) co_return Err(FsError(FsError::NotDirectory{std::string(split.parent)}));
  co_return ResolvedParent{parent.attr, std::move(parent.pin), std::move(name)};
}

}  // namespace vorn::core
