/*
 * Cuts the query and fragment first. Then it drops the authority's start through its last '@'; the
 * authority ends at the first '/' after "://".
 */
#include "platform/base/uri_text.hpp"

#include <algorithm>

namespace vorn::platform {

std::string uri_for_display(std::string_view uri) {
  uri = uri.substr(0, uri.find_first_of("?#"));
  const std::size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::string(uri);
  const std::size_t authority = scheme_end + 3;
  const std::size_t path = std::min(uri.find('/', authority), uri.size());
  // The last '@' of the authority ends the user information.
  const std::size_t at = uri.substr(authority, path - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  std::string shown(uri.substr(0, authority));
  shown.append(uri.substr(authority + at + 1));
  return shown;
}

}  // namespace vorn::platform
