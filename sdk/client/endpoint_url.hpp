// Parsing of the two endpoint texts a client is built from: the REST base URL
// (an absolute URL) and the VCS endpoint (a URI with scheme and authority).
// Only what construction needs; not a general URL library. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"

namespace vorn::sdk {

// An absolute URL split into its parts; `text` is the input unchanged.
struct Url {
  std::string text;
  std::string scheme;  // lower-cased
  std::string host;    // empty only for schemes without authority
  std::optional<std::uint16_t> port;
  std::string path_and_query;

  friend bool operator==(const Url&, const Url&) = default;
};

// The URL parser's error texts: "relative URL without a base", "empty host",
// "invalid port number", "invalid domain character", "invalid IPv6 address".
[[nodiscard]] Result<Url, std::string> parse_absolute_url(std::string_view text);

// The VCS endpoint's failure kinds.
enum class UriErrorKind : std::uint8_t { Empty, MissingScheme, InvalidScheme, InvalidAuthority, InvalidPort, InvalidCharacter };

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
