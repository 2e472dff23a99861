/*
 * Renders each SessionError alternative, a failure to connect to or sync with a multiplayer
 * session, as one display sentence that names the session's uri. It also renders each as a debug
 * struct carrying the same fields. Both visitors cover the same seven alternatives in the same
 * order, and the alternate flag is ignored.
 */
#include "vorn_core/errors/session_error.hpp"

#include <fmt/format.h>

#include <iterator>

#include "platform/base/overload.hpp"

namespace vorn::core {

void SessionError::display(std::string& out, bool /*alternate*/) const {
  auto it = std::back_inserter(out);
  std::visit(Overload{
                 [&](const Refused& e) {
                   // Refused shows the session's answer as status, reason and body; for example
                   // status 403, reason Forbidden and an empty body give "... refused the
                   // connection: 403 Forbidden (body: )".
                   fmt::format_to(it, "multiplayer session {} refused the connection: {} {} (body: {})", e.uri,
                                  e.status, e.reason, e.body);
                 },
                 [&](const Unreachable& e) {
                   fmt::format_to(it, "multiplayer session {} could not be reached: {}", e.uri, e.cause);
                 },
                 [&](const Silent& e) {
                   // Silent and Unanswered both report a wait in whole seconds. Going by their
                   // texts, Silent is the case where nothing at all arrived, and Unanswered the
                   // case where the sync got no reply.
                   fmt::format_to(it, "multiplayer session {} sent nothing for {}s during its initial sync", e.uri,
                                  e.seconds);
                 },
                 [&](const Unanswered& e) {
                   fmt::format_to(it, "multiplayer session {} did not answer the sync for {}s during its initial sync",
                                  e.uri, e.seconds);
                 },
                 [&](const Closed& e) {
                   // Closed carries no cause; only the uri is reported.
                   fmt::format_to(it, "multiplayer session {} closed the connection before its initial sync ended",
                                  e.uri);
                 },
                 [&](const Broken& e) {
                   fmt::format_to(it, "multiplayer session {} connection failed during its initial sync: {}", e.uri,
                                  e.cause);
                 },
                 [&](const BadData& e) {
                   fmt::format_to(it, "multiplayer session {} sent data the document cannot apply: {}", e.uri, e.cause);
                 },
             },
             variant());
}

// Each alternative debugs as a struct named after it, with its fields in the order the display
// text uses them.
void SessionError::debug_fmt(platform::debug::DebugWriter& w) const {
  std::visit(Overload{
                 [&](const Refused& e) {
                   w.debug_struct("Refused")
                       .field("uri", e.uri)
                       .field("status", e.status)
                       .field("reason", e.reason)
                       .field("body", e.body)
                       .finish();
                 },
                 [&](const Unreachable& e) {
                   w.debug_struct("Unreachable").field("uri", e.uri).field("cause", e.cause).finish();
                 },
                 [&](const Silent& e) {
                   w.debug_struct("Silent").field("uri", e.uri).field("seconds", e.seconds).finish();
                 },
                 [&](const Unanswered& e) {
                   w.debug_struct("Unanswered").field("uri", e.uri).field("seconds", e.seconds).finish();
                 },
                 [&](const Closed& e) { w.debug_struct("Closed").field("uri", e.uri).finish(); },
                 [&](const Broken& e) {
                   w.debug_struct("Broken").field("uri", e.uri).field("cause", e.cause).finish();
                 },
                 [&](const BadData& e) {
                   w.debug_struct("BadData").field("uri", e.uri).field("cause", e.cause).finish();
                 },
             },
             variant());
}

}  // namespace vorn::core
