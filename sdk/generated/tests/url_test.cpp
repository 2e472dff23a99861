/*
 * Tests the URL helpers against fixed tables of inputs and expected text. The percent-encoding
 * tests compare `encode_path_segment` and `form_urlencode` with rows from an included case table,
 * plus rows for dot segments and line breaks. The `Url::parse` rows cover absolute URLs, clean-up
 * of the input, normalisation and error messages. Further tests check `split_authority`,
 * `parse_port`, `is_scheme` and `encode_unreserved` one by one. A final test builds request URLs
 * with `push_segment` and `append_query_pair` on several base shapes.
 */
#include "sdk/generated/url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::sdk::rest_api {
namespace {

// One row of the included table: an input and the text expected from the path-segment encoder and
// from the form encoder.
struct PercentCase {
  std::string_view input;  // may hold NUL bytes
  const char* node_path;  // null where our encoder deliberately differs
  const char* node_query;
};

constexpr PercentCase kNodeCases[] = {
#include "sdk/generated/tests/percent_cases.inc"
};

TEST(PercentEncoding, MatchesNodeUrlForPathSegmentsAndFormValues) {
  for (const auto& c : kNodeCases) {
    // Failures are labelled with the expected form text, because `input` may hold NUL bytes that
    // would print badly.
    SCOPED_TRACE(c.node_query);
    // Rows with a null path expectation check only the form encoding.
    if (c.node_path != nullptr) {
      EXPECT_EQ(encode_path_segment(c.input), c.node_path);
    }
    EXPECT_EQ(form_urlencode(c.input), c.node_query);
  }
}

// Node drops tab, LF and CR from paths and resolves dot segments; a segment
// built from a caller's value must stay that value, so they are encoded.
TEST(PercentEncoding, DotSegmentsAndLineBreaksAreEncodedNotDroppedOrResolved) {
  struct Case {
    std::string in, want;
  };
  // Only exact "." and ".." are fully encoded; "..." and ".\t." keep their dots, and "%2e%2e" has
  // its '%' encoded so it cannot be read back as a dot-dot.
  const Case cases[] = {
      {".", "%2E"},     {"..", "%2E%2E"}, {"...", "..."},       {"a\tb", "a%09b"},
      {"\r\n", "%0D%0A"}, {".\t.", ".%09."}, {"%2e%2e", "%252e%252e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(encode_path_segment(c.in), c.want);
  }
}

TEST(UrlParse, AbsoluteUrlsAndFailures) {
  struct Case {
    std::string in;
    std::string want;  // the text, or "error: <message>"
    bool cannot_be_a_base;
  };
  // Example: "https:api.example.test/v1" has a special scheme, so a missing "//" still leads to
  // the authority. "foo:/a/b" has a path starting with '/' and so can be a base, while
  // "mailto:someone" is opaque.
  const Case cases[] = {
      {"https://api.example.test/v1", "https://api.example.test/v1", false},
      {"HTTPS://api.example.test", "https://api.example.test/", false},
      {"http://127.0.0.1:8080/v1/?x=1#f", "http://127.0.0.1:8080/v1/?x=1#f", false},
      {"https:api.example.test/v1", "https://api.example.test/v1", false},
      {"mailto:someone", "mailto:someone", true},
      {"data:text/plain,hi", "data:text/plain,hi", true},
      {"foo:/a/b", "foo:/a/b", false},
      {"/v1", "error: relative URL without a base", false},
      {"api.example.test/v1", "error: relative URL without a base", false},
      {"", "error: relative URL without a base", false},
      {"https://", "error: empty host", false},
      {"https://a b/", "error: invalid domain character", false},
      {"https://a%b/", "error: invalid domain character", false},
      {"https://h:x/", "error: invalid port number", false},
      {"https://h:99999/", "error: invalid port number", false},
      {"https://[::1/", "error: invalid IPv6 address", false},
      // The URL Standard's clean-up: stripped ends, tabs and line breaks gone.
      {" \x01https://h/v1", "https://h/v1", false},
      {"https://h/v1\t", "https://h/v1", false},
      {"https://h/v\n1\r", "https://h/v1", false},
      {"http://h/my api/v1", "http://h/my%20api/v1", false},
      {"https://h/\xC3\xA9?q=a b'c#f g", "https://h/%C3%A9?q=a%20b%27c#f%20g", false},
      {"https://H.Example:443/a/./b/../c", "https://h.example/a/c", false},
      {"http://h:80/a/b/..", "http://h/a/", false},
      {"https://u:p@h:8443/", "https://u:p@h:8443/", false},
      {"https://[::1]:8080/v1", "https://[::1]:8080/v1", false},
      {"foo://Host/a b", "foo://Host/a%20b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = Url::parse(c.in);
    // Rows whose expectation starts with "error: " compare the parser's message after that prefix.
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ("error: " + url.error(), c.want);
      continue;
    }
    // On an unexpected failure the parser's message is printed alongside the assertion.
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->str(), c.want);
    EXPECT_EQ(url->cannot_be_a_base(), c.cannot_be_a_base);
  }
}

// The authority pieces every URL reader shares: userinfo after the last '@',
// bracketed IPv6 hosts, and the port as text and as a number.
TEST(UrlPieces, AuthoritySplitAndPortTable) {
  struct Case {
    std::string_view authority;
    std::optional<std::string_view> userinfo;
    std::string_view host;
    std::optional<std::string_view> port;
    bool bad_ipv6;
  };
  // "[::1]x" is flagged bad because ']' is not followed by ':'; its port is the empty text after
  // that character. "h:1:2" splits at the first colon, and "u:p@x@h:80" splits at the last '@'.
  const Case cases[] = {
      {"h", std::nullopt, "h", std::nullopt, false},
      {"h:", std::nullopt, "h", "", false},
      {"u:p@x@h:80", "u:p@x", "h", "80", false},
      {"h:1:2", std::nullopt, "h", "1:2", false},
      {"[::1]:8080", std::nullopt, "[::1]", "8080", false},
      {"[::1]", std::nullopt, "[::1]", std::nullopt, false},
      {"[::1]x", std::nullopt, "[::1]", "", true},
      {"[::1", std::nullopt, "", std::nullopt, true},
      {"", std::nullopt, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    const AuthorityParts parts = split_authority(c.authority);
    EXPECT_EQ(parts.userinfo, c.userinfo);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.bad_ipv6, c.bad_ipv6);
  }
  // An empty port is accepted as "no port", which is different from port 0.
  EXPECT_EQ(parse_port("").value(), std::optional<std::uint16_t>());
  EXPECT_EQ(parse_port("0").value(), std::optional<std::uint16_t>(0));
  EXPECT_EQ(parse_port("65535").value(), std::optional<std::uint16_t>(65535));
  // "99999999999" fails as soon as the running value passes 65535; " 80" fails on the space.
  for (std::string_view bad : {"65536", "99999999999", "8o", "-1", " 80"}) EXPECT_FALSE(parse_port(bad)) << bad;
  EXPECT_TRUE(is_scheme("wss"));
  EXPECT_TRUE(is_scheme("a+b-c.d1"));
  for (std::string_view bad : {"", "1http", "ht tp", "ht_tp", "+a"}) EXPECT_FALSE(is_scheme(bad)) << bad;
  // Each byte of the two-byte 'é' is encoded separately, and so are '/', '%' and the space.
  EXPECT_EQ(encode_unreserved("aZ09-._~ /%\xc3\xa9"), "aZ09-._~%20%2F%25%C3%A9");
}

TEST(UrlBuild, SegmentsFollowTheBasePathAndQueryPairsJoinWithAmpersand) {
  struct Case {
    std::string base, want;
  };
  // "a/b" becomes one segment "a%2Fb", and "a b&c" becomes "a+b%26c". A bare host's "/" path gets
  // no second slash, and an existing "x=1" query is joined with '&'.
  const Case cases[] = {
      {"https://h/v1", "https://h/v1/a%2Fb/repos?cursor=a+b%26c&limit=20"},
      {"https://h", "https://h/a%2Fb/repos?cursor=a+b%26c&limit=20"},
      {"https://h/", "https://h/a%2Fb/repos?cursor=a+b%26c&limit=20"},
      // A base path ending in "/" after other text keeps an empty segment.
      {"https://h/v1/", "https://h/v1//a%2Fb/repos?cursor=a+b%26c&limit=20"},
      {"https://h/v1?x=1", "https://h/v1/a%2Fb/repos?x=1&cursor=a+b%26c&limit=20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto url = Url::parse(c.base);
    ASSERT_TRUE(url.has_value());
    url->push_segment("a/b");
    url->push_segment("repos");
    url->append_query_pair("cursor", "a b&c");
    url->append_query_pair("limit", "20");
    EXPECT_EQ(url->str(), c.want);
  }
}

}  // namespace
}  // namespace vorn::sdk::rest_api
