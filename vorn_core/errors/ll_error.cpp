/*
 * Renders every LlError alternative as display and debug text, and builds the inode layer's
 * converted errors: a backend path refusal restated as Refused with a full path, a heap failure
 * turned into a system or internal fault, and an internal fault from a message. The display and
 * debug visitors cover the same alternatives in variant order. DataError and Fault delegate to
 * their own formatters, so their text passes through unchanged. Source locations are passed in
 * from callers, so each fault records where it was raised rather than a position in this file.
 */
#include "vorn_core/errors/ll_error.hpp"

#include <fmt/format.h>

#include <iterator>

#include "platform/base/overload.hpp"
#include "vorn_core/errors/heap_error.hpp"

namespace vorn::core {
void LlError::display(std::string& out, bool alternate) const {
  auto it = std::back_inserter(out);
  // Inode numbers print in decimal; for example PathNotFound{5, "a.txt"} displays "'a.txt' not
  // found in inode 5".
  std::visit(Overload{
                 [&](const NotRepoInterior& e) { fmt::format_to(it, "inode {} is not a repo child", e.addr); },
                 [&](const OutsideRepoInterior& e) {
                   fmt::format_to(it, "inode {} is outside any repo interior", e.addr);
                 },
                 [&](const PathNotFound& e) { fmt::format_to(it, "'{}' not found in inode {}", e.name, e.parent); },
                 [&](const NotEmpty& e) { fmt::format_to(it, "'{}' in inode {} is not empty", e.name, e.parent); },
                 [&](const SymlinkLoop&) { out += "symlink loop"; },
                 [&](const IsDirectory& e) { fmt::format_to(it, "inode {} is a directory", e.addr); },
                 [&](const NotDirectory& e) { fmt::format_to(it, "inode {} is not a directory", e.addr); },
                 [&](const Unsupported& e) { fmt::format_to(it, "'{}' is not supported", e.what); },
                 [&](const Posix& e) { fmt::format_to(it, "posix errno {}", e.code); },
                 [&](const NotMounted& e) {
                   // Positional arguments reuse org and repo: org "acme" and repo "site" give
                   // "repo 'acme/site' is not mounted; run `vorn repo open site --org acme` to
                   // mount".
                   fmt::format_to(it, "repo '{0}/{1}' is not mounted; run `vorn repo open {1} --org {0}` to mount",
                                  e.org, e.repo);
                 },
                 [&](const Stale& e) { fmt::format_to(it, "inode {} is stale (detached)", e.addr); },
                 [&](const InvalidArgument& e) { fmt::format_to(it, "invalid argument: {}", e.what); },
                 [&](const MalformedConflict& e) {
                   fmt::format_to(it,
                                  "the service's conflict for inode {} has {} sides and {} bases: a conflict needs one "
                                  "more side than bases",
                                  e.addr, e.sides, e.bases);
                 },
                 [&](const Refused& e) {
                   // Refused speaks in the path layer's words, using the same texts FsError uses
                   // for the same cases; e.path already holds the full /org/repo/... path.
                   switch (e.why) {
                     case PathRefusal::kNotFound:
                       fmt::format_to(it, "path not found: {}", e.path);
                       break;
                     case PathRefusal::kNotADirectory:
                       fmt::format_to(it, "path is not a directory: {}", e.path);
                       break;
                     case PathRefusal::kIsADirectory:
                       fmt::format_to(it, "path is a directory: {}", e.path);
                       break;
                     case PathRefusal::kSessionUnconfirmed:
                       fmt::format_to(it,
                                      "no answer from the multiplayer session within 20s to the write of {}: the "
                                      "session server did not confirm whether it was applied, and it stays in this "
                                      "instance's document and goes out when the session is joined again",
                                      e.path);
                       break;
                     case PathRefusal::kSessionClosed:
                     // kNone shares the closed-session text so the switch covers every enumerator,
                     // though refused_in_path_terms never builds a Refused with kNone.
                     case PathRefusal::kNone:
                       out += "multiplayer session closed";
                       break;
                   }
                 },
                 [&](const DataError& e) { e.display(out, alternate); },
                 [&](const Fault& f) { f.display(out, alternate); },
             },
             variant());
}

void LlError::debug_fmt(platform::debug::DebugWriter& w) const {
  std::visit(Overload{
                 [&](const NotRepoInterior& e) { w.debug_tuple("NotRepoInterior").field(e.addr).finish(); },
                 [&](const OutsideRepoInterior& e) { w.debug_tuple("OutsideRepoInterior").field(e.addr).finish(); },
                 [&](const PathNotFound& e) {
                   w.debug_struct("PathNotFound").field("parent", e.parent).field("name", e.name).finish();
                 },
                 [&](const NotEmpty& e) {
                   w.debug_struct("NotEmpty").field("parent", e.parent).field("name", e.name).finish();
                 },
                 [&](const SymlinkLoop&) { w.write("SymlinkLoop"); },
                 [&](const IsDirectory& e) { w.debug_tuple("IsDirectory").field(e.addr).finish(); },
                 [&](const NotDirectory& e) { w.debug_tuple("NotDirectory").field(e.addr).finish(); },
                 [&](const Unsupported& e) { w.debug_tuple("Unsupported").field(e.what).finish(); },
                 [&](const Posix& e) { w.debug_tuple("Posix").field(e.code).finish(); },
                 [&](const NotMounted& e) {
                   w.debug_struct("NotMounted").field("org", e.org).field("repo", e.repo).finish();
                 },
                 [&](const Stale& e) { w.debug_struct("Stale").field("addr", e.addr).finish(); },
                 [&](const InvalidArgument& e) { w.debug_tuple("InvalidArgument").field(e.what).finish(); },
                 [&](const MalformedConflict& e) {
                   w.debug_struct("MalformedConflict")
                       .field("addr", e.addr)
                       .field("sides", e.sides)
                       .field("bases", e.bases)
                       .finish();
                 },
                 [&](const Refused& e) {
                   // The refusal is shown as its enumerator's number in declaration order:
                   // kNotFound is 1 and kSessionUnconfirmed is 5.
                   w.debug_struct("Refused").field("why", static_cast<unsigned>(e.why)).field("path", e.path).finish();
                 },
                 [&](const DataError& e) { w.debug_tuple("Data").field(e).finish(); },
                 [&](const Fault& f) { w.debug_tuple("Fault").field(f).finish(); },
             },
             variant());
}

LlError refused_in_path_terms(LlError cause, std::string_view org, std::string_view repo) {
  // Only a DataError holding the Sdk alternative whose context names a refusal is converted;
  // anything else, including an Sdk failure with kNone, is returned as it came.
  const auto* data = cause.get_if<DataError>();
  const auto* failure = data != nullptr ? data->get_if<DataError::Sdk>() : nullptr;
  if (failure == nullptr || failure->context.refusal == PathRefusal::kNone) return cause;
  // The path is /org/repo plus the context's resource when there is one: org "acme", repo "site"
  // and resource "src/a.txt" give "/acme/site/src/a.txt"; an empty resource gives "/acme/site".
  std::string path = fmt::format("/{}/{}", org, repo);
  if (!failure->context.resource.empty()) fmt::format_to(std::back_inserter(path), "/{}", failure->context.resource);
  // The backend's error itself is dropped; only the refusal reason and the built path survive.
  return LlError(LlError::Refused{failure->context.refusal, std::move(path)});
}

LlError LlError::from_heap_error(HeapError error, std::source_location loc) {
  // An I/O failure becomes a System fault carrying a copy of the IoError; loc is forwarded so the
  // fault names the caller, not this function.
  if (const IoError* io = error.io_error()) return LlError(Fault::system(*io, loc));
  // Otherwise, for WrongNodeKind, the whole HeapError is boxed in an Internal fault and keeps its
  // own display and debug texts.
  return LlError(Fault::internal_error(std::move(error), loc));
}

LlError internal_fault(std::string_view message, std::source_location loc) {
  // Forwarding loc keeps the caller's position, which the default argument captured at the call
  // site.
  return LlError(Fault::internal(message, loc));
}

}  // namespace vorn::core
