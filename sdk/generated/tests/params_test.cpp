/*
 * Checks validate() for the three parameter records against exact ValidationErrors values, which
 * pins both the set of failing rules and their order: path before query, fields in declaration
 * order, and a field's rules in the order they are checked. The display text of the collected
 * errors is checked as well.
 */
#include "sdk/generated/params.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::sdk::rest_api {
namespace {

using platform::debug::display_text;

// Passes the change id pattern, so in the mp cases built from it only the other fields can fail.
const std::string kChange(32, 'k');

// Expected rule errors must list their parameters in the order the validator adds them, because
// RuleError equality compares the parameter vectors element by element.
RuleError length_error(std::string value) {
  return {"length", {{"min", std::int64_t{1}}, {"value", std::move(value)}}};
}
RuleError regex_error(std::string value) { return {"regex", {{"value", std::move(value)}}}; }
RuleError range_error(std::int64_t value) {
  return {"range", {{"min", std::int64_t{1}}, {"max", std::int64_t{100}}, {"value", value}}};
}

TEST(ParamValidation, ListReposLimitAndOrg) {
  struct Case {
    std::string name;
    ListReposParams params;
    ValidationErrors want;  // empty: passes
  };
  // Limit bounds are inclusive at both ends; 0, 101 and -1 each fail with the offending value
  // recorded, and an empty org together with a bad limit lists the path error first.
  const Case cases[] = {
      {"no query", {{"acme"}, {}}, {}},
      {"limit 1", {{"acme"}, {std::nullopt, 1, std::nullopt}}, {}},
      {"limit 100", {{"acme"}, {std::nullopt, 100, std::nullopt}}, {}},
      {"limit 0", {{"acme"}, {std::nullopt, 0, std::nullopt}}, {{{"query", "limit", {range_error(0)}}}}},
      {"limit 101", {{"acme"}, {std::nullopt, 101, std::nullopt}}, {{{"query", "limit", {range_error(101)}}}}},
      {"limit -1", {{"acme"}, {std::nullopt, -1, std::nullopt}}, {{{"query", "limit", {range_error(-1)}}}}},
      {"empty org and bad limit, path first",
       {{""}, {"c", 0, "t"}},
       {{{"path", "org", {length_error("")}}, {"query", "limit", {range_error(0)}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validate(c.params);
    if (c.want.fields.empty()) {
      EXPECT_TRUE(got.has_value()) << display_text(got.error());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST(ParamValidation, EveryFailingRuleOfEveryFieldIsReported) {
  struct Case {
    std::string name;
    Result<void, ValidationErrors> got;
    ValidationErrors want;
  };
  // Two near-misses of the pattern: one letter below 'k' in the middle, and an upper-case first
  // letter, which the byte comparison rejects.
  std::string with_a = kChange;
  with_a[3] = 'a';
  std::string upper = kChange;
  upper[0] = 'K';
  // An empty change id fails both rules, reported under a single field entry with length before
  // regex; ids of the wrong length or with wrong letters fail only the regex rule.
  const Case cases[] = {
      {"get_repo valid", validate(GetRepoParams{{"acme", "demo"}}), {}},
      {"get_repo empty org", validate(GetRepoParams{{"", "demo"}}), {{{"path", "org", {length_error("")}}}}},
      {"get_repo both empty", validate(GetRepoParams{{"", ""}}),
       {{{"path", "org", {length_error("")}}, {"path", "repo", {length_error("")}}}}},
      {"mp valid", validate(MpParams{{"acme", "demo", kChange}}), {}},
      {"mp empty change id fails length and regex", validate(MpParams{{"acme", "demo", ""}}),
       {{{"path", "change_id", {length_error(""), regex_error("")}}}}},
      {"mp 31 letters", validate(MpParams{{"acme", "demo", std::string(31, 'k')}}),
       {{{"path", "change_id", {regex_error(std::string(31, 'k'))}}}}},
      {"mp 33 letters", validate(MpParams{{"acme", "demo", std::string(33, 'k')}}),
       {{{"path", "change_id", {regex_error(std::string(33, 'k'))}}}}},
      {"mp holds 'a'", validate(MpParams{{"acme", "demo", with_a}}), {{{"path", "change_id", {regex_error(with_a)}}}}},
      {"mp upper case", validate(MpParams{{"acme", "demo", upper}}), {{{"path", "change_id", {regex_error(upper)}}}}},
      {"mp trailing line end", validate(MpParams{{"acme", "demo", kChange + "\n"}}),
       {{{"path", "change_id", {regex_error(kChange + "\n")}}}}},
      {"mp all empty", validate(MpParams{{"", "", ""}}),
       {{{"path", "org", {length_error("")}},
         {"path", "repo", {length_error("")}},
         {"path", "change_id", {length_error(""), regex_error("")}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want.fields.empty()) {
      EXPECT_TRUE(c.got.has_value());
    } else {
      ASSERT_FALSE(c.got.has_value());
      EXPECT_EQ(c.got.error(), c.want);
    }
  }
}

// Display joins fields with "; " and a field's rules with ", ", quoting string values and writing
// integers bare.
TEST(ParamValidation, DisplayListsFieldsAndRules) {
  auto got = validate(MpParams{{"", "demo", ""}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(display_text(got.error()),
            R"(path.org: length {min: 1, value: ""}; path.change_id: length {min: 1, value: ""}, regex {value: ""})");
  auto limit = validate(ListReposParams{{"acme"}, {std::nullopt, 0, std::nullopt}});
  ASSERT_FALSE(limit.has_value());
  EXPECT_EQ(display_text(limit.error()), "query.limit: range {min: 1, max: 100, value: 0}");
}

}  // namespace
}  // namespace vorn::sdk::rest_api
