/*
 * Parses a VCS endpoint URI into scheme, host and port, and formats it back as a host:port target.
 * The checks run in a fixed order, so the first rule that fails picks the error kind: characters,
 * then the scheme separator, the scheme, the authority and the port.
 */
#include "sdk/client/endpoint_url.hpp"

#include <fmt/format.h>

#include <cctype>

#include "sdk/generated/url.hpp"

namespace vorn::sdk {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Casts through unsigned char so that bytes above 127 never reach tolower as negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void debug_fmt(platform::debug::DebugWriter& w, UriErrorKind kind) {
  switch (kind) {
    case UriErrorKind::Empty: return w.write("Empty");
    case UriErrorKind::MissingScheme: return w.write("MissingScheme");
    case UriErrorKind::InvalidScheme: return w.write("InvalidScheme");
    case UriErrorKind::InvalidAuthority: return w.write("InvalidAuthority");
    case UriErrorKind::InvalidPort: return w.write("InvalidPort");
    case UriErrorKind::InvalidCharacter: return w.write("InvalidCharacter");
  }
}

bool VcsUri::is_https() const { return lower(scheme) == "https"; }

std::string VcsUri::target() const { return fmt::format("{}:{}", host, port); }

Result<VcsUri, UriErrorKind> parse_vcs_uri(std::string_view text) {
  if (text.empty()) return Err(UriErrorKind::Empty);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Runs before the separator search, so "a b" fails as InvalidCharacter, not MissingScheme;
    // control bytes, space, DEL and every non-ASCII byte are refused.
    if (b <= 0x20 || b >= 0x7f || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      return Err(UriErrorKind::InvalidCharacter);
    }
  }
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return Err(UriErrorKind::MissingScheme);
  if (!rest_api::is_scheme(text.substr(0, sep))) return Err(UriErrorKind::InvalidScheme);
  std::string_view rest = text.substr(sep + 3);
  const rest_api::AuthorityParts parts = rest_api::split_authority(rest.substr(0, rest.find_first_of("/?#")));
  if (parts.bad_ipv6 || parts.host.empty()) return Err(UriErrorKind::InvalidAuthority);
  const auto port = rest_api::parse_port(parts.port.value_or(""));
  if (!port) return Err(UriErrorKind::InvalidPort);
  VcsUri uri{std::string(text.substr(0, sep)), std::string(parts.host), 0};
  uri.port = *port ? **port : (uri.is_https() ? 443 : 80);
  return uri;
}

}  // namespace vorn::sdk
