/*
 * Renders each FsError alternative as the one-line message that callers of the file system see, by
 * visiting the variant with one formatter per alternative. Inode-layer errors and faults append
 * their own text with no prefix.
 */
#include "vorn_core/errors/fs_error.hpp"

#include <fmt/format.h>

#include <iterator>

#include "platform/base/overload.hpp"

namespace vorn::core {
void FsError::display(std::string& out, bool alternate) const {
  // A back inserter, so every branch appends after any text already in out.
  auto it = std::back_inserter(out);
  // Each branch appends to out; for example NameTooLong{300, 255} gives "name too long: 300 >
  // 255". The LlError and Fault branches write straight into out, and only they receive the
  // alternate flag.
  std::visit(Overload{
                 [&](const InvalidPath& e) { fmt::format_to(it, "invalid path {}: {}", e.path, e.reason); },
                 [&](const NonUtf8Path& e) { fmt::format_to(it, "path contains non-UTF-8: {}", e.path); },
                 [&](const PathNotFound& e) { fmt::format_to(it, "path not found: {}", e.path); },
                 [&](const PathExists& e) { fmt::format_to(it, "path already exists: {}", e.path); },
                 [&](const IsDirectory& e) { fmt::format_to(it, "path is a directory: {}", e.path); },
                 [&](const NotDirectory& e) { fmt::format_to(it, "path is not a directory: {}", e.path); },
                 [&](const NotEmpty& e) { fmt::format_to(it, "path is not empty: {}", e.path); },
                 [&](const SymlinkLoop& e) { fmt::format_to(it, "symlink loop resolving {}", e.path); },
                 [&](const InvalidArgument& e) { fmt::format_to(it, "invalid argument: {}", e.message); },
                 [&](const NameTooLong& e) { fmt::format_to(it, "name too long: {} > {}", e.len, e.max); },
                 [&](const Unsupported& e) { fmt::format_to(it, "'{}' is not supported", e.feature); },
                 [&](const LlError& e) { e.display(out, alternate); },
                 [&](const Fault& f) { f.display(out, alternate); },
             },
             variant());
}

}  // namespace vorn::core
