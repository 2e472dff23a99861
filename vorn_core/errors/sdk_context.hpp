// `SdkContext`: the data layer's record of which operation failed on which
// resource, carried as the context of an SDK `ErrorWithContext`. A plain
// value, safe from any thread.
//
// Example:
//   SdkContext{"vcs_channel", fmt::format("{}/{}", org, repo)}
//   display -> "vcs_channel on acme/site"
#pragma once

#include <string>
#include <string_view>

#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"

namespace vorn::core {

struct SdkContext {
  // The failed operation's name; must point at static storage.
  std::string_view op;
  // What it acted on (a path, an object id, "org/repo", an organisation); may be empty.
  std::string resource;

  // "{op} on {resource}"
  void display(std::string& out, bool alternate) const;
  // "SdkContext { op: \"..\", resource: \"..\" }"
  void debug_fmt(platform::debug::DebugWriter& w) const;
};

}  // namespace vorn::core
