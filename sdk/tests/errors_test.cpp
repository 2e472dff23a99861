/*
 * Tests the texts and conversions of SdkError, which holds either a VCS Status or a RestError.
 * Table tests compare display, plain and alternate fmt output, and debug text for each kind. Other
 * tests check that Status and RestError convert in without loss and that ErrorWithContext nests
 * its context's and its source's debug texts.
 */
#include "sdk/errors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::sdk {
namespace {

using platform::debug::debug_text;
using platform::debug::display_text;
using platform::debug::kPretty;
using Code = Status::Code;

// A caller context as the data layer shapes it: operation and resource.
struct OpContext {
  std::string op;
  std::string resource;
  // Display joins the fields as "op on resource"; the test below checks only debug_fmt, which is
  // expected in struct form.
  void display(std::string& out, bool) const { out += op + " on " + resource; }
  void debug_fmt(DebugWriter& w) const {
    w.debug_struct("OpContext").field("op", op).field("resource", resource).finish();
  }
};

// A client error with two causes. Display is expected to join the message and causes with ": ",
// and debug to report kind Other since none is passed.
const RestClientError kValidation("parameter validation", {"path.org: length", "query.limit: range"});

TEST(SdkErrorText, DisplayTexts) {
  struct Case {
    std::string name;
    SdkError error;
    std::string plain;
    std::string alternate;
  };
  // Every case expects the same text with and without {:#}, so the alternate flag changes none of
  // these forms. A bare Status converts to SdkError and shows with no prefix, just like a wrapped
  // VcsError.
  const Case cases[] = {
      {"vcs has no prefix", Status(Code::NotFound), "code: 'Some requested entity was not found'",
       "code: 'Some requested entity was not found'"},
      {"vcs with message", VcsError(Status(Code::Internal, "server returned empty change")),
       R"(code: 'Internal error', message: "server returned empty change")",
       R"(code: 'Internal error', message: "server returned empty change")"},
      {"server error body unchanged", RestError(RestError::ServerError{503, "B"}), "http 503: B", "http 503: B"},
      {"client error", RestError(RestError::ClientError{404, R"({"error":{"code":"x","message":"y","details":null}})"}),
       R"(http 404: {"error":{"code":"x","message":"y","details":null}})",
       R"(http 404: {"error":{"code":"x","message":"y","details":null}})"},
      {"server error empty body: its reason", RestError(RestError::ServerError{503, ""}),
       "http 503: Service Unavailable", "http 503: Service Unavailable"},
      {"unexpected response keeps its status", RestError(RestError::UnexpectedResponse{502}),
       "unexpected REST response status 502", "unexpected REST response status 502"},
      {"client with causes", RestError(kValidation), "parameter validation: path.org: length: query.limit: range",
       "parameter validation: path.org: length: query.limit: range"},
      {"client without causes", RestError(RestClientError("URL cannot be a base")), "URL cannot be a base",
       "URL cannot be a base"},
  };
  // Checks display_text and fmt's {} separately, so either path drifting from the other fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_text(c.error), c.plain);
    EXPECT_EQ(fmt::format("{}", c.error), c.plain);
    EXPECT_EQ(fmt::format("{:#}", c.error), c.alternate);
  }
}

TEST(SdkErrorText, DebugTexts) {
  struct Case {
    SdkError error;
    std::string want;
  };
  // A Status nests two levels deep, as Vcs(Grpc(...)), with its empty details and metadata left
  // out. REST bodies are quoted with inner quotes escaped. An empty body stays "" in debug, while
  // display replaces it with the reason phrase.
  const Case cases[] = {
      {Status(Code::NotFound, "no"), R"(Vcs(Grpc(Status { code: NotFound, message: "no", source: None })))"},
      {RestError(RestError::ClientError{404, "a\"b"}), R"(Rest(ClientError { status: 404, body: "a\"b" }))"},
      {RestError(RestError::ServerError{500, ""}), R"(Rest(ServerError { status: 500, body: "" }))"},
      {RestError(RestError::UnexpectedResponse{429}), "Rest(UnexpectedResponse { status: 429 })"},
      {RestError(kValidation),
       R"(Rest(Client(RestClientError { kind: Other, message: "parameter validation", )"
       R"(causes: ["path.org: length", "query.limit: range"] })))"},
      {RestError(RestClientError("timed out", {}, RestClientError::Kind::Timeout)),
       R"(Rest(Client(RestClientError { kind: Timeout, message: "timed out", causes: [] })))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(debug_text(c.error), c.want);
  }
}

TEST(SdkErrorText, PrettyDebugPutsEachVariantValueOnItsOwnLine) {
  // Pretty form indents four spaces per level and ends every field with a comma, the struct inside
  // the variant included.
  EXPECT_EQ(debug_text(SdkError(RestError(RestError::ClientError{404, "b"})), kPretty),
            "Rest(\n"
            "    ClientError {\n"
            "        status: 404,\n"
            "        body: \"b\",\n"
            "    },\n"
            ")");
}

TEST(SdkErrorConversion, StatusAndRestErrorConvertWithoutLoss) {
  Status s(Code::Unavailable, "m");
  s.details = "d";
  s.metadata = {{"k", "v"}};
  s.source = "x";
  // Copy-initialisation from Status and RestError, so both convert implicitly. Equality then shows
  // that details, metadata and source survive, and the other accessor stays null.
  SdkError from_status = s;
  ASSERT_NE(from_status.vcs(), nullptr);
  EXPECT_EQ(from_status.vcs()->status(), s);
  EXPECT_EQ(from_status.rest(), nullptr);

  RestError rest(RestError::ClientError{429, "slow down"});
  SdkError from_rest = rest;
  ASSERT_NE(from_rest.rest(), nullptr);
  EXPECT_EQ(*from_rest.rest(), rest);
  EXPECT_EQ(from_rest.vcs(), nullptr);
}

TEST(ErrorWithContextText, DebugNamesContextAndSource) {
  // The context is brace-initialised as OpContext{op, resource}. The source's Status has no
  // message, so only code and source appear.
  ErrorWithContext<OpContext> e{{"get_blob", "a/b"}, Status(Code::NotFound)};
  EXPECT_EQ(debug_text(e),
            R"(ErrorWithContext { context: OpContext { op: "get_blob", resource: "a/b" }, )"
            R"(source: Vcs(Grpc(Status { code: NotFound, source: None })) })");
  EXPECT_EQ(debug_text(e, kPretty),
            "ErrorWithContext {\n"
            "    context: OpContext {\n"
            "        op: \"get_blob\",\n"
            "        resource: \"a/b\",\n"
            "    },\n"
            "    source: Vcs(\n"
            "        Grpc(\n"
            "            Status {\n"
            "                code: NotFound,\n"
            "                source: None,\n"
            "            },\n"
            "        ),\n"
            "    ),\n"
            "}");
}

}  // namespace
}  // namespace vorn::sdk
