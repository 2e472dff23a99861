#include "sdk/client/endpoint_url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vorn::sdk {
namespace {

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view digits, bool& bad) {
  bad = false;
  if (digits.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      bad = true;
      return std::nullopt;
    }
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) {
      bad = true;
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(v);
}

// Splits "host[:port]" (host possibly a bracketed IPv6 literal).
struct HostPort {
  std::string_view host;
  std::string_view port;
  bool bad_brackets = false;
};

HostPort split_host_port(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  HostPort hp;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) {
      hp.bad_brackets = true;
      return hp;
    }
    hp.host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') hp.bad_brackets = true;
      hp.port = rest.substr(1);
    }
    return hp;
  }
  auto colon = authority.find(':');
  hp.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) hp.port = authority.substr(colon + 1);
  return hp;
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
    if (b <= 0x20 || b >= 0x7f || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      return Err(UriErrorKind::InvalidCharacter);
    }
  }
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return Err(UriErrorKind::MissingScheme);
  if (!is_scheme(text.substr(0, sep))) return Err(UriErrorKind::InvalidScheme);
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  HostPort hp = split_host_port(authority);
  if (hp.bad_brackets || hp.host.empty()) return Err(UriErrorKind::InvalidAuthority);
  bool bad = false;
  auto port = parse_port(hp.port, bad);
  if (bad) return Err(UriErrorKind::InvalidPort);
  VcsUri uri{std::string(text.substr(0, sep)), std::string(hp.host), 0};
  uri.port = port ? *port : (uri.is_https() ? 443 : 80);
  return uri;
}

}  // namespace vorn::sdk
