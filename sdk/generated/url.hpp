// `Url`: the REST client's base URL and the request URLs built from it by
// appending path segments and form-encoded query pairs, with the two
// percent-encoders of the URL Standard that this needs (path segment for
// http/https, application/x-www-form-urlencoded).
//
// Parsing follows the URL Standard for what a base URL needs: leading and
// trailing C0 controls and spaces are stripped, tabs and line breaks removed,
// the scheme and a special URL's host lower-cased, a default port dropped,
// "." and ".." path segments resolved, and path, query and fragment
// percent-encoded by their sets (a space in the path becomes %20). One
// parser serves client construction and every request; its pieces (scheme,
// authority, port, percent-encoding) also read the VCS endpoint and the
// session URI. A plain value; safe on any thread.
//
// Example:
//   VORN_TRY(Url url, Url::parse("https://api.example.test/v1"));
//   url.push_segment("a/b");        // https://api.example.test/v1/a%2Fb
//   url.append_query_pair("cursor", "a b&c");   // ...?cursor=a+b%26c
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace vorn::sdk::rest_api {

// Path-segment encoding for http(s): controls (tab, line feed and carriage
// return included), space, " # < > ? ` { } / \ %, DEL and every non-ASCII
// byte become %XX (upper-case hex). A segment that is exactly "." or ".."
// is encoded whole ("%2E", "%2E%2E"), so that no value can address another
// resource.
std::string encode_path_segment(std::string_view value);

// application/x-www-form-urlencoded: space -> '+', ASCII letters, digits and
// * - . _ stay, every other byte -> %XX.
std::string form_urlencode(std::string_view value);

// `value` with every byte outside the unreserved characters (A-Z a-z 0-9
// - . _ ~) written as %XX (upper-case hex).
std::string encode_unreserved(std::string_view value);

// The pieces of URL syntax, parsed here once for every URL the system reads
// (the REST base URL, the VCS endpoint, the session URI).

// Whether `s` is a scheme: a letter, then letters, digits, '+', '-', '.'.
bool is_scheme(std::string_view s);

// An authority split into its parts, as written: the userinfo before the
// last '@' (none without one), the host (an IPv6 literal keeps its
// brackets) and the port text after the host's ':' (none without one).
// `bad_ipv6` marks a '[' with no ']', or a ']' followed by other than ':'.
struct AuthorityParts {
  std::optional<std::string_view> userinfo;
  std::string_view host;
  std::optional<std::string_view> port;
  bool bad_ipv6 = false;
};
AuthorityParts split_authority(std::string_view authority);

// The number a port text spells: none for an empty text, an error for a
// character that is not a digit or a number above 65535.
struct BadPort {};
[[nodiscard]] Result<std::optional<std::uint16_t>, BadPort> parse_port(std::string_view digits);

class Url {
 public:
  // Parses an absolute URL ("scheme:..."). Errors (message texts): "relative
  // URL without a base", "empty host", "invalid domain character", "invalid
  // port number", "invalid IPv6 address".
  [[nodiscard]] static Result<Url, std::string> parse(std::string_view text);

  // True for a URL whose path is opaque ("mailto:x", "data:..."): it cannot
  // take path segments.
  bool cannot_be_a_base() const { return opaque_; }

  // Appends "/" and the encoded value to the path ("/" alone is replaced, not
  // doubled). REQUIRES: !cannot_be_a_base().
  void push_segment(std::string_view value);

  // Appends "key=value", form-encoded, to the query ("&" between pairs).
  void append_query_pair(std::string_view key, std::string_view value);

  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }

  // The whole URL text.
  std::string str() const;

 private:
  std::string origin_;  // "scheme:" plus "//authority" when there is one
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  bool opaque_ = false;
};

}  // namespace vorn::sdk::rest_api
