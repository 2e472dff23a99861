/*
 * Renders DataError for people and for debugging, dispatching with std::visit over the held
 * alternative, with one branch per alternative in each method. display writes the user-facing
 * message and hands Sdk, Session and Fault payloads to their own display, so nested context and
 * causes appear. debug_fmt writes the alternative's name with its payload as a tuple. A new
 * alternative needs a branch in both.
 */
#include "vorn_core/errors/data_error.hpp"

#include <fmt/format.h>

#include <iterator>

#include "platform/base/overload.hpp"

namespace vorn::core {
void DataError::display(std::string& out, bool alternate) const {
  // Appends after whatever out already holds, and fmt writes through this back inserter.
  auto it = std::back_inserter(out);
  std::visit(Overload{
                 [&](const OrgNotFound& e) { fmt::format_to(it, "org '{}' not found", e.org); },
                 [&](const RepoNotFound& e) { fmt::format_to(it, "repo '{}/{}' not found", e.org, e.repo); },
                 [&](const OrgUnavailable& e) {
                   fmt::format_to(it, "org '{}' could not be mounted: {}", e.org, e.cause);
                 },
                 [&](const ReadOnly&) { out += "mount is read-only"; },
                 [&](const MountModeMismatch& e) {
                   fmt::format_to(it, "org '{}' is in 'mount all' mode; explicit mode required", e.org);
                 },
                 [&](const CommitHasConflicts& e) { fmt::format_to(it, "commit '{}' has conflicts", e.commit); },
                 [&](const NoActiveChange&) {
                   out += "no active change on this empty repo \xe2\x80\x94 write a file or run 'vorn new' first";
                 },
                 [&](const Sdk& e) {
                   // The alternate flag is passed down so nested errors format the same way as the
                   // outer one.
                   e.context.display(out, alternate);
                   out += ": ";
                   e.source.display(out, alternate);
                 },
                 [&](const Session& e) { e.display(out, alternate); },
                 [&](const Fault& f) { f.display(out, alternate); },
             },
             variant());
}

// ReadOnly and NoActiveChange carry no payload and print only their name. Sdk, Session and Fault
// print their whole payload's own debug form inside the tuple.
void DataError::debug_fmt(platform::debug::DebugWriter& w) const {
  std::visit(Overload{
                 [&](const OrgNotFound& e) { w.debug_tuple("OrgNotFound").field(e.org).finish(); },
                 [&](const RepoNotFound& e) { w.debug_tuple("RepoNotFound").field(e.org).field(e.repo).finish(); },
                 [&](const OrgUnavailable& e) { w.debug_tuple("OrgUnavailable").field(e.org).field(e.cause).finish(); },
                 [&](const ReadOnly&) { w.write("ReadOnly"); },
                 [&](const MountModeMismatch& e) { w.debug_tuple("MountModeMismatch").field(e.org).finish(); },
                 [&](const CommitHasConflicts& e) { w.debug_tuple("CommitHasConflicts").field(e.commit).finish(); },
                 [&](const NoActiveChange&) { w.write("NoActiveChange"); },
                 [&](const Sdk& e) { w.debug_tuple("Sdk").field(e).finish(); },
                 [&](const Session& e) { w.debug_tuple("Session").field(e).finish(); },
                 [&](const Fault& f) { w.debug_tuple("Fault").field(f).finish(); },
             },
             variant());
}

}  // namespace vorn::core
