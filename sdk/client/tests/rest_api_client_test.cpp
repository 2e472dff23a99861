// The REST API client and its libcurl transport against the fake REST API:
// request lines, default headers, the status table end to end, transport
// failures and their kinds, and cancellation of a pending transfer.
#include "sdk/client/rest_api_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/base/tests/eventually.hpp"
#include "platform/rt/tests/run.hpp"
#include "sdk/client/tests/rest_fake_api.hpp"

namespace vorn::sdk {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::make_rest_test_client;
using platform::rt::testing::run_awaitable;
using platform::testing::eventually;

constexpr const char* kKey = "k-secret-1";
const std::string kChange(32, 'k');

class RestApiClientTest : public test::RestFakeApiSuite {
 protected:
  // The default key is kKey; passing std::nullopt builds a client with no key, whose requests
  // carry no authorization header.
  RestApiClient client(std::optional<std::string> key = kKey) const {
    return RestApiClient(make_rest_test_client(api_->base_url(), std::move(key)));
  }

  // The (method, target) of every request the API received.
  std::vector<std::pair<std::string, std::string>> request_lines() const {
    // One (method, target) pair per logged request, in arrival order.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : api_->log()) out.emplace_back(e["method"], e["path"]);
    return out;
  }
};

using Op = std::function<asio::awaitable<bool>(const RestApiClient&)>;

// Each Op runs one operation and reports only whether it succeeded; the tests judge the result by
// the fake's log.
Op get_repo(std::string org, std::string repo) {
  return [org, repo](const RestApiClient& c) -> asio::awaitable<bool> {
    auto call = c.get_repo({{org, repo}});
    auto r = co_await std::move(call);
    co_return r.has_value();
  };
}

// The query's first two fields are the cursor and the limit, as the table below uses them.
Op list_repos(rest_api::ListReposQuery query) {
  return [query](const RestApiClient& c) -> asio::awaitable<bool> {
    auto call = c.list_repos({{"acme"}, query});
    auto r = co_await std::move(call);
    co_return r.has_value();
  };
}

Op create_mp_session() {
  return [](const RestApiClient& c) -> asio::awaitable<bool> {
    auto call = c.create_mp_session({{"acme", "demo", kChange}});
    auto r = co_await std::move(call);
    co_return r.has_value();
  };
}

TEST_F(RestApiClientTest, EachOperationSendsExactlyItsRequestLine) {
  struct Case {
    const char* name;
    Op op;
    std::string method;
    std::string target;
  };
  // Path parts are percent-encoded per segment: "a/b" becomes %2F and ".." becomes %2E%2E, so
  // neither can change the path. Query values are form-encoded, so a space becomes '+' and '&'
  // becomes %26, with the cursor placed before the limit.
  const Case cases[] = {
      {"org with a slash is one segment", get_repo("a/b", "demo"), "GET", "/v1/a%2Fb/demo"},
      {"a dot-dot repo cannot climb", get_repo("acme", ".."), "GET", "/v1/acme/%2E%2E"},
      {"listing without a query has no question mark", list_repos({}), "GET", "/v1/acme/repos"},
      {"cursor is form-encoded and precedes limit", list_repos({"a b&c", 20, std::nullopt}), "GET",
       "/v1/acme/repos?cursor=a+b%26c&limit=20"},
      {"session request is a POST under the change", create_mp_session(), "POST",
       "/v1/acme/demo/changes/" + kChange + "/mp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->reset();
    const RestApiClient rest = client();
    (void)run_awaitable(c.op(rest));
    EXPECT_EQ(request_lines(), (std::vector<std::pair<std::string, std::string>>{{c.method, c.target}}));
  }
}

// The base URL is parsed once, at construction, by the parser every request
// uses: what construction accepts, every call can use.
TEST_F(RestApiClientTest, BaseUrlIsCleanedUpOnceAndRequestsUseIt) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(api_->port());
  struct Case {
    std::string base;
    std::string target;
  };
  // Leading and trailing whitespace is trimmed, a space in the base path becomes %20, and
  // "/a/../v\n1" loses its newline and its dot segment, leaving /v1.
  const Case cases[] = {
      {" \t" + origin + "/v1", "/v1/acme/demo"},
      {origin + "/v1\t", "/v1/acme/demo"},
      {origin + "/my api/v1", "/my%20api/v1/acme/demo"},
      {origin + "/a/../v\n1", "/v1/acme/demo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    api_->reset();
    // Each client parses its base once, when it is built; the request then shows how that base was
    // cleaned.
    const RestApiClient rest(make_rest_test_client(c.base, kKey));
    (void)run_awaitable(get_repo("acme", "demo")(rest));
    EXPECT_EQ(request_lines(), (std::vector<std::pair<std::string, std::string>>{{"GET", c.target}}));
  }
}

TEST_F(RestApiClientTest, InvalidParametersSendNothing) {
  const RestApiClient rest = client();
  // A limit of 0 fails validation; the log stays an empty array.
  auto r = run_awaitable(rest.list_repos({{"acme"}, {std::nullopt, 0, std::nullopt}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "parameter validation");
  EXPECT_EQ(api_->log(), json::array());
}

TEST_F(RestApiClientTest, RequestsCarryTheUserAgentAndBearerHeaders) {
  const RestApiClient rest = client();
  (void)run_awaitable(rest.get_repo({{"acme", "demo"}}));
  (void)run_awaitable(client(std::nullopt).get_repo({{"acme", "demo"}}));
  (void)run_awaitable(rest.create_mp_session({{"acme", "demo", kChange}}));
  // Three requests are logged: one with the key, one from the keyless client, and the session
  // POST.
  auto log = api_->log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["headers"]["authorization"], std::string("Bearer ") + kKey);
  EXPECT_EQ(log[0]["headers"]["user-agent"], default_user_agent());
  EXPECT_FALSE(log[1]["headers"].contains("authorization")) << log[1].dump();
  EXPECT_EQ(log[1]["headers"]["user-agent"], default_user_agent());
  // The session request has an empty body and no content type.
  EXPECT_EQ(log[2]["headers"]["content-length"], "0");
  EXPECT_FALSE(log[2]["headers"].contains("content-type")) << log[2].dump();
}

TEST_F(RestApiClientTest, ARepositoryRecordIsDecodedFromTheModel) {
  // Seeds one file, so the repository has a head change; its id is checked to be 32 characters
  // long.
  api_->fixture({{"repo", "acme/demo"}, {"id", "r1"}, {"files", {{"a.txt", "a"}}}});
  auto r = run_awaitable(client().get_repo({{"acme", "demo"}}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  auto record = std::move(*r).into_result();
  ASSERT_TRUE(record.has_value()) << platform::debug::debug_text(record.error());
  EXPECT_EQ(record->id, "r1");
  EXPECT_EQ(record->org, "acme");
  EXPECT_EQ(record->name, "demo");
  EXPECT_EQ(record->default_bookmark, "main");
  EXPECT_EQ(record->head_change_id.size(), 32u);
}

// One operation's answer, converted as the repository clients do.
asio::awaitable<Result<bool, RestError>> converted(const RestApiClient& c, std::string route) {
  // Converts any operation's response with into_result. Success maps to true and any RestError is
  // kept, so all three routes share one result type.
  auto finish = [](auto response) -> Result<bool, RestError> {
    auto record = rest_api::into_result(std::move(response));
    if (!record) return Err(std::move(record).error());
    return true;
  };
  if (route == "get_repo") {
    auto call = c.get_repo({{"acme", "demo"}});
    co_return finish(co_await std::move(call));
  }
  if (route == "list_repos") {
    auto call = c.list_repos({{"acme"}, {}});
    co_return finish(co_await std::move(call));
  }
  // Any route other than the two above runs create_mp_session.
  auto call = c.create_mp_session({{"acme", "demo", kChange}});
  co_return finish(co_await std::move(call));
}

TEST_F(RestApiClientTest, StatusesBecomeTheDocumentedErrors) {
  const json not_found = {{"error", {{"code", "not_found"}, {"message", "gone \"x\""}}}};
  const json with_details = {{"error", {{"code", "internal"}, {"message", "boom"}, {"details", {{"a", 1}}}}}};
  struct Case {
    const char* route;
    int status;
    json body;
    RestError expected;
  };
  // Documented 404s and 409s become ClientError, and 500 becomes ServerError; both keep the body
  // re-serialised with details filled in or kept. Statuses the operation does not document (429,
  // 502, 503, 504 here) become UnexpectedResponse with only the status. For create_mp_session a
  // 503 with the non-JSON body "busy" gives ServerError with an empty body. The last case takes
  // its expectation from converting the same non-JSON 404 as a get_repo response, so both
  // operations must treat it alike.
  const Case cases[] = {
      {"get_repo", 404, not_found,
       RestError::ClientError{404, R"({"error":{"code":"not_found","message":"gone \"x\"","details":null}})"}},
      {"list_repos", 409, not_found,
       RestError::ClientError{409, R"({"error":{"code":"not_found","message":"gone \"x\"","details":null}})"}},
      {"get_repo", 500, with_details,
       RestError::ServerError{500, R"({"error":{"code":"internal","message":"boom","details":{"a":1}}})"}},
      {"get_repo", 429, not_found, RestError::UnexpectedResponse{429}},
      {"get_repo", 502, "", RestError::UnexpectedResponse{502}},
      {"get_repo", 503, "", RestError::UnexpectedResponse{503}},
      {"list_repos", 504, "", RestError::UnexpectedResponse{504}},
      {"list_repos", 503, "", RestError::UnexpectedResponse{503}},
      {"create_mp_session", 503, "busy", RestError::ServerError{503, ""}},
      {"create_mp_session", 404, "<html>not json</html>",
       rest_api::into_result(rest_api::get_repo_response(404, "<html>not json</html>")).error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.route, c.status));
    api_->reset();
    api_->fault({{"route", c.route}, {"status", c.status}, {"body", c.body}});
    const RestApiClient rest = client();
    auto r = run_awaitable(converted(rest, c.route));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected) << platform::debug::debug_text(r.error());
  }
}

TEST_F(RestApiClientTest, TransportFailuresAreClassifiedForTheRetryPolicy) {
  // A port nothing listens on, so the connection is refused.
  const std::uint16_t closed = test::unused_loopback_port();
  const std::string closed_base = fmt::format("http://127.0.0.1:{}/v1", closed);
  auto refused = run_awaitable(RestApiClient(make_rest_test_client(closed_base, kKey)).get_repo({{"acme", "demo"}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RestClientError::Kind::Connect);
  EXPECT_EQ(refused.error().message, fmt::format("error sending request for url ({}/acme/demo)", closed_base));
  ASSERT_FALSE(refused.error().causes.empty());
  // The first cause is libcurl's own error text.
  EXPECT_EQ(refused.error().causes[0], "Couldn't connect to server");

  // A server that accepts and then closes without an answer is not a
  // connection failure: final, not retried. (Two faults: libcurl itself
  // resends once when a reused connection dies before answering.)
  api_->fault({{"route", "get_repo"}, {"refuse", true}, {"count", 2}});
  // The answer is dropped after the connection was accepted, so the error kind is Other rather
  // than Connect.
  auto dropped = run_awaitable(client().get_repo({{"acme", "demo"}}));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().kind, RestClientError::Kind::Other);
  EXPECT_EQ(dropped.error().message,
            fmt::format("error sending request for url ({}/acme/demo)", api_->base_url()));
  ASSERT_FALSE(dropped.error().causes.empty());
  EXPECT_EQ(dropped.error().causes[0], "Server returned nothing (no headers, no data)");
}

TEST_F(RestApiClientTest, ConnectionsAreReusedBetweenRequests) {
  const RestApiClient rest = client();
  for (int i = 0; i < 3; ++i) (void)run_awaitable(rest.get_repo({{"acme", "demo"}}));
  auto log = api_->log();
  ASSERT_EQ(log.size(), 3u);
  // One connection (one client port) served all three.
  EXPECT_EQ(log[1]["remote_port"], log[0]["remote_port"]);
  EXPECT_EQ(log[2]["remote_port"], log[0]["remote_port"]);
}

TEST_F(RestApiClientTest, ACancelledTransferEndsWithoutItsAnswer) {
  // The answer is held for 600000 ms, so only cancellation can end the transfer within the test.
  api_->fault({{"route", "get_repo"}, {"delay_ms", 600000}, {"status", 200}});
  HttpRequest req{rest_api::HttpMethod::Get, api_->base_url() + "/acme/demo", {}};
  std::atomic<bool> cancel{false};
  std::promise<Result<HttpResponse, RestClientError>> done;
  auto finished = done.get_future();
  // perform_http blocks, so it runs on its own thread and is given the cancel flag to watch.
  std::thread worker([&] { done.set_value(perform_http(req, &cancel)); });
  // Wait (bounded) until the request has arrived, then cancel it.
  EXPECT_TRUE(eventually([&] { return !api_->log().empty(); }));
  cancel.store(true);
  const bool ended = finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(ended);
  // If the transfer never ended, the worker is detached instead of joined, so the test reports the
  // failure rather than hanging.
  if (!ended) {
    worker.detach();
    return;
  }
  worker.join();
  auto r = finished.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RestClientError("request cancelled"));
}

TEST_F(RestApiClientTest, CancellingTheAwaitingTaskStopsItsTransfer) {
  api_->fault({{"route", "get_repo"}, {"delay_ms", 600000}, {"status", 200}});
  asio::io_context io;
  asio::cancellation_signal signal;
  std::promise<Result<rest_api::GetRepoResponse, RestClientError>> done;
  auto finished = done.get_future();
  auto call = [](RestApiClient rest,
                 std::promise<Result<rest_api::GetRepoResponse, RestClientError>>* out) -> asio::awaitable<void> {
    auto op = rest.get_repo({{"acme", "demo"}});
    out->set_value(co_await std::move(op));
  };
  // The completion handler ignores the exception; the result is observed through the promise.
  auto on_end = [](std::exception_ptr) {};
  asio::co_spawn(io, call(client(), &done), asio::bind_cancellation_slot(signal.slot(), on_end));
  // The io_context runs on its own thread; run() returns once the spawned coroutine has finished.
  std::thread runner([&io] { io.run(); });
  EXPECT_TRUE(eventually([&] { return !api_->log().empty(); }));
  // The signal is emitted on the io_context's thread by posting to it, not from the test thread.
  // Terminal cancellation is requested.
  asio::post(io, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  const bool ended = finished.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(ended);
  if (!ended) {
    runner.detach();
    return;
  }
  runner.join();
  auto r = finished.get();
  ASSERT_FALSE(r.has_value());
  // Cancelling the awaiting task gives the same error as setting the flag directly.
  EXPECT_EQ(r.error(), RestClientError("request cancelled"));
}

}  // namespace
}  // namespace vorn::sdk
