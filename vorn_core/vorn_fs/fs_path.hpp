// Path texts of the path layer: lexical normalisation of absolute
// "/"-separated paths into lists of names, the split of a path into its
// parent text and last name, and the join used when a symbolic link's target
// replaces part of a path. Nothing here looks at an inode.
//
// Pure functions over the caller's text; the returned names are slices of
// that text, valid while it lives. Thread-safe.
//
// Example:
//   auto names = normalize_path("/acme//site/./a/../b/");   // {"acme", "site", "b"}
//   auto lexical = normalize_path_lexical("/../x");          // {"x"}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "vorn_core/errors/fs_error.hpp"

namespace vorn::core {

// Names from the root, without "." or "..".
using PathNames = std::vector<std::string_view>;

// Why a path naming ".git" (any letter case) is refused: git will not check
// out a tree holding such a name.
inline constexpr std::string_view kReservedGitName = "'.git' is a reserved name";

// The path split as a POSIX path is: runs of "/" are one separator, a
// trailing "/" and "." pieces are dropped; ".." removes the last name.
// Errors (InvalidArgument): "path must be absolute, got '{}'" (empty or
// relative, with the path), "cannot navigate above root directory" (".."
// with no name left), "invalid UTF-8 in path component", "NUL byte in path
// component"; InvalidPath (the path, kReservedGitName) when a name left is
// ".git" in any letter case.
[[nodiscard]] Result<PathNames, FsError> normalize_path(std::string_view path);
// As normalize_path, but ".." at the root stays at the root, and ".git" is
// accepted (only texts are computed from it).
[[nodiscard]] Result<PathNames, FsError> normalize_path_lexical(std::string_view path);

// The deepest name below a repository root that every later operation can
// still reach (each walks up to the root a bounded number of steps).
inline constexpr std::uint64_t kMaxRepoDepth = 4095;
// NameTooLong when `path` (absolute: organisation, repository, names)
// names something deeper than that; the normalisation's errors.
[[nodiscard]] Result<void, FsError> check_reachable_depth(std::string_view path);

// The longest path text and path component the path layer takes: room for
// the deepest reachable name, while work that grows with a path (a walk, a
// search for the nearest existing parent) stays small.
inline constexpr std::uint64_t kMaxPathBytes = 32 * 1024;
inline constexpr std::uint64_t kMaxNameBytes = 1024;
// NameTooLong (len, max) when `path` is longer than kMaxPathBytes, has a
// component longer than kMaxNameBytes, or more components than the deepest
// reachable name needs (then len is the depth below the repository, as in
// check_reachable_depth). Linear in the text; checked before any other work
// on a path: normalize_path and normalize_path_lexical fail with it.
[[nodiscard]] Result<void, FsError> check_path_bounds(std::string_view path);

// "/".
std::string root_path();

// A path cut before its last component ("." pieces do not count, ".." does).
struct ParentSplit {
  std::string_view parent;  // the text before the last component, less the separators before it
  std::string_view name;    // the last component
};
// /a/b and /a/b/ give (/a, b); /b gives (/, b); a gives ("", a). Errors
// (InvalidArgument): "path has no parent directory" (no component: "" or
// "/"), "path has no file name component" (the last component is ".." or
// "."), "invalid UTF-8 in path component", "NUL byte in path component";
// InvalidPath (the path, kReservedGitName) for a last component ".git" in
// any letter case. The parent is not checked to be absolute here; resolving
// it does that.
[[nodiscard]] Result<ParentSplit, FsError> split_parent(std::string_view path);

// `b` when it starts with "/"; otherwise `a`, a "/" unless `a` ends with
// one, then `b` (so an empty `b` leaves a trailing "/").
std::string join_path(std::string_view a, std::string_view b);

}  // namespace vorn::core
