// Resolution of paths to pinned inodes: passes over the normalised names
// from the root, a link's target rewriting the path for the next pass.
#include <string>
#include <utility>

#include "platform/base/utf8.hpp"
#include "vorn_core/vorn_fs/named_failure.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"

namespace vorn::core {
namespace {

// The names [from, to) joined with "/".
std::string join_names(const PathNames& names, std::size_t from, std::size_t to) {
  // Names are separated by "/" and nothing is added at either end, so an empty range gives an
  // empty string; for names {a, b, c} with from 1 and to 3 the result is "b/c".
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('/');
    out.append(names[i]);
  }
  return out;
}

}  // namespace

// A pass starts at the root: it pins the root inode and sets `resolved` to the root path. If the
// root's attributes are ready at once, it goes on into advance_pass. Otherwise it parks the
// awaitable in `root_attr` and returns kRootAttr, so walk_on awaits it.
Result<VornFs::PassStep, FsError> VornFs::begin_pass(WalkPass& pass, bool follow) {
  VORN_TRY(pass.names, normalize_path(pass.path));
  pass.current = ll_->acquire_inode(kRootIno);
  pass.resolved = root_path();
  platform::rt::Begun<Result<InodeAttr, LlError>> root_attr = ll_->getattr_begin(kRootIno);
  auto* ready = std::get_if<Result<InodeAttr, LlError>>(&root_attr);
  if (!ready) {
    pass.root_attr.emplace(std::move(std::get<boost::asio::awaitable<Result<InodeAttr, LlError>>>(root_attr)));
    return PassStep::kRootAttr;
  }
  if (!*ready) return Err(FsError(std::move(*ready).error()));
  pass.attr = **ready;
  return advance_pass(pass, follow);
}

// Names are consumed from `pass.next` onward. A lookup that is ready at once is taken inline; a
// pending one is parked in `found` and reported as kLookup. The loop stops with kLink at a link to
// expand, or with kDone when no names are left; an empty path ends here at the root.
Result<VornFs::PassStep, FsError> VornFs::advance_pass(WalkPass& pass, bool follow) {
  while (pass.next < pass.names.size()) {
    // A name below a file or a link not followed: the caller's mistake,
    // the same wherever the file lives.
    if (pass.attr.itype != InodeType::Directory) return Err(FsError(FsError::NotDirectory{pass.resolved}));
    using Found = Result<std::pair<InodeRef, InodeAttr>, LlError>;
    platform::rt::Begun<Found> found = ll_->lookup_begin(pass.current.addr(), std::string(pass.names[pass.next]));
    Found* ready = std::get_if<Found>(&found);
    if (!ready) {
      pass.found.emplace(std::move(std::get<boost::asio::awaitable<Found>>(found)));
      return PassStep::kLookup;
    }
    // take_child moves `next` past the name only when the lookup succeeded, so on a failure `next`
    // still points at the name that failed.
    VORN_TRY(bool link, take_child(pass, std::move(*ready), follow));
    if (link) return PassStep::kLink;
  }
  return PassStep::kDone;
}

// The directory just searched is handed to retain_inode before the result is examined, so its pin
// is kept even when the lookup failed. A link is expanded when it is not the last name, or when it
// is last and `follow` is set. For "a/l/b" with l a link, l is expanded even when `follow` is
// false.
Result<bool, FsError> VornFs::take_child(WalkPass& pass, Result<std::pair<InodeRef, InodeAttr>, LlError> found,
                                         bool follow) {
  // A directory searched stays pinned in the map, whatever the lookup gave.
  retain_inode(std::move(pass.current));
  if (!found) {
    if (found.error().holds<LlError::PathNotFound>()) {
      // A link's target joined with nothing ends in "/": not part of the name.
      std::string_view shown = pass.path;
      while (shown.size() > 1 && shown.back() == '/') shown.remove_suffix(1);
      return Err(FsError(FsError::PathNotFound{std::string(shown)}));
    }
    return Err(FsError(std::move(found).error()));
  }
  auto [child, child_attr] = std::move(*found);
  const std::string_view name = pass.names[pass.next++];
  const bool last = pass.next == pass.names.size();
  if (child_attr.itype == InodeType::Symlink && (!last || follow)) {
    pass.link = std::move(child);
    return true;
  }
  // No separator is added when `resolved` already ends in "/", as the root path may, which avoids
  // a doubled slash.
  if (pass.resolved.back() != '/') pass.resolved.push_back('/');
  pass.resolved.append(name);
  pass.current = std::move(child);
  pass.attr = child_attr;
  return false;
}

// This is the fast path: a walk that never waits returns its result directly, with no links.
// Otherwise the heap-allocated pass is moved into the walk_on coroutine, which finishes it.
platform::rt::Begun<Result<Walked, FsError>> VornFs::walk_begin(std::string path, bool follow, bool keep_links) {
  auto pass = std::make_unique<WalkPass>();
  pass->path = std::move(path);
  pass->keep_links = keep_links;
  Result<PassStep, FsError> step = begin_pass(*pass, follow);
  if (!step) return Result<Walked, FsError>(Err(std::move(step).error()));
  if (*step == PassStep::kDone)
    return Result<Walked, FsError>(Walked{pass->attr, std::move(pass->current), std::move(pass->resolved), {}});
  return walk_on(std::move(pass), follow, *step);
}

boost::asio::awaitable<Result<Walked, FsError>> VornFs::walk_on(std::unique_ptr<WalkPass> pass, bool follow,
                                                               PassStep step) {
  // `asked` is set only at the first expansion, so a loop error names the path the caller gave and
  // not a path rewritten by a link.
  std::string asked;  // the caller's text, for a loop's error
  int expansions = 0;
  // Each round finishes whatever the current pass left pending: first the root's attributes, then
  // any lookups. It then either returns the result or expands the link it stopped at into a new
  // pass.
  for (;;) {
    if (step == PassStep::kRootAttr) {
      boost::asio::awaitable<Result<InodeAttr, LlError>> rest = std::move(*pass->root_attr);
      pass->root_attr.reset();
      auto root_attr = co_await std::move(rest);
      if (!root_attr) co_return Err(FsError(std::move(root_attr).error()));
      pass->attr = *root_attr;
      VORN_CO_TRY(step, advance_pass(*pass, follow));
    }
    while (step == PassStep::kLookup) {
      boost::asio::awaitable<Result<std::pair<InodeRef, InodeAttr>, LlError>> rest = std::move(*pass->found);
      pass->found.reset();
      auto found = co_await std::move(rest);
      VORN_CO_TRY(bool link, take_child(*pass, std::move(found), follow));
      if (link) {
        step = PassStep::kLink;
        break;
      }
      VORN_CO_TRY(step, advance_pass(*pass, follow));
    }
    if (step == PassStep::kDone) {
      co_return Walked{pass->attr, std::move(pass->current), std::move(pass->resolved), std::move(pass->links)};
    }

    if (expansions == 0) asked = pass->path;
    auto target_bytes = co_await ll_->readlink(pass->link);
    if (!target_bytes) co_return Err(FsError(std::move(target_bytes).error()));
    const std::string target(target_bytes->begin(), target_bytes->end());
    if (utf8_error_offset(target)) {
      co_return Err(FsError(FsError::InvalidArgument{"invalid UTF-8 in symlink target"}));
    }
    const PathNames& names = pass->names;
    // take_child has already moved `next` past the link's own name, so the link sits one name
    // back.
    const std::size_t at = pass->next - 1;  // the link's name
    const std::string rest = join_names(names, at + 1, names.size());
    std::string next_path;
    // An absolute target replaces everything before the link. A relative target is joined onto the
    // link's parent. For names {a, l, b} with l pointing to "x", the new path is the root plus
    // "a", joined with "x" and then "b".
    if (!target.empty() && target.front() == '/') {
      next_path = join_path(target, rest);
    } else {
      const std::string base = root_path() + join_names(names, 0, at);
      next_path = join_path(join_path(base, target), rest);
    }
    // The current node's pin, if owned, goes with the pass; the link's stays.
    // Kept only for a write that decides on them; otherwise the link's pin
    // goes with its pass.
    const bool keep_links = pass->keep_links;
    std::vector<InodeRef> links = std::move(pass->links);
    if (keep_links) links.push_back(std::move(pass->link));
    pass = std::make_unique<WalkPass>();
    pass->keep_links = keep_links;
    pass->links = std::move(links);
    // The count is checked before the new path is walked, so kMaxSymlinkExpansions expansions
    // succeed and the next one fails.
    if (++expansions > kMaxSymlinkExpansions) co_return Err(FsError(FsError::SymlinkLoop{asked}));
    pass->path = std::move(next_path);
    VORN_CO_TRY(step, begin_pass(*pass, follow));
  }
}

boost::asio::awaitable<Result<Walked, FsError>> VornFs::walk(std::string path, bool follow, bool keep_links) {
  // `path` is copied here rather than moved, because the caller's text is still needed to name it
  // in any error.
  platform::rt::Begun<Result<Walked, FsError>> begun = walk_begin(path, follow, keep_links);
  auto walked = co_await platform::rt::finish(std::move(begun));
  if (!walked) co_return Err(naming_path(std::move(walked).error(), path));
  co_return walked;
}

boost::asio::awaitable<Result<Resolved, FsError>> VornFs::resolve(std::string path) {
  VORN_CO_TRY(Walked walked, co_await walk(std::move(path), true));
  co_return Resolved{walked.attr, std::move(walked.pin)};
}

boost::asio::awaitable<Result<Resolved, FsError>> VornFs::resolve_no_follow(std::string path) {
  // Only the last name is left unexpanded, so links earlier in the path are still followed.
  VORN_CO_TRY(Walked walked, co_await walk(std::move(path), false));
  co_return Resolved{walked.attr, std::move(walked.pin)};
}

boost::asio::awaitable<Result<ResolvedParent, FsError>> VornFs::resolve_parent(std::string path) {
  VORN_CO_TRY(ParentSplit split, split_parent(path));
  std::string name(split.name);
  // Only the parent is resolved, following links; the last name is passed on as given, without a
  // lookup.
  VORN_CO_TRY(Resolved parent, co_await resolve(std::string(split.parent)));
  // Nothing is ever made or found below a file.
  if (parent.attr.itype != InodeType::Directory)
    co_return Err(FsError(FsError::NotDirectory{std::string(split.parent)}));
  co_return ResolvedParent{parent.attr, std::move(parent.pin), std::move(name)};
}

}  // namespace vorn::core
