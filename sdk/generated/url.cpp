/*
 * Builds and parses the URLs used for REST requests. Percent-encoding helpers each pick a byte set
 * to escape: path segments, form values, unreserved text, and the URL Standard's fragment, query,
 * path and userinfo sets. `Url::parse` cleans the input, splits off the scheme, fragment, query
 * and authority in turn, and stores the normalised scheme and authority in `origin_` next to
 * `path_`, `query_` and `fragment_`. `push_segment` and `append_query_pair` then extend the path
 * and query, and `str` joins the parts back together.
 */
#include "sdk/generated/url.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "platform/base/hex.hpp"

namespace vorn::sdk::rest_api {
namespace {

// Always uses uppercase hex; for example, byte 0x2F becomes "%2F".
void append_percent(std::string& out, unsigned char b) {
  out += '%';
  append_hex_byte(out, b, kHexUpper);
}

// Works byte by byte: a byte for which `in_set` is true is escaped and any other is copied. A
// multi-byte UTF-8 character therefore becomes one escape per byte.
template <class InSet>
std::string percent_encode(std::string_view text, InSet in_set) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (in_set(b)) {
      append_percent(out, b);
    } else {
      out += c;
    }
  }
  return out;
}

// '/' is escaped so that a value cannot split into two segments, '%' so that any existing escape
// stays literal, and '?' and '#' so that they cannot start a query or fragment. Controls and
// non-ASCII bytes are escaped too.
bool in_path_segment_set(unsigned char b) {
  if (b < 0x20 || b >= 0x7f) return true;
  switch (b) {
    case ' ': case '"': case '#': case '<': case '>': case '?':
    case '`': case '{': case '}': case '/': case '\\': case '%':
      return true;
    default:
      return false;
  }
}

// ASCII-only checks, so the result does not depend on the locale.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_special_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial{"http", "https", "ws", "wss", "ftp", "file"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

}  // namespace

// Exact "." and ".." are fully escaped because a path would otherwise resolve them; '.' itself is
// not in the segment set, so "..." stays as it is.
std::string encode_path_segment(std::string_view value) {
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  return percent_encode(value, in_path_segment_set);
}

// Keeps ASCII letters, digits and "*-._", turns a space into '+' and escapes every other byte,
// including '~'. Example: "a b&c" gives "a+b%26c".
std::string form_urlencode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out += c;
    else if (c == ' ')
      out += '+';
    else
      append_percent(out, static_cast<unsigned char>(c));
  }
  return out;
}

namespace {

// The URL Standard's percent-encode sets, as far as parsing needs them.
bool in_c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7e; }
bool in_fragment_set(unsigned char b) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
// Only special schemes also escape the single quote; for example, "a b'c" in an https query gives
// "a%20b%27c".
bool in_query_set(unsigned char b, bool special) {
  return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || (special && b == '\'');
}
bool in_path_set(unsigned char b) { return in_query_set(b, false) || b == '?' || b == '`' || b == '{' || b == '}'; }
bool in_userinfo_set(unsigned char b) {
  return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || b == '[' || b == '\\' ||
         b == ']' || b == '^' || b == '|';
}

// True for every byte outside the unreserved letters, digits and "-._~", so everything else is
// escaped.
bool in_reserved_set(unsigned char b) {
  const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                          b == '.' || b == '_' || b == '~';
  return !unreserved;
}

// '%' counts as forbidden here, but `parse` lets it through in non-special hosts.
bool is_forbidden_domain_char(unsigned char b) {
  if (b <= 0x20 || b == 0x7f) return true;
  switch (b) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// A length outside 2 to 6 cannot be any dot-dot spelling. Otherwise the text is lowercased and
// compared, so ".%2E" matches ".%2e".
bool is_dot_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// "/a/./b/../c" -> "/a/c"; a trailing "." or ".." leaves a trailing "/".
std::string resolve_dot_segments(std::string_view path) {
  // Holds views into `path`, which must outlive them. The first character of `path` is dropped, so
  // `path` must start with '/'.
  std::vector<std::string_view> out;
  std::string_view rest = path.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    // Example: "/a/b/.." pops "b" and, because ".." is last, pushes an empty segment, which gives
    // "/a/". A ".." with nothing left to pop stays at the root.
    if (is_dot_dot(seg)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_dot(seg)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    joined += '/';
    joined += out[i];
  }
  return joined.empty() ? "/" : joined;
}

// Schemes not listed here, including "file", have no default port, so their ports are always kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

std::string encode_unreserved(std::string_view value) { return percent_encode(value, in_reserved_set); }

// A scheme needs a leading letter, followed only by letters, digits, '+', '-' or '.'; an empty
// name fails.
bool is_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

AuthorityParts split_authority(std::string_view authority) {
  AuthorityParts parts;
  // Splitting at the last '@' keeps any earlier '@' inside the userinfo.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    // An unclosed bracket leaves the host empty and sets the flag.
    if (close == std::string_view::npos) {
      parts.bad_ipv6 = true;
      return parts;
    }
    parts.host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      // Any character after ']' other than ':' sets the flag. The port is then whatever follows
      // that character.
      if (authority[close + 1] != ':') parts.bad_ipv6 = true;
      parts.port = authority.substr(close + 2);
    }
    return parts;
  }
  // Other hosts split at the first colon, so the whole tail becomes the port text, and
  // `parse_port` later rejects something like "1:2".
  const std::size_t colon = authority.find(':');
  parts.host = authority.substr(0, colon);
  if (colon != std::string_view::npos) parts.port = authority.substr(colon + 1);
  return parts;
}

Result<std::optional<std::uint16_t>, BadPort> parse_port(std::string_view digits) {
  // An empty port, as in "h:", is accepted as no port.
  if (digits.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : digits) {
    if (!is_digit(c)) return Err(BadPort{});
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the value inside 32 bits; "65536" fails on its last digit.
    if (v > 65535) return Err(BadPort{});
  }
  return static_cast<std::uint16_t>(v);
}

Result<Url, std::string> Url::parse(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, and so does every tab
  // and line break inside.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  const std::string_view text = cleaned;

  // The scheme is the text before the first colon. Input without a valid one, such as "/v1" or
  // "api.example.test/v1", is treated as relative and rejected.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || !is_scheme(text.substr(0, colon)))
    return Err(std::string("relative URL without a base"));
  std::string scheme;
  for (char c : text.substr(0, colon)) scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);

  Url url;
  std::string_view rest = text.substr(colon + 1);
  const bool special = is_special_scheme(scheme);
  // For special schemes a backslash counts as a slash.
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Fragment and query come off the end first.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = percent_encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query_ = percent_encode(rest.substr(q + 1), [special](unsigned char b) { return in_query_set(b, special); });
    rest = rest.substr(0, q);
  }

  url.origin_ = scheme + ":";
  bool has_authority = false;
  // After a special scheme other than "file", any number of slashes, including none, leads to the
  // authority. Every other scheme needs exactly two leading slashes.
  if (special && scheme != "file") {
    // Any run of slashes after a special scheme leads to the authority.
    std::size_t n = 0;
    while (n < rest.size() && is_slash(rest[n])) ++n;
    rest.remove_prefix(n);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    // The authority runs up to the next slash, or to the end of what is left.
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    const AuthorityParts parts = split_authority(authority);
    std::string userinfo;
    if (parts.userinfo) {
      const std::string_view credentials = *parts.userinfo;
      // The user name and the password are split at the first ':' and escaped separately.
      const std::size_t c = credentials.find(':');
      userinfo = percent_encode(credentials.substr(0, c), in_userinfo_set);
      if (c != std::string_view::npos) userinfo += ":" + percent_encode(credentials.substr(c + 1), in_userinfo_set);
      userinfo += "@";
    }
    if (parts.bad_ipv6) return Err(std::string("invalid IPv6 address"));
    const std::string_view host = parts.host;
    if (host.empty() && special && scheme != "file") return Err(std::string("empty host"));
    std::string host_text;
    // Inside brackets only hex digits, ':' and '.' are allowed, and the text is kept exactly as
    // written.
    if (!host.empty() && host.front() == '[') {
      for (char c : host.substr(1, host.size() - 2)) {
        const bool hex = hex_digit_value(c) >= 0;
        if (!hex && c != ':' && c != '.') return Err(std::string("invalid IPv6 address"));
      }
      host_text = std::string(host);
    } else {
      for (char c : host) {
        const auto b = static_cast<unsigned char>(c);
        if (is_forbidden_domain_char(b) && !(b == '%' && !special)) return Err(std::string("invalid domain character"));
        host_text += static_cast<char>(special && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      }
    }
    std::optional<std::uint16_t> port_number;
    if (parts.port) {
      const auto port = parse_port(*parts.port);
      if (!port) return Err(std::string("invalid port number"));
      // A port equal to the scheme's default is dropped, so ":443" on https and ":80" on http
      // disappear. Port 0 is kept.
      if (*port && default_port(scheme) != **port) port_number = **port;
    }
    url.origin_ += "//";
    url.origin_ += userinfo;
    url.origin_ += host_text;
    if (port_number) url.origin_ += ":" + std::to_string(*port_number);
    std::string path(rest);
    if (special) std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty()) path = special ? "/" : "";
    if (!path.empty()) path = resolve_dot_segments(path);
    // Dot segments are resolved before escaping, so "%2e" spellings still count as dots. '%' is
    // not in the path set, so existing escapes pass through.
    url.path_ = percent_encode(path, in_path_set);
  } else if (!rest.empty() && is_slash(rest[0])) {
    url.path_ = percent_encode(resolve_dot_segments(rest), in_path_set);
  } else {
    // Anything else is an opaque path, as in "mailto:someone". Only controls and non-ASCII bytes
    // are escaped there.
    url.path_ = percent_encode(rest, in_c0_control_set);
    url.opaque_ = true;
  }
  return url;
}

void Url::push_segment(std::string_view value) {
  // A path of exactly "/" gets no extra slash. Any other path, even one ending in '/', gets one,
  // so "/v1/" becomes "/v1//seg" and an empty path becomes "/seg".
  if (path_ != "/") path_ += '/';
  path_ += encode_path_segment(value);
}

void Url::append_query_pair(std::string_view key, std::string_view value) {
  std::string pair = form_urlencode(key);
  pair += '=';
  pair += form_urlencode(value);
  // A missing or empty query is replaced by the pair; otherwise the pair is joined after '&', so
  // "x=1" becomes "x=1&cursor=a+b%26c".
  if (query_ && !query_->empty()) {
    *query_ += '&';
    *query_ += pair;
  } else {
    query_ = std::move(pair);
  }
}

std::string Url::str() const {
  std::string out = origin_ + path_;
  // A present but empty query or fragment still writes its '?' or '#'.
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

}  // namespace vorn::sdk::rest_api
