/*
 * Turns path text into lists of names and parent/name splits without looking at any inode, and
 * every returned view is a slice of the caller's text. `for_each_piece` is the one splitter: it
 * skips runs of "/" and hands each non-empty piece to a callback. `normalize` runs
 * `check_path_bounds` first, then drops "." pieces, pops a name for "..", and rejects bad UTF-8 or
 * NUL. `normalize_path` uses strict mode and also refuses git directory names, while
 * `normalize_path_lexical` does neither. `split_parent` uses the same splitter to find the last
 * component.
 */
#include "vorn_core/vorn_fs/fs_path.hpp"

#include <fmt/format.h>

#include "platform/base/utf8.hpp"
#include "vorn_core/vorn_data/git_names.hpp"  // vocabulary (README, Layout)

namespace vorn::core {
namespace {

bool is_utf8(std::string_view s) { return !utf8_error_offset(s).has_value(); }

FsError invalid(std::string message) { return FsError(FsError::InvalidArgument{std::move(message)}); }

FsError reserved(std::string_view path) { return FsError(FsError::InvalidPath{std::string(path), kReservedGitName}); }

// Calls `f(piece)` for every non-empty piece between separators.
template <class F>
void for_each_piece(std::string_view path, F f) {
  std::size_t i = 0;
  // Example: "//a/b/" yields "a" then "b"; a text of only separators yields nothing.
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    const std::size_t end = path.find('/', i);
    const std::size_t stop = end == std::string_view::npos ? path.size() : end;
    f(path.substr(i, stop - i));
    i = stop;
  }
}

Result<PathNames, FsError> normalize(std::string_view path, bool strict) {
  if (path.empty() || path.front() != '/') {
    return Err(invalid(fmt::format("path must be absolute, got '{}'", path)));
  }
  // The bounds check comes first, so an oversized path fails with NameTooLong even if a later
  // piece is also invalid.
  VORN_TRY_VOID(check_path_bounds(path));
  PathNames names;
  std::optional<FsError> failure;
  for_each_piece(path, [&](std::string_view piece) {
    // A callback cannot stop the walk, so once a failure is recorded every later piece is ignored.
    if (failure || piece == ".") return;
    if (piece == "..") {
      if (!names.empty()) {
        names.pop_back();
      } else if (strict) {
        failure = invalid("cannot navigate above root directory");
      }
      return;
    }
    if (!is_utf8(piece)) {
      failure = invalid("invalid UTF-8 in path component");
      return;
    }
    if (piece.find('\0') != std::string_view::npos) {
      failure = invalid("NUL byte in path component");
      return;
    }
    names.push_back(piece);
  });
  if (failure) return Err(std::move(*failure));
  return names;
}

}  // namespace

Result<PathNames, FsError> normalize_path(std::string_view path) {
  VORN_TRY(PathNames names, normalize(path, true));
  for (std::string_view name : names)
    if (is_git_dir_name(name)) return Err(reserved(path));
  return names;
}

Result<PathNames, FsError> normalize_path_lexical(std::string_view path) { return normalize(path, false); }

Result<void, FsError> check_path_bounds(std::string_view path) {
  if (path.size() > kMaxPathBytes) return Err(FsError(FsError::NameTooLong{path.size(), kMaxPathBytes}));
  std::uint64_t pieces = 0;
  std::optional<FsError> failure;
  for_each_piece(path, [&](std::string_view piece) {
    if (failure) return;
    if (piece.size() > kMaxNameBytes) failure = FsError(FsError::NameTooLong{piece.size(), kMaxNameBytes});
    // Pieces that are "." or ".." are not counted, so "/a/b/.." counts 2.
    if (piece != "." && piece != "..") ++pieces;
  });
  if (failure) return Err(std::move(*failure));
  // Organisation and repository, then the names below the root.
  if (pieces > kMaxRepoDepth + 2) return Err(FsError(FsError::NameTooLong{pieces - 2, kMaxRepoDepth}));
  return {};
}

Result<void, FsError> check_reachable_depth(std::string_view path) {
  VORN_TRY(PathNames names, normalize_path(path));
  // The organisation and repository are not counted: "/acme/site/a" has depth 1, and "/acme" has
  // depth 0.
  const std::uint64_t depth = names.size() > 2 ? names.size() - 2 : 0;
  if (depth > kMaxRepoDepth) return Err(FsError(FsError::NameTooLong{depth, kMaxRepoDepth}));
  return {};
}

std::string root_path() { return "/"; }

Result<ParentSplit, FsError> split_parent(std::string_view path) {
  // The last component: "." pieces are dropped, except a relative path's
  // leading one, which stands for its start.
  std::optional<std::string_view> last;
  bool first = true;
  for_each_piece(path, [&](std::string_view piece) {
    // Only a relative path's first piece is kept when it is ".", so the path "." reaches the "no
    // file name" error below.
    const bool leading_dot = first && path.front() != '/';
    first = false;
    if (piece == "." && !leading_dot) return;
    last = piece;
  });
  if (!last) return Err(invalid("path has no parent directory"));
  if (*last == ".." || *last == ".") return Err(invalid("path has no file name component"));
  if (!is_utf8(*last)) return Err(invalid("invalid UTF-8 in path component"));
  if (last->find('\0') != std::string_view::npos) return Err(invalid("NUL byte in path component"));
  if (is_git_dir_name(*last)) return Err(reserved(path));

  // `last` points into `path`, so its offset gives the text before it: "/a/b/" becomes "/a/" and
  // then "/a".
  std::string_view parent = path.substr(0, static_cast<std::size_t>(last->data() - path.data()));
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  // For "/b" the trimmed parent is empty, so the root "/" is restored.
  if (parent.empty() && path.front() == '/') parent = path.substr(0, 1);
  return ParentSplit{parent, *last};
}

std::string join_path(std::string_view a, std::string_view b) {
  // An absolute `b` replaces `a` entirely, as a link target starting at the root does.
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

}  // namespace vorn::core
