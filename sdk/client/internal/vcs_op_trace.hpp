// Diagnostics shared by the VCS operations: the target of their DEBUG spans
// and events, the `repo_id` span field, and the one failure event an
// operation logs in its own span before it returns a failure (`vcs_failure`
// does both). Internal to
// sdk/client. Callable from any thread; events go to the current span.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/base/result.hpp"

#include "platform/trace/trace.hpp"
#include "sdk/errors.hpp"

namespace vorn::sdk {

inline constexpr std::string_view kVcsTarget = "vorn_dev::client::vcs";

// The repository ID as plain (unquoted) text.
inline platform::trace::Field repo_id_field(const std::string& repo_id) {
  return platform::trace::Field{"repo_id", platform::trace::Value(platform::trace::DisplayValue{repo_id})};
}

// An operation's DEBUG span: `name`, target vorn_dev::client::vcs, `fields`.
inline platform::trace::Span vcs_span(std::string_view name, std::initializer_list<platform::trace::Field> fields) {
  return platform::trace::Span::open(name, kVcsTarget, platform::trace::Level::Debug, fields);
}

// The DEBUG event whose only field `error` is the error's debug text.
inline void log_vcs_failure(const VcsError& error) {
  if (!platform::trace::enabled(platform::trace::Level::Debug)) return;
  platform::trace::event(platform::trace::Level::Debug, kVcsTarget, "", {platform::trace::debug_field("error", error)});
}

// An operation's failure: logs the failure event in the current span and
// returns the error for the operation to return.
inline std::unexpected<VcsError> vcs_failure(VcsError error) {
  log_vcs_failure(error);
  return Err(std::move(error));
}
inline std::unexpected<VcsError> vcs_failure(Status status) { return vcs_failure(VcsError(std::move(status))); }

}  // namespace vorn::sdk
