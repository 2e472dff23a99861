#include "sdk/generated/url.hpp"

#include <algorithm>
#include <array>

namespace vorn::sdk::generated {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

void append_percent(std::string& out, unsigned char b) {
  out += '%';
  out += kHexUpper[b >> 4];
  out += kHexUpper[b & 0xf];
}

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

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_special_scheme(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial{"http", "https", "ws", "wss", "ftp", "file"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

}  // namespace

std::string encode_path_segment(std::string_view value) {
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (in_path_segment_set(b))
      append_percent(out, b);
    else
      out += c;
  }
  return out;
}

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

Result<Url, std::string> Url::parse(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0]))
    return Err(std::string("relative URL without a base"));
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return Err(std::string("relative URL without a base"));
    scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return Err(std::string("invalid character in URL"));
  }

  Url url;
  std::string_view rest = text.substr(colon + 1);
  const bool special = is_special_scheme(scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Fragment and query come off the end first.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  url.origin_ = scheme + ":";
  bool has_authority = false;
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
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    if (authority.empty() && special && scheme != "file") return Err(std::string("empty host"));
    url.origin_ += "//";
    url.origin_ += authority;
    rest.remove_prefix(end);
    url.path_ = std::string(rest);
    if (special) std::replace(url.path_.begin(), url.path_.end(), '\\', '/');
    if (special && url.path_.empty()) url.path_ = "/";
  } else if (!rest.empty() && is_slash(rest[0])) {
    url.path_ = std::string(rest);
  } else {
    url.path_ = std::string(rest);
    url.opaque_ = true;
  }
  return url;
}

void Url::push_segment(std::string_view value) {
  if (path_ != "/") path_ += '/';
  path_ += encode_path_segment(value);
}

void Url::append_query_pair(std::string_view key, std::string_view value) {
  std::string pair = form_urlencode(key);
  pair += '=';
  pair += form_urlencode(value);
  if (query_ && !query_->empty()) {
    *query_ += '&';
    *query_ += pair;
  } else {
    query_ = std::move(pair);
  }
}

std::string Url::str() const {
  std::string out = origin_ + path_;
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

}  // namespace vorn::sdk::generated
