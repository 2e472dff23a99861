// The extended-attribute operations of VcsClient against the fake service:
// the entries on the wire, the UTF-8 check of values, and a round trip
// through the service's own attribute store.
#include "sdk/client/vcs_client.hpp"

#include <gtest/gtest.h>

#include "sdk/client/tests/vcs_writes_support.hpp"
#include "vorn/vcs.pb.h"

namespace vorn::sdk {
namespace {

namespace trace = platform::trace;
using nlohmann::json;
using test::base64;
using test::bytes_of;
using platform::rt::testing::run_awaitable;

using Attrs = std::map<std::string, std::string>;

// Builds on the write fixture, so client() with no argument talks to repository "repo-1", while
// seed() plants its store in "r1"; a test that reads seeded attributes must ask for client("r1").
class VcsXattrs : public test::VcsWritesTest {
 protected:
  // Plants one file, a.txt, in r1 with two attributes, one of them with an empty value, so the
  // tests can check that an empty value still comes back as a present entry.
  void seed() {
    svc_->fixture({{"repo", "r1"},
                   {"files", {{"a.txt", "x"}}},
                   {"xattrs", {{"a.txt", {{"user.k", "v"}, {"user.empty", ""}}}}}});
  }
};

TEST_F(VcsXattrs, GetReturnsEveryAttributeAsText) {
  seed();
  struct Case {
    const char* path;
    Attrs expected;
  };
  // A path with no stored attributes answers an empty map, not an error.
  const Case cases[] = {
      {"a.txt", {{"user.empty", ""}, {"user.k", "v"}}},
      {"no/attributes", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = run_awaitable(client("r1").get_xattrs(c.path));
    ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
    EXPECT_EQ(*r, c.expected);
  }
  // Each case sends one request, so two are logged; only the first request's shape is checked, and
  // it holds just the repository and the path.
  auto sent = requests("GetXattrs");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (json{{"repo_id", "r1"}, {"path", "a.txt"}}));
}

TEST_F(VcsXattrs, AValueThatIsNotUtf8FailsTheWholeCallOnce) {
  struct Case {
    const char* name;
    std::string bad_value;
  };
  const Case cases[] = {
      {"a stray continuation byte", "\x80"},
      {"an overlong encoding", "\xc0\xaf"},
      {"a truncated sequence after valid text", "ok\xe2\x82"},
  };
  // Each case resets the service and the capture, so the counts of requests, retry warnings and
  // failure spans below describe this case's call alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    capture_->clear();
    // The good value is listed before the bad one, yet the whole call fails and no partial map
    // comes back.
    svc_->plan({{"method", "GetXattrs"},
                {"response", {{"xattrs", {{"user.good", base64("fine")}, {"user.bad", base64(c.bad_value)}}}}}});
    auto r = run_awaitable(client().get_xattrs("p"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), VcsError(Status(Status::Code::Internal, "non-UTF-8 xattr value (server contract violated)")));
    // The call is sent once and raises no retry warning, though its status is INTERNAL, and its
    // failure is logged once under the get_xattrs span.
    EXPECT_EQ(requests("GetXattrs").size(), 1u);
    EXPECT_TRUE(retry_warnings().empty());
    EXPECT_EQ(failure_spans(), (std::vector<std::string>{"get_xattrs"}));
  }
}

TEST_F(VcsXattrs, SetSendsEachEntryAsGiven) {
  struct Case {
    const char* name;
    std::vector<XattrChange> changes;
    json entries;  // null: no entries field at all
  };
  const Case cases[] = {
      {"a value", {{"user.a", bytes_of("v"), 0}}, json::array({{{"name", "user.a"}, {"value", base64("v")}}})},
      {"no value asks for removal", {{"user.b", std::nullopt, 0}}, json::array({{{"name", "user.b"}}})},
      {"an empty value is still sent",
       {{"user.c", bytes_of(""), 0}},
       json::array({{{"name", "user.c"}, {"value", ""}}})},
      {"flags pass through",
       {{"user.d", bytes_of("x"), 3}, {"user.e", bytes_of("y"), 255}},
       json::array({{{"name", "user.d"}, {"value", base64("x")}, {"flags", 3}},
                    {{"name", "user.e"}, {"value", base64("y")}, {"flags", 255}}})},
      {"no entries", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    capture_->clear();
    // Every case gets the same planned answer, so the removed list checked below does not depend
    // on the changes sent.
    svc_->plan({{"method", "SetXattrs"}, {"response", {{"removed", {"user.gone"}}}}});
    auto r = run_awaitable(client().set_xattrs("dir/f", c.changes));
    ASSERT_TRUE(r.has_value()) << fmt::format("{}", r.error());
    EXPECT_EQ(*r, std::vector<std::string>{"user.gone"});
    auto sent = requests("SetXattrs");
    ASSERT_EQ(sent.size(), 1u);
    // client() with no argument targets "repo-1".
    EXPECT_EQ(sent[0]["repo_id"], "repo-1");
    EXPECT_EQ(sent[0]["path"], "dir/f");
    if (c.entries.is_null()) {
      EXPECT_FALSE(sent[0].contains("entries")) << sent[0].dump();
    } else {
      json got = sent[0]["entries"];
      for (auto& e : got) e.erase("_value");  // the fake's marker of an optional field
      EXPECT_EQ(got, c.entries);
    }
    // The one new span records the repository as display text, the path as an empty field and the
    // number of changes; for example, the flags case sends two changes and expects n_entries 2.
    auto spans = capture_->new_spans();
    ASSERT_EQ(spans.size(), 1u);
    const std::vector<trace::Field> fields = {{"repo_id", trace::Value(trace::DisplayValue{"repo-1"})},
                                              {"path", trace::Value(trace::Empty{})},
                                              {"n_entries", trace::Value(std::uint64_t{c.changes.size()})}};
    EXPECT_EQ(spans[0].name, "set_xattrs");
    EXPECT_EQ(spans[0].fields, fields);
  }
}

TEST_F(VcsXattrs, SetGetAndClearRoundTripThroughTheService) {
  seed();
  VcsClient vcs = client("r1");
  // Sets user.n and removes user.k in a single call; the answer lists only the removed names, here
  // user.k.
  auto set = run_awaitable(vcs.set_xattrs("a.txt", {{"user.n", bytes_of("1"), 0}, {"user.k", std::nullopt, 0}}));
  ASSERT_TRUE(set.has_value()) << fmt::format("{}", set.error());
  EXPECT_EQ(*set, std::vector<std::string>{"user.k"});

  auto got = run_awaitable(vcs.get_xattrs("a.txt"));
  ASSERT_TRUE(got.has_value());
  // user.empty from the seed survives because this call did not name it.
  EXPECT_EQ(*got, (Attrs{{"user.empty", ""}, {"user.n", "1"}}));

  struct Step {
    const char* name;
    bool cleared;
  };
  // The first clear reports true because attributes were present; the second still succeeds but
  // reports false because none are left.
  for (const Step step : {Step{"first clear", true}, Step{"nothing left to clear", false}}) {
    SCOPED_TRACE(step.name);
    auto cleared = run_awaitable(vcs.clear_xattrs("a.txt"));
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(*cleared, step.cleared);
  }
  auto after = run_awaitable(vcs.get_xattrs("a.txt"));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
}

TEST_F(VcsXattrs, ServiceFailuresComeBackUnchangedAndLogged) {
  struct Case {
    const char* name;
    const char* method;
    std::function<Result<bool, VcsError>(const VcsClient&)> call;
  };
  // get_xattrs and set_xattrs are reduced to a bool result, and clear_xattrs already returns one,
  // so a single Case type holds all three calls.
  const Case cases[] = {
      {"get_xattrs", "GetXattrs",
       [](const VcsClient& c) -> Result<bool, VcsError> {
         auto r = run_awaitable(c.get_xattrs("p"));
         if (!r) return Err(r.error());
         return true;
       }},
      {"set_xattrs", "SetXattrs",
       [](const VcsClient& c) -> Result<bool, VcsError> {
         auto r = run_awaitable(c.set_xattrs("p", {}));
         if (!r) return Err(r.error());
         return true;
       }},
      {"clear_xattrs", "ClearXattrs", [](const VcsClient& c) { return run_awaitable(c.clear_xattrs("p")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->reset();
    capture_->clear();
    // Code 7 arrives as PermissionDenied with its message unchanged; the request is sent only once
    // and the failure is logged under the span named after the call.
    svc_->plan({{"method", c.method}, {"code", 7}, {"message", "no"}});
    auto r = c.call(client());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), VcsError(Status(Status::Code::PermissionDenied, "no")));
    EXPECT_EQ(requests(c.method).size(), 1u);
    EXPECT_EQ(failure_spans(), std::vector<std::string>{c.name});
  }
}

}  // namespace
}  // namespace vorn::sdk
