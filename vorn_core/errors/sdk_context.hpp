// `SdkContext`: the data layer's record of which operation failed on which
// resource, carried as the context of an SDK `ErrorWithContext`. A plain
// value, safe from any thread.
//
// Example:
//   SdkContext{"vcs_channel", fmt::format("{}/{}", org, repo)}
//   display -> "vcs_channel on acme/site"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"

namespace vorn::core {

// Why a backend refused an edit because the paths it was given changed
// under the caller (a multiplayer session's peer changed them), or its
// session ended: the refusal is told in the caller's terms, not the
// backend's. kNone for every other failure.
enum class PathRefusal : std::uint8_t {
  kNone,
  kNotFound,        // `resource` (a repository-relative path) is gone
  kNotADirectory,   // `resource` is a file where a directory is needed
  kSessionClosed,   // the session ended for good; nothing was changed
  kIsADirectory,    // `resource` is a directory where a file is needed
  kSessionUnconfirmed,  // the session server did not confirm the edit in time;
                        // it stays in the session's document
};

struct SdkContext {
  // The failed operation's name; must point at static storage.
  std::string_view op;
  // What it acted on (a path, an object id, "org/repo", an organisation); may be empty.
  std::string resource;
  PathRefusal refusal = PathRefusal::kNone;

  // "{op} on {resource}"
  void display(std::string& out, bool alternate) const;
  // "SdkContext { op: \"..\", resource: \"..\" }", with the refusal's
  // number after the resource when there is one.
  void debug_fmt(platform::debug::DebugWriter& w) const;
};

}  // namespace vorn::core
