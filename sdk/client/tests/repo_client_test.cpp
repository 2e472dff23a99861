// The repository clients against the fake REST API: lookup and VCS client
// binding, the retry loop around each call (WARN events, per-page budgets),
// the lazy cursor paging of the listing, and the API key kept out of logs.
#include "sdk/client/repo_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/debug/display.hpp"
#include "platform/rt/tests/run.hpp"
#include "platform/trace/context.hpp"
#include "platform/trace/capture_layer.hpp"
#include "sdk/client/tests/rest_fake_api.hpp"

namespace vorn::sdk {
namespace {

namespace asio = boost::asio;
namespace trace = platform::trace;
using nlohmann::json;
using test::InstantRetryEnv;
using test::make_rest_test_client;
using test::RestFakeApi;
using platform::rt::testing::run_awaitable;

constexpr const char* kKey = "k-secret-7";
const std::string kChange(32, 'z');

// One repository record as the listing pages carry it; the name comes from the id, so "r1" gives
// "n-r1", and head_change_id is left empty.
json repo_json(const std::string& id) {
  return {{"id", id},           {"org", "acme"},
          {"name", "n-" + id},  {"default_bookmark", "main"},
          {"head_change_id", ""}, {"created_at", "2024-01-02T03:04:05Z"},
          {"tags", json::object()}};
}

// One list_repos page body. next_cursor is added only when a cursor is given, so page_json({"r1"},
// true, std::nullopt) yields has_more true with no next_cursor key, the case the listing must end
// on.
json page_json(std::vector<std::string> ids, bool has_more, std::optional<std::string> cursor) {
  json repos = json::array();
  for (const auto& id : ids) repos.push_back(repo_json(id));
  json page = {{"repos", repos}, {"has_more", has_more}};
  if (cursor) page["next_cursor"] = *cursor;
  return page;
}

// Renders the first field with this name through trace::append_value, the same rendering the
// capture layer's consumers see, so strings come back quoted (for example "\"acme\""). A missing
// field gives "<no field>", which fails the comparison visibly instead of crashing.
std::string render(const std::vector<trace::Field>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.name != name) continue;
    std::string out;
    trace::append_value(out, f.value);
    return out;
  }
  return "<no field>";
}

// Adds a trace capture to the fake-API suite, plus helpers that build clients carrying kKey and
// the instant retry environment, so back-off costs no time.
class RepoClientTest : public test::RestFakeApiSuite {
 protected:
  void SetUp() override {
    RestFakeApiSuite::SetUp();
    // A fatal failure in the base setup ends setup here, and gtest then skips the test body.
    if (HasFatalFailure()) return;
    capture_ = trace::install_test_capture();
    ASSERT_NE(capture_, nullptr);
    // Drops whatever was captured before this test, so counts such as warnings().size() and
    // new_spans().size() see only this test's output.
    capture_->clear();
  }
  void TearDown() override {
    // The key never reaches an event or a span field, whatever the test did.
    for (const auto& e : capture_->events()) {
      // Each field is rendered on its own, so a leak is caught in the form a log line would show
      // it. The event's message is printed to say where the leak was.
      for (const auto& f : e.fields) EXPECT_EQ(render({f}, f.name).find(kKey), std::string::npos) << e.message;
    }
    for (const auto& s : capture_->new_spans()) {
      for (const auto& f : s.fields) EXPECT_EQ(render({f}, f.name).find(kKey), std::string::npos) << s.name;
    }
  }

  // Keeps kKey on every client, so the TearDown check always has a key to look for.
  VornClient client(const std::string& base) const { return make_rest_test_client(base, kKey); }
  RepoClient repo(const std::string& name) const {
    // Passes env_.env(), so every retry sleep returns at once and is recorded in env_.slept.
    return RepoClient(client(api_->base_url()), "acme", name, env_.env());
  }
  RepoStream list(std::optional<std::int32_t> limit) const {
    return ReposClient(client(api_->base_url()), "acme", env_.env()).list(limit);
  }

  // The target (path plus query) of each request the fake received, in order; its size is the
  // number of attempts.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& e : api_->log()) out.push_back(e["path"]);
    return out;
  }
  // Only the events under the retry target, so these are the WARN events the retry loop emits and
  // nothing else.
  std::vector<trace::CapturedEvent> warnings() const { return capture_->events_for(kRetryTarget); }

  // Every item of the stream, as ids and the rendered error; stops after the
  // end, after at most `max` items.
  static std::vector<std::string> drain(RepoStream& stream, int max = 20) {
    std::vector<std::string> out;
    for (int i = 0; i < max; ++i) {
      // An empty optional means the stream has ended; otherwise the item is a Result holding a
      // record or an error.
      auto item = run_awaitable(stream.next());
      if (!item) {
        out.push_back("<end>");
        break;
      }
      // Errors are rendered with debug_text behind an "error: " prefix, so a whole stream can be
      // compared as a list of strings.
      out.push_back(item->has_value() ? (*item)->id : "error: " + platform::debug::debug_text(item->error()));
    }
    return out;
  }

  InstantRetryEnv env_;
  std::shared_ptr<trace::CaptureLayer> capture_;
};

TEST_F(RepoClientTest, VcsClientIsBoundToTheRecordIdNotTheName) {
  // Seeds acme/demo with the record id r1, which differs from the name, so the binding check below
  // can tell the two apart.
  api_->fixture({{"repo", "acme/demo"}, {"id", "r1"}, {"files", json::object()}});
  auto vcs = run_awaitable(repo("demo").vcs_client());
  ASSERT_TRUE(vcs.has_value()) << platform::debug::debug_text(vcs.error());
  EXPECT_EQ(vcs->repo_id(), "r1");
  EXPECT_EQ(vcs->last_op_id().load(), 0u);
  // Binding took exactly one request: the lookup by name.
  EXPECT_EQ(targets(), std::vector<std::string>{"/v1/acme/demo"});

  // The lookup opened one span, "get", carrying org and repo as quoted strings; a success logs no
  // event under the repo target.
  auto spans = capture_->new_spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "get");
  EXPECT_EQ(spans[0].target, kRepoTarget);
  EXPECT_EQ(render(spans[0].fields, "org"), "\"acme\"");
  EXPECT_EQ(render(spans[0].fields, "repo"), "\"demo\"");
  EXPECT_TRUE(capture_->events_for(kRepoTarget).empty());
}

// A 404 is a client error, so there is one request and no retry warning. The expected body shows
// the fake filling in details as null.
TEST_F(RepoClientTest, ALookupThatFindsNothingFailsAtOnceWithADebugEventInItsSpan) {
  auto r = run_awaitable(repo("missing").get());
  const RestError expected = RestError::ClientError{
      404, R"({"error":{"code":"not_found","message":"repository acme/missing not found","details":null}})"};
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), expected);
  EXPECT_EQ(targets().size(), 1u);
  EXPECT_TRUE(warnings().empty());

  // The failure is logged once at Debug level, inside the "get" span, and its error field renders
  // exactly like debug_text of the returned error.
  auto events = capture_->events_for(kRepoTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, trace::Level::Debug);
  EXPECT_EQ(events[0].spans, std::vector<std::string>{"get"});
  EXPECT_EQ(render(events[0].fields, "error"), platform::debug::debug_text(expected));
}

TEST_F(RepoClientTest, LookupStatusesThatAreNotRetriableAreReturnedAfterOneRequest) {
  struct Case {
    int status;
    RestError expected;
  };
  // A 500 with a JSON body becomes ServerError and keeps the re-serialised body. A 418, which the
  // operation does not document, becomes UnexpectedResponse with only the status. Neither case is
  // retried.
  const Case cases[] = {
      {500, RestError::ServerError{500, R"({"error":{"code":"x","message":"y","details":null}})"}},
      {418, RestError::UnexpectedResponse{418}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Resets the fake and the capture for each case, so every case counts its own requests and
    // warnings.
    api_->reset();
    capture_->clear();
    api_->fault(
        {{"route", "get_repo"}, {"status", c.status}, {"body", {{"error", {{"code", "x"}, {"message", "y"}}}}}});
    auto r = run_awaitable(repo("demo").get());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(targets().size(), 1u);
    EXPECT_TRUE(warnings().empty());
  }
}

// Rate limits and gateway failures are retried also where the operation
// does not document the status, and the status is kept in the error.
TEST_F(RepoClientTest, LookupRateLimitsAndGatewayFailuresAreRetried) {
  // The faulted status answers only the first attempt, and the retry succeeds. That gives two
  // requests and one warning for each status.
  for (int status : {429, 502, 503, 504}) {
    SCOPED_TRACE(status);
    api_->reset();
    capture_->clear();
    api_->fault({{"route", "get_repo"}, {"status", status}});
    auto r = run_awaitable(repo("demo").get());
    ASSERT_TRUE(r.has_value()) << platform::debug::debug_text(r.error());
    EXPECT_EQ(targets().size(), 2u);
    ASSERT_EQ(warnings().size(), 1u);
  }
}

TEST_F(RepoClientTest, ASessionAnswered503TwiceSucceedsAfterTwoWarnings) {
  // Faults are used in the order they were added: two 503s (count 2), then the scripted 200 with
  // the session answer.
  api_->fault({{"route", "create_mp_session"}, {"status", 503}, {"count", 2}});
  api_->fault({{"route", "create_mp_session"}, {"status", 200},
               {"body", {{"session_uri", "ws://127.0.0.1:1/mp/r1"}, {"token", "tok-1"}}}});
  auto r = run_awaitable(repo("demo").mp_session(kChange));
  ASSERT_TRUE(r.has_value()) << platform::debug::debug_text(r.error());
  EXPECT_EQ(r->session_uri, "ws://127.0.0.1:1/mp/r1");
  EXPECT_EQ(r->token.expose(), "tok-1");
  EXPECT_EQ(targets().size(), 3u);
  // One back-off sleep per retry, so two sleeps for the two 503s.
  EXPECT_EQ(env_.slept->size(), 2u);

  auto warns = warnings();
  ASSERT_EQ(warns.size(), 2u);
  for (const auto& w : warns) {
    EXPECT_EQ(w.level, trace::Level::Warn);
    EXPECT_EQ(w.message, "retrying REST call after transient error");
    // The fault gave no body, so the error carries an empty body.
    EXPECT_EQ(render(w.fields, "error"), R"(ServerError { status: 503, body: "" })");
  }
  EXPECT_TRUE(capture_->new_spans().empty());  // no span of its own
}

// For the session call a 500 is final: one request and no warning, unlike the 503s above.
TEST_F(RepoClientTest, ASessionAnswered500FailsAtOnce) {
  api_->fault(
      {{"route", "create_mp_session"}, {"status", 500}, {"body", {{"error", {{"code", "c"}, {"message", "m"}}}}}});
  auto r = run_awaitable(repo("demo").mp_session(kChange));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            RestError(RestError::ServerError{500, R"({"error":{"code":"c","message":"m","details":null}})"}));
  EXPECT_EQ(targets().size(), 1u);
  EXPECT_TRUE(warnings().empty());
}

// "abc" is not a valid change id. Validation fails as a Client error before anything is sent.
TEST_F(RepoClientTest, AnInvalidChangeIdFailsValidationWithoutARequest) {
  auto r = run_awaitable(repo("demo").mp_session("abc"));
  ASSERT_FALSE(r.has_value());
  const auto* client_error = std::get_if<RestError::Client>(&r.error().variant());
  ASSERT_NE(client_error, nullptr);
  EXPECT_EQ(client_error->error.message, "parameter validation");
  EXPECT_TRUE(targets().empty());
}

TEST_F(RepoClientTest, ARefusedConnectionIsRetriedUntilTheServerAnswers) {
  // Nothing listens on this port, so the first attempt is refused.
  const std::uint16_t port = test::unused_loopback_port();
  std::unique_ptr<RestFakeApi> late;
  InstantRetryEnv env;
  // The back-off "sleep" starts the server on the refused port.
  env.on_sleep = [&late, port] {
    if (late) return;
    auto started = RestFakeApi::start(port);
    ASSERT_TRUE(started.has_value()) << started.error();
    late = std::move(*started);
    late->fixture({{"repo", "acme/demo"}, {"id", "r9"}, {"files", json::object()}});
  };
  const std::string base = fmt::format("http://127.0.0.1:{}/v1", port);
  auto r = run_awaitable(RepoClient(client(base), "acme", "demo", env.env()).get());
  ASSERT_TRUE(r.has_value()) << platform::debug::debug_text(r.error());
  EXPECT_EQ(r->id, "r9");

  auto warns = warnings();
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].spans, std::vector<std::string>{"get"});
  // Only the start of the rendering is compared (rfind at 0): the Connect kind and the message
  // naming the URL. The causes that follow are not checked.
  const std::string prefix = fmt::format(
      "Client(RestClientError {{ kind: Connect, message: \"error sending request for url ({}/acme/demo)\"", base);
  EXPECT_EQ(render(warns[0].fields, "error").rfind(prefix, 0), 0u) << render(warns[0].fields, "error");
}

TEST_F(RepoClientTest, EveryCallInACallWhoseBoundIsSpentFailsUnsent) {
  // A call that began a whole bound ago: the default 30 s budget plus one
  // attempt's 20 s.
  const auto began = std::chrono::steady_clock::now() - std::chrono::seconds(51);
  // Installs a task context whose CallClock began at `began`, so every call in this scope sees
  // itself as already too old.
  trace::ScopedContext in_call(
      trace::ContextRef(new trace::TaskContext({}, std::make_shared<trace::CallClock>(began))));
  auto looked_up = run_awaitable(repo("r1").get());
  ASSERT_FALSE(looked_up.has_value());
  EXPECT_EQ(platform::debug::display_text(looked_up.error()),
            "the call's time limit was spent before get_repo was sent");
  auto session = run_awaitable(repo("r1").mp_session(kChange));
  ASSERT_FALSE(session.has_value());
  EXPECT_NE(platform::debug::display_text(session.error()).find("spent before create_mp_session was sent"),
            std::string::npos);
  // The listing yields the time-limit error as its one item and then ends.
  RepoStream repos = list(std::nullopt);
  EXPECT_EQ(drain(repos).size(), 2u);  // the error, then the end
  // None of the three calls sent a request or logged a retry warning.
  EXPECT_TRUE(targets().empty());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RepoClientTest, ListingFollowsCursorsLazilyAndEndsAsThePagesSay) {
  struct Case {
    const char* name;
    std::vector<json> pages;
    std::vector<std::string> items;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"two pages, the second asked with the cursor",
       {page_json({"r1", "r2"}, true, "c2"), page_json({"r3"}, false, std::nullopt)},
       {"r1", "r2", "r3", "<end>"},
       {"/v1/acme/repos", "/v1/acme/repos?cursor=c2"}},
      {"has_more without a cursor ends the listing",
       {page_json({"r1"}, true, std::nullopt)},
       {"r1", "<end>"},
       {"/v1/acme/repos"}},
      {"a cursor without has_more is not followed",
       {page_json({"r1"}, false, "c2")},
       {"r1", "<end>"},
       {"/v1/acme/repos"}},
      {"an empty page with more leads straight to the next",
       {page_json({}, true, "c2"), page_json({"r1"}, false, std::nullopt)},
       {"r1", "<end>"},
       {"/v1/acme/repos", "/v1/acme/repos?cursor=c2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->reset();
    // Each page is queued as a 200 answer to list_repos, given out in order.
    for (const auto& p : c.pages) api_->fault({{"route", "list_repos"}, {"status", 200}, {"body", p}});
    RepoStream stream = list(std::nullopt);
    EXPECT_TRUE(targets().empty()) << "nothing is requested before the first poll";
    EXPECT_EQ(drain(stream), c.items);
    // Polling past the end keeps returning the end.
    EXPECT_FALSE(run_awaitable(stream.next()).has_value()) << "an ended stream stays ended";
    EXPECT_EQ(targets(), c.requests);
  }
}

TEST_F(RepoClientTest, ListingAsksForTheNextPageOnlyAfterTheLastRecordIsTaken) {
  api_->fault({{"route", "list_repos"}, {"status", 200}, {"body", page_json({"r1", "r2"}, true, "c2")}});
  // A limit of 2 goes into the query as limit=2.
  RepoStream stream = list(2);
  ASSERT_TRUE(run_awaitable(stream.next()).has_value());
  ASSERT_TRUE(run_awaitable(stream.next()).has_value());
  // Both records of the first page were taken, yet no second request was made: the next page is
  // fetched only on the poll after the last record.
  EXPECT_EQ(targets(), std::vector<std::string>{"/v1/acme/repos?limit=2"});

  auto events = capture_->events_for(kReposTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "listing repos");
  EXPECT_EQ(events[0].level, trace::Level::Debug);
  EXPECT_EQ(render(events[0].fields, "org"), "\"acme\"");
  // The optional limit is rendered as "Some(2)".
  EXPECT_EQ(render(events[0].fields, "limit"), "Some(2)");
}

TEST_F(RepoClientTest, AFailureOnTheSecondPageEndsTheListingAfterTheFirstPagesRecords) {
  api_->fault({{"route", "list_repos"}, {"status", 200}, {"body", page_json({"r1"}, true, "c2")}});
  // The second page answers 500. The listing yields r1, then this error as an item, then the end.
  // The 500 is not retried, so there are two requests.
  api_->fault({{"route", "list_repos"}, {"status", 500}, {"body", {{"error", {{"code", "c"}, {"message", "m"}}}}}});
  RepoStream stream = list(std::nullopt);
  EXPECT_EQ(
      drain(stream),
      (std::vector<std::string>{
          "r1",
          R"(error: ServerError { status: 500, body: )"
          R"("{\"error\":{\"code\":\"c\",\"message\":\"m\",\"details\":null}}" })",
          "<end>"}));
  EXPECT_EQ(targets().size(), 2u);
}

TEST_F(RepoClientTest, AnOutOfRangeLimitYieldsOneValidationErrorAndNoRequest) {
  // 0 is out of range for the limit. The stream gives one validation error and the end, and sends
  // nothing.
  RepoStream stream = list(0);
  auto items = drain(stream);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].rfind("error: Client(RestClientError { kind: Other, message: \"parameter validation\"", 0), 0u)
      << items[0];
  EXPECT_EQ(items[1], "<end>");
  EXPECT_TRUE(targets().empty());
}

}  // namespace
}  // namespace vorn::sdk
