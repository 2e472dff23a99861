#include "sdk/generated/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::sdk::generated {
namespace {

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
    SCOPED_TRACE(c.node_query);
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
    if (c.want.starts_with("error: ")) {
      ASSERT_FALSE(url.has_value());
      EXPECT_EQ("error: " + url.error(), c.want);
      continue;
    }
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->str(), c.want);
    EXPECT_EQ(url->cannot_be_a_base(), c.cannot_be_a_base);
  }
}

TEST(UrlBuild, SegmentsFollowTheBasePathAndQueryPairsJoinWithAmpersand) {
  struct Case {
    std::string base, want;
  };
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
}  // namespace vorn::sdk::generated
