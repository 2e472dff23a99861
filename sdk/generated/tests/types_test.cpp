/*
 * Checks the record decoders and the types they produce: which bodies decode into which records,
 * the exact error text (JSON path plus line and column) for bodies that do not, how values of any
 * type are read, how an error body is written back, how records print in debug form, and how RFC
 * 3339 timestamps are read into UTC. Helpers build one canonical repository body and its expected
 * record, so each case differs only in the part under test.
 */
#include "sdk/generated/types.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::sdk::rest_api {
namespace {

using platform::debug::debug_text;
using platform::debug::display_text;
using platform::debug::kPretty;
using namespace std::chrono;

// A repository body; `tail` goes before the closing brace.
std::string repo_json(std::string_view id = "r1", std::string_view tail = "") {
  // Doubled braces are literal braces for fmt; created_at carries a +02:00 offset, so the matching
  // record in demo_repo stores a time two hours earlier in UTC, and `tail` must begin with a comma
  // to add keys.
  return fmt::format(
      R"({{"id":"{}","org":"acme","name":"demo","default_bookmark":"main","head_change_id":"{}",)"
      R"("created_at":"2024-05-01T12:00:00+02:00","tags":{{"team":"core"}}{}}})",
      id, std::string(32, 'k'), tail);
}

Repo200ResponseRepo demo_repo(std::string id = "r1") {
  Repo200ResponseRepo r;
  r.id = std::move(id);
  r.org = "acme";
  r.name = "demo";
  r.default_bookmark = "main";
  r.head_change_id = std::string(32, 'k');
  // The UTC equivalent of the offset timestamp written by repo_json; changing either side alone
  // breaks the plain cases.
  r.created_at = UtcDateTime{sys_days(2024y / May / 1) + 10h, 0};
  r.tags = {{"team", "core"}};
  return r;
}

// Either "ok" or the decode error's display text, so success and the full error message compare as
// one string.
template <class T>
std::string error_text(const Result<T, JsonDecodeError>& r) {
  return r.has_value() ? "ok" : display_text(r.error());
}

TEST(RecordDecode, RepoBodiesThatDecode) {
  struct Case {
    std::string name;
    std::string body;
    Repo200ResponseRepo want;
  };
  auto with_upstream = demo_repo();
  with_upstream.upstream = nlohmann::json::parse(R"({"url":"x","n":[1,2.5,null,true]})");
  // Cases expect unknown keys to be skipped whatever their type, text after the first value and
  // leading white space to be ignored, a null upstream to read as absent, and a record to decode
  // also from an array holding its eight fields in declaration order, upstream last.
  const Case cases[] = {
      {"plain", repo_json(), demo_repo()},
      {"extra keys of any type are skipped",
       repo_json("r1", R"(,"extra":{"deep":[1,{"x":null}]},"more":"s","n":-1.5e3)"), demo_repo()},
      {"text after the value is ignored", repo_json() + " trailing {garbage", demo_repo()},
      {"leading white space", " \n\t\r" + repo_json(), demo_repo()},
      {"upstream null reads as absent", repo_json("r1", R"(,"upstream":null)"), demo_repo()},
      {"upstream kept as JSON", repo_json("r1", R"(,"upstream":{"url":"x","n":[1,2.5,null,true]})"), with_upstream},
      {"array form", R"(["r1","acme","demo","main",")" + std::string(32, 'k') +
                         R"(","2024-05-01T10:00:00Z",{"team":"core"},null])",
       demo_repo()},
      {"escapes in strings", repo_json(R"(r\u0031)"), demo_repo("r1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_repo(c.body);
    ASSERT_TRUE(got.has_value()) << display_text(got.error());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RecordDecode, RepoFailuresNameThePathAndPosition) {
  const std::string prefix = "JSON deserialization error at path ";
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  const std::string no_tags =
      R"({"id":"r1","org":"acme","name":"demo","default_bookmark":"main","head_change_id":"x",)"
      R"("created_at":"2024-05-01T10:00:00Z"})";
  // Positions are given after the last byte read, with columns from 1 and a line break starting a
  // new line: an empty body is column 0, a missing field is reported at the end of its object (121
  // is the length of no_tags), a duplicate key right after its colon even when the values are
  // equal, and an array's length only at its closing bracket, so an over-long array is read to its
  // end first. A wrongly typed scalar is read before it is described, so its position follows it.
  const Case cases[] = {
      {"empty body", "", "'.': unexpected end of input while parsing a value at line 1 column 0"},
      {"white space only", "  \n ", "'.': unexpected end of input while parsing a value at line 2 column 1"},
      {"html", "<html>", "'.': expected value at line 1 column 1"},
      {"wrong top-level type", R"("x")",
       R"('.': invalid type: string "x", expected struct Repo200ResponseRepo at line 1 column 3)"},
      {"missing tags", no_tags, "'.': missing field `tags` at line 1 column 121"},
      {"tag value is a number", repo_json("r1").replace(repo_json("r1").find(R"("core")"), 6, "5"),
       "'tags.team': invalid type: integer `5`, expected a string at line 1 column 173"},
      {"duplicate key with equal values", R"({"id":"r1","id":"r1"})", "'.': duplicate field `id` at line 1 column 16"},
      {"duplicate optional key", repo_json("r1", R"(,"upstream":null,"upstream":1)"),
       "'.': duplicate field `upstream` at line 1 column 207"},
      {"bad date", repo_json("r1").replace(repo_json("r1").find("T12"), 1, "x"),
       "'created_at': input contains invalid characters at line 1 column 156"},
      {"array too short", R"(["r1","acme","demo","main","k","2024-05-01T10:00:00Z",{}])",
       "'.': invalid length 7, expected struct Repo200ResponseRepo with 8 elements at line 1 column 57"},
      {"array too long", R"(["r1","acme","demo","main","k","2024-05-01T10:00:00Z",{},null,1])",
       "'.': invalid length 9, expected struct Repo200ResponseRepo with 8 elements at line 1 column 64"},
      {"array element of the wrong type", R"(["r1",2])",
       "'[1]': invalid type: integer `2`, expected a string at line 1 column 7"},
      {"unterminated object", R"({"id":"r1")",
       "'.': unexpected end of input while parsing an object at line 1 column 10"},
      {"missing colon", R"({"id" "r1"})", "'.': expected `:` at line 1 column 7"},
      {"unquoted key", R"({id:1})", "'.': key must be a string at line 1 column 2"},
      {"trailing comma", R"({"id":"r1",})", "'.': trailing comma at line 1 column 12"},
      {"control character in a string", "{\"id\":\"a\x01\"}",
       "'id': control character found while parsing a string at line 1 column 9"},
      {"invalid UTF-8 in a string", "{\"id\":\"a\xc3(\"}", "'id': invalid UTF-8 in string at line 1 column 9"},
      {"lone surrogate", R"({"id":"\ud800x"})", "'id': lone leading surrogate in hex escape at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(decode_repo(c.body)), prefix + c.want);
  }
}

TEST(RecordDecode, PageBodies) {
  const std::string prefix = "JSON deserialization error at path ";
  std::string bad_third = repo_json("r3");
  // 25 is the length of the offset timestamp, so the whole value is replaced by a word that is not
  // a date.
  bad_third.replace(bad_third.find("2024-05-01T12:00:00+02:00"), 25, "yesterday");
  const std::string three = "{\"repos\":[" + repo_json("r1") + "," + repo_json("r2") + "," + bad_third +
                            "],\"has_more\":false}";
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  // The date string is read whole before it is parsed, so the error sits at the column of its
  // closing quote: the 0-based index of 'yesterday', plus one for 1-based counting, plus nine for
  // its letters.
  const Case cases[] = {
      {"no cursor", R"({"repos":[],"has_more":false})", "ok"},
      {"null cursor", R"({"repos":[],"has_more":true,"next_cursor":null})", "ok"},
      {"missing has_more", R"({"repos":[]})", prefix + "'.': missing field `has_more` at line 1 column 12"},
      {"has_more not a boolean", R"({"repos":[],"has_more":"yes"})",
       prefix + R"('has_more': invalid type: string "yes", expected a boolean at line 1 column 28)"},
      {"repos not an array", R"({"repos":{}})",
       prefix + "'repos': invalid type: map, expected a sequence at line 1 column 10"},
      {"bad date in the third repo", three,
       prefix + "'repos[2].created_at': input contains invalid characters at line 1 column " +
           std::to_string(three.find("yesterday") + 10)},
      {"repo of the wrong type", R"({"repos":[1]})",
       prefix + "'repos[0]': invalid type: integer `1`, expected struct Repo200ResponseRepo at line 1 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(decode_repo_page(c.body)), c.want);
  }

  // A page with a cursor: repos keep their order and next_cursor holds the given text.
  auto page = decode_repo_page(R"({"repos":[)" + repo_json("r1") + "," + repo_json("r2") +
                               R"(],"has_more":true,"next_cursor":"c2"})");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->repos, (std::vector{demo_repo("r1"), demo_repo("r2")}));
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->next_cursor, "c2");
}

TEST(RecordDecode, MpAndErrorBodies) {
  // Keys may come in any order; the token is reached through expose(), and an array body must hold
  // both fields.
  auto mp = decode_mp(R"({"token":"t0k","session_uri":"wss://h/s"})");
  ASSERT_TRUE(mp.has_value());
  EXPECT_EQ(mp->session_uri, "wss://h/s");
  EXPECT_EQ(mp->token.expose(), "t0k");
  EXPECT_EQ(error_text(decode_mp(R"(["wss://h/s"])")),
            "JSON deserialization error at path '.': invalid length 1, expected struct Mp200Response with 2 "
            "elements at line 1 column 13");

  // details decodes as a map of arbitrary JSON values; a missing message is reported against the
  // path 'error', and an array for details fails as a sequence where a map was expected.
  auto e = decode_error_response(R"({"error":{"code":"not_found","message":"no repo","details":{"b":[1],"a":null}}})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->error.code, "not_found");
  ASSERT_TRUE(e->error.details.has_value());
  EXPECT_EQ(e->error.details->size(), 2u);
  EXPECT_EQ(error_text(decode_error_response(R"({"error":{"code":"x"}})")),
            "JSON deserialization error at path 'error': missing field `message` at line 1 column 21");
  EXPECT_EQ(error_text(decode_error_response(R"({"error":{"code":"x","message":"y","details":[1]}})")),
            "JSON deserialization error at path 'error.details': invalid type: sequence, expected a map at line 1 "
            "column 46");
}

// Values of any type (upstream, details) go through the reader's generic
// path: numbers, escapes, nesting and its limit.
TEST(RecordDecode, AnyJsonValues) {
  struct Case {
    std::string name;
    std::string upstream;
    std::string want;  // compact JSON of the value read, or the error text
  };
  // Nested empty arrays; inside the record the 100-deep value stays under the reader's depth limit
  // while the 200-deep one passes it.
  const std::string deep_ok = std::string(100, '[') + std::string(100, ']');
  const std::string too_deep = std::string(200, '[') + std::string(200, ']');
  // The record is one level, so the 128th array fails; it sits 127 levels in.
  std::string too_deep_error = "'upstream";
  for (int i = 0; i < 127; ++i) too_deep_error += "[0]";
  too_deep_error += "': recursion limit exceeded";
  // Integers keep their exact value from the int64 minimum to the uint64 maximum and -0 stays an
  // integer 0, while a fraction or exponent makes a float; one past the uint64 maximum reads as a
  // float too. Overflowing floats fail, underflowing ones read as signed zero, and for a repeated
  // key the last value wins.
  const Case cases[] = {
      {"numbers", "[0,-0,12,-7,1.5,-2e3,1E-2,18446744073709551615,-9223372036854775808]",
       "[0,0,12,-7,1.5,-2000.0,0.01,18446744073709551615,-9223372036854775808]"},
      {"integer past 64 bits reads as a float", "18446744073709551616", "1.8446744073709552e+19"},
      {"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", "\"\\\"\\\\/\\b\\f\\n\\r\\t\xc3\xa9\xf0\x9f\x98\x80\""},
      {"repeated key keeps the last", R"({"a":1,"a":2})", R"({"a":2})"},
      {"nesting within the limit", deep_ok, deep_ok},
      {"nesting past the limit", too_deep, too_deep_error},
      {"leading zero", "01", "'upstream': invalid number"},
      {"bare minus", "-x", "'upstream': invalid number"},
      {"missing fraction digits", "1.}", "'upstream': invalid number"},
      {"float overflow", "1e400", "'upstream': number out of range"},
      {"float overflow from a long fraction", "-0.001e312", "'upstream': number out of range"},
      {"float underflow reads as zero", "[1e-400,-0.5e-400]", "[0.0,-0.0]"},
      {"bad literal", "nul}", "'upstream': expected ident"},
      {"bad escape", R"("\q")", "'upstream': invalid escape"},
      {"array without separator", "[1 2]", "'upstream': expected `,` or `]`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_repo(repo_json("r1", ",\"upstream\":" + c.upstream));
    if (got.has_value()) {
      ASSERT_TRUE(got->upstream.has_value());
      EXPECT_EQ(got->upstream->dump(), c.want);
    } else {
      // Compare without the position, which depends on the body's length.
      std::string text = display_text(got.error());
      text = text.substr(0, text.rfind(" at line "));
      EXPECT_EQ(text, "JSON deserialization error at path " + c.want);
    }
  }
}

TEST(ErrorBody, WrittenBackAsCompactJson) {
  struct Case {
    std::string body;
    std::string want;
  };
  // to_json writes code, message, details in that fixed order whatever the input order, adds a
  // null details when it was missing, drops white space, and escapes quotes, backslashes, line
  // ends and control characters while non-ASCII text comes back unescaped.
  const Case cases[] = {
      {R"({ "error" : { "message" : "no repo", "code" : "not_found" } })",
       R"({"error":{"code":"not_found","message":"no repo","details":null}})"},
      {R"({"error":{"code":"c","message":"m","details":null}})",
       R"({"error":{"code":"c","message":"m","details":null}})"},
      {R"({"error":{"code":"c","message":"m","details":{"k":{ "n" : [1, 2.5, true] }}}})",
       R"({"error":{"code":"c","message":"m","details":{"k":{"n":[1,2.5,true]}}}})"},
      {R"({"error":{"code":"q\"b\\","message":"line\nbreak\u0001 \u00e9","details":{}}})",
       "{\"error\":{\"code\":\"q\\\"b\\\\\",\"message\":\"line\\nbreak\\u0001 \xc3\xa9\",\"details\":{}}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto e = decode_error_response(c.body);
    ASSERT_TRUE(e.has_value()) << display_text(e.error());
    EXPECT_EQ(e->to_json(), c.want);
  }
}

TEST(RecordDebugText, StructureFormsHideTheToken) {
  Repo200ResponseRepo repo = demo_repo();
  repo.upstream = nlohmann::json::parse(R"({"a":[1,"x",null,false,1.5]})");
  // Debug text shows each field by name, prints the timestamp in UTC form, and shows upstream as a
  // tree of tagged JSON values.
  EXPECT_EQ(debug_text(repo),
            R"(Repo200ResponseRepo { id: "r1", org: "acme", name: "demo", default_bookmark: "main", )"
            R"(head_change_id: "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk", created_at: 2024-05-01T10:00:00Z, )"
            R"(tags: {"team": "core"}, upstream: Some(Object({"a": Array([Number(1), String("x"), Null, )"
            R"(Bool(false), Number(1.5)])})) })");

  Repo200Response page{{}, true, "c2"};
  EXPECT_EQ(debug_text(page), R"(Repo200Response { repos: [], has_more: true, next_cursor: Some("c2") })");

  Mp200Response mp{"wss://h/s", platform::trace::Secret<std::string>("t0k")};
  // The token prints as [redacted] in place of its value.
  EXPECT_EQ(debug_text(mp), R"(Mp200Response { session_uri: "wss://h/s", token: [redacted] })");

  ErrorResponse none{{"not_found", "no \"repo\"", std::nullopt}};
  EXPECT_EQ(
      debug_text(none),
      R"(ErrorResponse { error: ErrorResponseItem { code: "not_found", message: "no \"repo\"", details: None } })");
  ErrorResponse some{{"c", "m", std::map<std::string, nlohmann::json>{{"k", 1}}}};
  // The pretty form puts each field on its own line, indents four spaces per level and ends every
  // entry with a comma.
  EXPECT_EQ(debug_text(some, kPretty),
            "ErrorResponse {\n"
            "    error: ErrorResponseItem {\n"
            "        code: \"c\",\n"
            "        message: \"m\",\n"
            "        details: Some(\n"
            "            {\n"
            "                \"k\": Number(\n"
            "                    1,\n"
            "                ),\n"
            "            },\n"
            "        ),\n"
            "    },\n"
            "}");
}

TEST(DateTime, Rfc3339ReadsAnyOffsetIntoUtc) {
  struct Case {
    std::string in, want;
  };
  // Cases expect any offset and a lower-case separator or zone to be accepted and converted to
  // UTC, fractions past nine digits to be cut and trailing zeros dropped, impossible calendar
  // days, hour 24 and 24-hour offsets to be out of range, and a missing zone, a space separator,
  // an empty fraction or text after the zone to be rejected with distinct messages.
  const Case cases[] = {
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
      {"2023-12-31T23:30:00-01:00", "2024-01-01T00:30:00Z"},
      {"2024-02-29T00:00:00.123456789123Z", "2024-02-29T00:00:00.123456789Z"},
      {"2024-02-29T00:00:00.50Z", "2024-02-29T00:00:00.5Z"},
      {"2023-02-29T00:00:00Z", "error: input is out of range"},
      {"2024-05-01T24:00:00Z", "error: input is out of range"},
      {"2024-05-01T10:00:00+24:00", "error: input is out of range"},
      {"2024-05-01T10:00:00", "error: premature end of input"},
      {"2024-05-01 10:00:00Z", "error: input contains invalid characters"},
      {"2024-05-01T10:00:00Zx", "error: trailing input"},
      {"2024-05-01T10:00:00.Z", "error: input contains invalid characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = UtcDateTime::parse_rfc3339(c.in);
    // Successful parses compare through their display text, so the formatting of fractions is
    // tested along with the parsed value.
    EXPECT_EQ(got.has_value() ? display_text(*got) : "error: " + got.error(), c.want);
  }
}

}  // namespace
}  // namespace vorn::sdk::rest_api
