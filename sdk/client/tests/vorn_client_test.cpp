/*
 * Exercises client construction from end to end. It covers header-value validation, the order in
 * which VornClient::create reports configuration failures, the defaults of an empty configuration,
 * how the VCS URI scheme picks TLS and the channel target, how an API key becomes a Bearer value
 * that debug text hides, and trace-header injection. Most tests loop over a Case table, and
 * SCOPED_TRACE names each row so that a failure points at its case. Rows that depend on
 * SSL_CERT_FILE set it through a ScopedEnv that lives for one iteration only, so one row's setting
 * cannot leak into the next.
 */
#include "sdk/client/vorn_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/base/tests/scoped_env.hpp"
#include "sdk/client/internal/header_value.hpp"
#include "sdk/client/internal/vcs_channel.hpp"

namespace vorn::sdk {
namespace {

using Kind = ClientBuildError::Kind;
using platform::debug::debug_text;

// Wraps a plain string as an ApiKey so that a designated initialiser can take a key inline.
ApiKey key(std::string k) { return ApiKey(std::move(k)); }

// The table fixes the boundaries: tab, space, tilde and bytes from 128 up (0xC3, 0xA9, 0xFF) are
// accepted, while line feed, carriage return, NUL, bytes 8 and 31, and DEL (127) are refused. An
// empty value counts as valid.
TEST(HeaderValue, AcceptsTabAndNonAsciiRefusesControlBytes) {
  struct Case {
    const char* name;
    std::string value;
    bool valid;
  };
  // The NUL row is built with an explicit length of 3 because a literal alone would end the string
  // at the embedded zero.
  const Case cases[] = {
      {"plain", "Bearer abc", true},
      {"empty", "", true},
      {"tab", "a\tb", true},
      {"non-ASCII letters", "cl\xC3\xA9", true},
      {"byte 255", "\xFF", true},
      {"space and tilde", " ~", true},
      {"line feed", "a\nb", false},
      {"carriage return", "a\rb", false},
      {"NUL", std::string("a\0b", 3), false},
      {"byte 8", "\x08", false},
      {"byte 31", "\x1F", false},
      {"DEL", "\x7F", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_header_value(c.value), c.valid);
  }
}

using ::vorn::platform::testing::ScopedEnv;

// The rows pin the check order: header values (user agent, then the key) come first, then the gRPC
// metadata rule on the key, then the base URL, then the VCS URI, and last the TLS roots. The check
// that comes earlier in this order decides the error when two settings are bad together. A key
// that fails the header check yields InvalidHeaderValue. A key that passes it but is not printable
// ASCII yields InvalidApiKey.
TEST(VornClientCreate, FirstFailureInConstructionOrderWins) {
  struct Case {
    const char* name;
    VornClientConfig config;
    std::optional<std::string> cert_file;  // SSL_CERT_FILE for the case
    // std::nullopt here means that create must succeed for this row.
    std::optional<ClientBuildError> expected;
  };
  // This path does not exist, so reading roots from it fails. The rows show this only matters when
  // the VCS endpoint uses TLS, as the default https endpoint does.
  const std::string missing_roots = "/nonexistent/roots.pem";
  const Case cases[] = {
      {"line feed in the user agent beats a bad base URL",
       {.base_url = "not a url", .user_agent = "ua\n"}, std::nullopt,
       ClientBuildError{Kind::InvalidHeaderValue, "", std::nullopt}},
      {"line feed in the key beats a bad base URL",
       {.base_url = "not a url", .api_key = key("k\n")}, std::nullopt,
       ClientBuildError{Kind::InvalidHeaderValue, "", std::nullopt}},
      {"DEL in the key", {.api_key = key("k\x7f")}, std::nullopt,
       ClientBuildError{Kind::InvalidHeaderValue, "", std::nullopt}},
      {"bad base URL beats a bad VCS URI",
       {.base_url = "/v1", .vcs_url = "::"}, std::nullopt,
       ClientBuildError{Kind::BaseUrl, "relative URL without a base", std::nullopt}},
      {"base URL with an empty host", {.base_url = "https://:8080/v1"}, std::nullopt,
       ClientBuildError{Kind::BaseUrl, "empty host", std::nullopt}},
      {"base URL with a bad port", {.base_url = "https://h:99999/v1"}, std::nullopt,
       ClientBuildError{Kind::BaseUrl, "invalid port number", std::nullopt}},
      {"bad base URL beats unusable TLS roots", {.base_url = "v1"}, missing_roots,
       ClientBuildError{Kind::BaseUrl, "relative URL without a base", std::nullopt}},
      {"VCS URI without scheme", {.vcs_url = "vcs.example:443"}, std::nullopt,
       ClientBuildError{Kind::InvalidVcsUrl, "", UriErrorKind::MissingScheme}},
      {"VCS URI with a bad port", {.vcs_url = "https://h:70000"}, std::nullopt,
       ClientBuildError{Kind::InvalidVcsUrl, "", UriErrorKind::InvalidPort}},
      {"VCS URI with a space", {.vcs_url = "https://h x"}, std::nullopt,
       ClientBuildError{Kind::InvalidVcsUrl, "", UriErrorKind::InvalidCharacter}},
      {"empty VCS URI", {.vcs_url = ""}, std::nullopt,
       ClientBuildError{Kind::InvalidVcsUrl, "", UriErrorKind::Empty}},
      {"bad VCS URI beats unusable TLS roots", {.vcs_url = "https://"}, missing_roots,
       ClientBuildError{Kind::InvalidVcsUrl, "", UriErrorKind::InvalidAuthority}},
      {"unusable TLS roots for an https endpoint", {}, missing_roots,
       ClientBuildError{Kind::Transport, "cannot read root certificates from " + missing_roots, std::nullopt}},
      {"plaintext endpoint needs no roots", {.vcs_url = "http://127.0.0.1:1"}, missing_roots, std::nullopt},
      // gRPC cannot carry these in metadata: refused here, never sent as an empty value.
      {"tab in the key", {.api_key = key("a\tb")}, std::nullopt,
       ClientBuildError{Kind::InvalidApiKey, "", std::nullopt}},
      {"non-ASCII in the key", {.api_key = key("b\xC3\xA9")}, std::nullopt,
       ClientBuildError{Kind::InvalidApiKey, "", std::nullopt}},
      {"bad key beats a bad base URL", {.base_url = "v1", .api_key = key("\x80")}, std::nullopt,
       ClientBuildError{Kind::InvalidApiKey, "", std::nullopt}},
      {"base URL with a space in its path and a trailing tab", {.base_url = "http://h/my api/v1\t"}, std::nullopt,
       std::nullopt},
      {"base URL with a leading space", {.base_url = " https://h/v1"}, std::nullopt, std::nullopt},
      {"base URL with a space in its host", {.base_url = "https://a b/v1"}, std::nullopt,
       ClientBuildError{Kind::BaseUrl, "invalid domain character", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable takes this row's value only for the rest of the iteration.
    ScopedEnv file("SSL_CERT_FILE", c.cert_file);
    auto r = VornClient::create(c.config);
    if (c.expected) {
      ASSERT_FALSE(r.has_value());
      // The error's debug text is streamed so that a mismatch shows which error actually came
      // back.
      EXPECT_EQ(r.error(), *c.expected) << debug_text(r.error());
    } else {
      // gtest evaluates the streamed message only when the assertion fails, so r.error() is read
      // only when r really holds an error.
      EXPECT_TRUE(r.has_value()) << debug_text(r.error());
    }
  }
}

// A tab passes the header-value check but not the gRPC metadata rule, so the key is refused as
// InvalidApiKey. The display text states the rule, and neither text contains the key itself.
TEST(VornClientCreate, AKeyGrpcCannotCarryIsRefusedByItsRuleNeverShown) {
  // A plaintext VCS URL keeps TLS roots out of the outcome.
  auto r = VornClient::create({.api_key = key("s3cr\tet"), .vcs_url = "http://127.0.0.1:1"});
  ASSERT_FALSE(r.has_value());
  std::string text;
  r.error().display(text, false);
  EXPECT_EQ(text, "invalid API key: only printable ASCII (bytes 32 to 126) can travel as gRPC metadata");
  EXPECT_EQ(debug_text(r.error()), "InvalidApiKey");
}

// An empty configuration must succeed and yield the default REST base URL, user agent, retry
// config and a TLS VCS channel on port 443, with no key or authorization header.
TEST(VornClientCreate, EmptyConfigurationGivesTheDefaults) {
  auto r = VornClient::create({});
  ASSERT_TRUE(r.has_value()) << debug_text(r.error());
  const VornClient& c = *r;
  EXPECT_EQ(c.rest().base_url.str(), "https://api.vorn.dev/v1");
  EXPECT_EQ(c.rest().base_url.path(), "/v1");
  EXPECT_EQ(c.rest().headers.user_agent, default_user_agent());
  // rfind with position 0 acts as a prefix test: it returns 0 only when the user agent starts with
  // this text.
  EXPECT_EQ(c.rest().headers.user_agent.rfind("vorn-dev/0.0.0 (g++ ", 0), 0u);
  EXPECT_FALSE(c.rest().headers.authorization.has_value());
  EXPECT_FALSE(c.api_key().has_value());
  EXPECT_EQ(c.retry_config(), RetryConfig{});
  EXPECT_EQ(c.vcs_channel()->target(), "vcs.vorn.dev:443");
  EXPECT_TRUE(c.vcs_channel()->tls());
  // gRPC read its resolver choice while initialising; the process's
  // environment is left as it was.
  EXPECT_EQ(std::getenv("GRPC_DNS_RESOLVER"), nullptr);
}

// The scheme is matched regardless of case. An https URI without a port gets 443 in its target, an
// explicit port is kept, a trailing slash is dropped, and IPv6 brackets stay in the target.
TEST(VornClientCreate, HttpsInAnyCaseGetsTlsAndHttpDoesNot) {
  struct Case {
    const char* url;
    bool tls;
    const char* target;
  };
  const Case cases[] = {
      {"https://vcs.example", true, "vcs.example:443"},
      {"HTTPS://vcs.example:8443", true, "vcs.example:8443"},
      {"hTtPs://vcs.example/", true, "vcs.example:443"},
      {"http://127.0.0.1:50051", false, "127.0.0.1:50051"},
      {"http://[::1]:7", false, "[::1]:7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = VornClient::create({.vcs_url = c.url});
    ASSERT_TRUE(r.has_value()) << debug_text(r.error());
    EXPECT_EQ(r->vcs_channel()->tls(), c.tls);
    EXPECT_EQ(r->vcs_channel()->target(), c.target);
  }
}

// The same key must appear as "Bearer <key>" both on the REST headers and on a VcsClient made from
// this client, while any debug text shows it only as [redacted].
TEST(VornClientCreate, KeyBecomesTheBearerHeaderAndNeverADebugText) {
  auto r = VornClient::create({.api_key = key("s3cret"), .vcs_url = "http://127.0.0.1:1"});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->rest().headers.authorization.has_value());
  EXPECT_EQ(r->rest().headers.authorization->expose(), "Bearer s3cret");

  VcsClient vcs = r->vcs_client("repo-1");
  EXPECT_EQ(vcs.client().auth().value().expose(), "Bearer s3cret");
  const std::string text = debug_text(vcs);
  // The expected text also fixes the RetryConfig defaults: 100ms initial, 10s max, multiplier 2.0,
  // 30s max elapsed, randomization 0.25.
  EXPECT_EQ(text,
            "VcsClient { client: VcsServiceClient { inner: Grpc { target: \"127.0.0.1:1\", tls: false, "
            "authorization: [redacted] } }, repo_id: \"repo-1\", last_op_id: 0, retry_config: RetryConfig { "
            "initial_interval: 100ms, max_interval: 10s, multiplier: 2.0, max_elapsed_time: Some(30s), "
            "randomization_factor: 0.25 } }");
  // This searches the whole text, so a key leaked under another field would still fail the test.
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

// Unlike VornClient::create, VcsClient::create never fails on a key. A missing key, or one that
// breaks either the header rule or the gRPC metadata rule, leaves the authorization value empty.
TEST(VcsClientCreate, AuthorizationValueByKey) {
  auto r = VornClient::create({.vcs_url = "http://127.0.0.1:1"});
  ASSERT_TRUE(r.has_value());
  struct Case {
    const char* name;
    std::optional<ApiKey> key;
    std::string expected;
  };
  const Case cases[] = {
      {"key", key("k"), "Bearer k"},
      {"no key", std::nullopt, ""},
      {"line feed in the key is dropped", key("k\n"), ""},
      // gRPC takes only printable ASCII in metadata and aborts the call set-up otherwise.
      {"tab in the key is dropped", key("a\tb"), ""},
      {"non-ASCII key is dropped", key("cl\xC3\xA9"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows reuse one channel, so only the key differs between them.
    VcsClient v = VcsClient::create(r->vcs_channel(), c.key, "repo", RetryConfig{});
    EXPECT_EQ(v.client().auth().value().expose(), c.expected);
  }
}

// Copies of a VcsClient share one last_op_id counter. A client made from a clone of the VornClient
// gets a fresh counter that starts at 0, yet it still uses the same channel.
TEST(VcsClientCreate, EachClientHasItsOwnCounterSharedByItsCopies) {
  auto r = VornClient::create({.vcs_url = "http://127.0.0.1:1"});
  ASSERT_TRUE(r.has_value());
  VcsClient a = r->vcs_client("repo");
  VcsClient b = r->clone().vcs_client("repo");
  VcsClient a_copy = a;
  // Storing 41 through a must show up in a_copy and leave b at 0.
  a.last_op_id().store(41);
  EXPECT_EQ(a_copy.last_op_id().load(), 41u);
  EXPECT_EQ(b.last_op_id().load(), 0u);
  EXPECT_EQ(a.client().channel(), b.client().channel()) << "copies share the one channel";
}

// Each row fixes the debug text of one Kind. A BaseUrl error wraps its text in a context of
// "parsing base url", and a VCS URI error shows its UriErrorKind.
TEST(ClientBuildError, DebugTexts) {
  const std::pair<ClientBuildError, const char*> cases[] = {
      {{Kind::InvalidHeaderValue, "", std::nullopt}, "InvalidHeaderValue"},
      {{Kind::InvalidVcsUrl, "", UriErrorKind::InvalidPort}, "InvalidVcsUrl(InvalidPort)"},
      {{Kind::BaseUrl, "empty host", std::nullopt},
       "BaseUrl(Error { context: \"parsing base url\", source: \"empty host\" })"},
      {{Kind::Transport, "no roots", std::nullopt}, "Transport(\"no roots\")"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(debug_text(error), text);
  }
}

// A test propagator that always appends the same traceparent header, so that its effect is easy to
// check.
class RecordingPropagator : public TextMapPropagator {
 public:
  void inject(HeaderList& headers) const override { headers.emplace_back("traceparent", "00-test"); }
};

// The propagator is process-wide, so this test removes it again before its assertions. A failed
// expectation then cannot leave it installed for other tests.
TEST(TracePropagation, DoesNothingUntilAPropagatorIsInstalled) {
  HeaderList headers{{"user-agent", "ua"}};
  TracePropagationMiddleware{}.handle(headers);
  EXPECT_EQ(headers, (HeaderList{{"user-agent", "ua"}}));

  set_text_map_propagator(std::make_shared<RecordingPropagator>());
  TracePropagationMiddleware{}.handle(headers);
  set_text_map_propagator(nullptr);
  EXPECT_EQ(headers, (HeaderList{{"user-agent", "ua"}, {"traceparent", "00-test"}}));
}

}  // namespace
}  // namespace vorn::sdk
