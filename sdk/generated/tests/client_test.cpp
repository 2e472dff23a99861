/*
 * Checks the REST client in two directions: that the request builders turn a base URL and
 * parameter records into a method and URL, and that the response functions together with
 * into_result sort a status code and body into success or one of the RestError kinds. Cases are
 * tables compared as text, so a failure shows the case name through SCOPED_TRACE and the whole
 * mismatching line.
 */
#include "sdk/generated/client.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace vorn::sdk::rest_api {
namespace {

using platform::debug::debug_text;
using platform::debug::display_text;

// Only the lowest letter the change id pattern allows, at the required length, so session requests
// get past validation.
const std::string kChange(32, 'k');

// The default base carries a path, which the cases expect to stay as a prefix in front of the
// appended segments.
Url base(std::string_view text = "https://api.example.test/v1") {
  auto url = Url::parse(text);
  EXPECT_TRUE(url.has_value());
  return *url;
}

// One line per result: "METHOD url" on success, otherwise "error: " and the alternate display
// text, so validation and URL errors compare as plain text too.
std::string line(const Result<RestRequest, RestClientError>& r) {
  if (!r) return "error: " + display_text(r.error(), true);
  return std::string(method_name(r->method)) + " " + r->url;
}

TEST(RestRequestLine, PathsAndQueries) {
  struct Case {
    std::string name;
    Result<RestRequest, RestClientError> got;
    std::string want;
  };
  // The table expects each path value to become exactly one encoded segment (a slash becomes %2F,
  // '.' and '..' become %2E forms instead of being resolved or dropped), query pairs to appear
  // only when set and always in the order cursor, limit, tags with a space written as '+' and '&'
  // as %26, and validation to run before the base is checked, so an empty org against a base that
  // takes no segments reports the validation error.
  const Case cases[] = {
      {"get_repo", get_repo_request(base(), {{"acme", "demo"}}), "GET https://api.example.test/v1/acme/demo"},
      {"org with a slash is one segment", get_repo_request(base(), {{"a/b", "demo"}}),
       "GET https://api.example.test/v1/a%2Fb/demo"},
      {"repo '..' is encoded, not resolved", get_repo_request(base(), {{"acme", ".."}}),
       "GET https://api.example.test/v1/acme/%2E%2E"},
      {"repo '.' is encoded, not dropped", get_repo_request(base(), {{"acme", "."}}),
       "GET https://api.example.test/v1/acme/%2E"},
      {"list without query has no '?'", list_repos_request(base(), {{"acme"}, {}}),
       "GET https://api.example.test/v1/acme/repos"},
      {"cursor before limit", list_repos_request(base(), {{"acme"}, {"a b&c", 20, std::nullopt}}),
       "GET https://api.example.test/v1/acme/repos?cursor=a+b%26c&limit=20"},
      {"all three pairs", list_repos_request(base(), {{"acme"}, {"c2", 1, "x y"}}),
       "GET https://api.example.test/v1/acme/repos?cursor=c2&limit=1&tags=x+y"},
      {"only tags", list_repos_request(base(), {{"acme"}, {std::nullopt, std::nullopt, "t"}}),
       "GET https://api.example.test/v1/acme/repos?tags=t"},
      {"session", create_mp_session_request(base(), {{"acme", "demo", kChange}}),
       "POST https://api.example.test/v1/acme/demo/changes/" + kChange + "/mp"},
      {"root base", get_repo_request(base("http://127.0.0.1:9/"), {{"acme", "demo"}}),
       "GET http://127.0.0.1:9/acme/demo"},
      {"validation before anything", list_repos_request(base(), {{""}, {std::nullopt, 0, std::nullopt}}),
       R"(error: parameter validation: path.org: length {min: 1, value: ""}; )"
       R"(query.limit: range {min: 1, max: 100, value: 0})"},
      {"validation before the base check", get_repo_request(base("mailto:x"), {{"", "demo"}}),
       R"(error: parameter validation: path.org: length {min: 1, value: ""})"},
      {"base that takes no segments", get_repo_request(base("mailto:x"), {{"acme", "demo"}}),
       "error: URL cannot be a base"},
      {"session base that takes no segments", create_mp_session_request(base("data:,x"), {{"acme", "demo", kChange}}),
       "error: URL cannot be a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line(c.got), c.want);
  }
}

// An error body without details; the second constant is how the client is expected to write it
// back, decoded and re-serialised compactly with details null.
constexpr std::string_view kErrorBody = R"({"error":{"code":"not_found","message":"no repo"}})";
constexpr std::string_view kErrorBodyOut = R"({"error":{"code":"not_found","message":"no repo","details":null}})";

// The response turned into a record as the repository clients do: "ok", or
// the error's debug text.
template <class T>
std::string outcome(Result<RestResponse<T>, RestClientError> response) {
  // Tests see the same value the repository clients see; the debug text names the variant and its
  // fields, so the kind of error is compared along with its content.
  const Result<T, RestError> r = into_result(std::move(response));
  return r.has_value() ? "ok" : debug_text(r.error());
}

TEST(RestResponseBranch, StatusTable) {
  const std::string repo_body =
      R"({"id":"r1","org":"acme","name":"demo","default_bookmark":"main","head_change_id":"k",)"
      R"("created_at":"2024-05-01T10:00:00Z","tags":{}})";
  const std::string page_body = R"({"repos":[],"has_more":false})";
  const std::string mp_body = R"({"session_uri":"wss://h/s","token":"t"})";
  const std::string client_404 = debug_text(RestError(RestError::ClientError{404, std::string(kErrorBodyOut)}));
  auto unexpected = [](int status) { return fmt::format("UnexpectedResponse {{ status: {} }}", status); };
  const std::string html_error =
      R"(Client(RestClientError { kind: Other, message: "JSON deserialization error at path '.': )"
      R"(expected value at line 1 column 1", causes: [] }))";

  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Expected by status: 200 decodes the operation's body; 400, 404 and 409 with a JSON error body
  // give ClientError and 500 gives ServerError, each carrying the rewritten body; an undecodable
  // 4xx body gives a client-side error "http <status>" with the decode error as cause, while an
  // undecodable 200 body makes the decode error the message; 201, 429, 502, 504 and 503 from get
  // or list give UnexpectedResponse; 503 from the session call gives ServerError with an empty
  // body whatever the body held.
  const Case cases[] = {
      {"get 200", outcome(get_repo_response(200, repo_body)), "ok"},
      {"list 200", outcome(list_repos_response(200, page_body)), "ok"},
      {"mp 200", outcome(create_mp_session_response(200, mp_body)), "ok"},
      {"get 404 rewrites the body", outcome(get_repo_response(404, kErrorBody)), client_404},
      {"list 404", outcome(list_repos_response(404, kErrorBody)), client_404},
      {"mp 404", outcome(create_mp_session_response(404, kErrorBody)), client_404},
      {"400", outcome(get_repo_response(400, kErrorBody)),
       debug_text(RestError(RestError::ClientError{400, std::string(kErrorBodyOut)}))},
      {"409", outcome(create_mp_session_response(409, kErrorBody)),
       debug_text(RestError(RestError::ClientError{409, std::string(kErrorBodyOut)}))},
      {"500 is a server error", outcome(get_repo_response(500, kErrorBody)),
       debug_text(RestError(RestError::ServerError{500, std::string(kErrorBodyOut)}))},
      {"404 with an html body keeps the status in its text", outcome(get_repo_response(404, "<html>")),
       R"(Client(RestClientError { kind: Other, message: "http 404", causes: ["JSON deserialization error at )"
       R"(path '.': expected value at line 1 column 1"] }))"},
      {"403 with an empty body", outcome(list_repos_response(403, "")),
       R"(Client(RestClientError { kind: Other, message: "http 403", causes: ["JSON deserialization error at )"
       R"(path '.': unexpected end of input while parsing a value at line 1 column 0"] }))"},
      {"200 with an html body", outcome(get_repo_response(200, "<html>")), html_error},
      {"200 with an empty body", outcome(list_repos_response(200, "")),
       R"(Client(RestClientError { kind: Other, message: "JSON deserialization error at path '.': )"
       R"(unexpected end of input while parsing a value at line 1 column 0", causes: [] }))"},
      {"429", outcome(get_repo_response(429, kErrorBody)), unexpected(429)},
      {"502", outcome(list_repos_response(502, kErrorBody)), unexpected(502)},
      {"504", outcome(create_mp_session_response(504, kErrorBody)), unexpected(504)},
      {"201", outcome(get_repo_response(201, repo_body)), unexpected(201)},
      {"get 503", outcome(get_repo_response(503, "busy")), unexpected(503)},
      {"list 503", outcome(list_repos_response(503, "busy")), unexpected(503)},
      {"mp 503 is a server error with an empty body", outcome(create_mp_session_response(503, kErrorBody)),
       R"(ServerError { status: 503, body: "" })"},
      {"mp 503 ignores an undecodable body", outcome(create_mp_session_response(503, "<html>")),
       R"(ServerError { status: 503, body: "" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(RestResponseBranch, DisplayOfTheRewrittenError) {
  // Display of a rewritten ClientError is "http <status>: " followed by the body, with details
  // kept as the server sent them.
  auto r = into_result(
      get_repo_response(404, R"({"error":{"code":"not_found","message":"no repo","details":{"id":"r9"}}})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_text(r.error()),
            R"(http 404: {"error":{"code":"not_found","message":"no repo","details":{"id":"r9"}}})");
  auto repo =
      into_result(get_repo_response(200, R"({"id":"r1","org":"acme","name":"demo","default_bookmark":"main",)"
                                         R"("head_change_id":"k","created_at":"2024-05-01T10:00:00Z","tags":{}})"));
  ASSERT_TRUE(repo.has_value());
  EXPECT_EQ(repo->id, "r1");
}

TEST(RestResponseBranch, FromErrorResponseSplitsAt500) {
  ErrorResponse body{{"c", "m", std::nullopt}};
  const std::string text = R"({"error":{"code":"c","message":"m","details":null}})";
  // The split is at 500: 499 is still a client error, 500 and 503 are server errors, and each
  // carries the error body as compact JSON with details null.
  EXPECT_EQ(from_error_response(499, body), RestError(RestError::ClientError{499, text}));
  EXPECT_EQ(from_error_response(500, body), RestError(RestError::ServerError{500, text}));
  EXPECT_EQ(from_error_response(503, body), RestError(RestError::ServerError{503, text}));
}

}  // namespace
}  // namespace vorn::sdk::rest_api
