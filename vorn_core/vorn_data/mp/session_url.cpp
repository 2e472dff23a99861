/*
 * Builds a session's connection URL: it checks that the URI has a ws or wss scheme and no
 * fragment, lowercases the scheme, appends the percent-encoded token as the query value `token`
 * and returns the result wrapped as a Secret.
 */
#include "vorn_core/vorn_data/mp/session_url.hpp"

#include <cctype>
#include <string>

#include "sdk/generated/url.hpp"

namespace vorn::core::mp {

namespace {

// The length of the scheme with its "://" when it is ws or wss (any case),
// else 0.
std::size_t ws_scheme_length(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || !sdk::rest_api::is_scheme(uri.substr(0, colon))) return 0;
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if ((scheme != "ws" && scheme != "wss") || !uri.substr(colon + 1).starts_with("//")) return 0;
  return colon + 3;
}

}  // namespace

Result<platform::trace::Secret<std::string>, std::string> session_url(
    std::string_view session_uri, const platform::trace::Secret<std::string>& token) {
  const std::size_t scheme = ws_scheme_length(session_uri);
  if (scheme == 0) return Err(std::string("session URI is not a ws:// or wss:// URL"));
  // A fragment would swallow the token appended after it.
  if (session_uri.find('#') != std::string_view::npos) return Err(std::string("session URI has a fragment"));
  std::string url;
  // Only the scheme is lowercased; host, path and query are copied as given.
  for (std::size_t i = 0; i < scheme; ++i)
    url += static_cast<char>(std::tolower(static_cast<unsigned char>(session_uri[i])));
  url += session_uri.substr(scheme);
  url += session_uri.find('?') == std::string_view::npos ? "?token=" : "&token=";
  url += sdk::rest_api::encode_unreserved(token.expose());
  return platform::trace::Secret<std::string>(std::move(url));
}

}  // namespace vorn::core::mp
