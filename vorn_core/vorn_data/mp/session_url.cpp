#include "vorn_core/vorn_data/mp/session_url.hpp"

#include <cctype>

namespace vorn::core::mp {

namespace {

bool unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

// The length of the scheme with its "://" when it is ws or wss, else 0.
std::size_t ws_scheme_length(std::string_view uri) {
  auto starts = [uri](std::string_view scheme) {
    if (uri.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return false;
    return true;
  };
  if (starts("wss://")) return 6;
  if (starts("ws://")) return 5;
  return 0;
}

}  // namespace

std::string percent_encode_query_value(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<platform::trace::Secret<std::string>, std::string> session_url(
    std::string_view session_uri, const platform::trace::Secret<std::string>& token) {
  const std::size_t scheme = ws_scheme_length(session_uri);
  if (scheme == 0) return Err(std::string("session URI is not a ws:// or wss:// URL"));
  // A fragment would swallow the token appended after it.
  if (session_uri.find('#') != std::string_view::npos) return Err(std::string("session URI has a fragment"));
  std::string url;
  for (std::size_t i = 0; i < scheme; ++i) url += static_cast<char>(std::tolower(static_cast<unsigned char>(session_uri[i])));
  url += session_uri.substr(scheme);
  url += session_uri.find('?') == std::string_view::npos ? "?token=" : "&token=";
  url += percent_encode_query_value(token.expose());
  return platform::trace::Secret<std::string>(std::move(url));
}

}  // namespace vorn::core::mp
