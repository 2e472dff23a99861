// Parsing of the VCS endpoint a client is built from (a URI with scheme and
// authority, read with the URL pieces of sdk/generated/url.hpp; the REST base
// URL is rest_api::Url's). Only what construction needs; not a general URL
// library. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"

namespace vorn::sdk {

// The VCS endpoint's failure kinds.
enum class UriErrorKind : std::uint8_t {
  Empty,
  MissingScheme,
  InvalidScheme,
  InvalidAuthority,
  InvalidPort,
  InvalidCharacter
};

void debug_fmt(platform::debug::DebugWriter& w, UriErrorKind kind);

// The endpoint's scheme (as written), host and port; the port defaults to
// 443 for "https" and 80 otherwise (ASCII case ignored).
struct VcsUri {
  std::string scheme;
  std::string host;  // an IPv6 literal keeps its brackets
  std::uint16_t port;

  [[nodiscard]] bool is_https() const;
  // "host:port", as gRPC's name resolver takes it.
  [[nodiscard]] std::string target() const;
};

[[nodiscard]] Result<VcsUri, UriErrorKind> parse_vcs_uri(std::string_view text);

}  // namespace vorn::sdk
