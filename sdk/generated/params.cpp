/*
 * Validates the three request parameter records: each validate overload runs its fields' rules
 * through a local Collector in group-and-field order and returns success when no rule fired, or
 * every failure at once. The Collector folds back-to-back failures of the same field into one
 * FieldErrors entry, and ValidationErrors::display renders the result as one line.
 */
#include "sdk/generated/params.hpp"

#include <fmt/format.h>

namespace vorn::sdk::rest_api {
namespace {

class Collector {
 public:
  void length(std::string_view group, std::string_view field, const std::string& value) {
    if (!value.empty()) return;  // at least one character
    add(group, field, RuleError{"length", {{"min", std::int64_t{1}}, {"value", value}}});
  }
  void range(std::string_view group, std::string_view field, std::optional<std::int64_t> value) {
    // Absent limits pass and both bounds are inclusive, so 1 and 100 pass while 0, 101 and -1 fail
    // with the offending value recorded.
    if (!value || (*value >= 1 && *value <= 100)) return;
    add(group, field, RuleError{"range", {{"min", std::int64_t{1}}, {"max", std::int64_t{100}}, {"value", *value}}});
  }
  void change_id_pattern(std::string_view group, std::string_view field, const std::string& value) {
    if (matches_change_id_pattern(value)) return;
    add(group, field, RuleError{"regex", {{"value", value}}});
  }

  // Moves the errors out, so this is meant to be the last call on the collector.
  Result<void, ValidationErrors> finish() {
    if (errors_.fields.empty()) return {};
    return Err(std::move(errors_));
  }

 private:
  // Extends the last entry only when it names the same group and field, so a field's rules must be
  // checked back to back: an empty change_id fails length then pattern and gives one entry holding
  // both errors, while an interleaved check of another field would split them into two entries.
  void add(std::string_view group, std::string_view field, RuleError error) {
    if (errors_.fields.empty() || errors_.fields.back().group != group || errors_.fields.back().field != field)
      errors_.fields.push_back(FieldErrors{std::string(group), std::string(field), {}});
    errors_.fields.back().errors.push_back(std::move(error));
  }
  ValidationErrors errors_;
};

}  // namespace

bool matches_change_id_pattern(std::string_view text) {
  // Compares raw bytes, so upper-case letters, letters below 'k' and a trailing line end all fail;
  // 31 or 33 letters fail on the size alone.
  if (text.size() != 32) return false;
  for (char c : text)
    if (c < 'k' || c > 'z') return false;
  return true;
}

// The alternate flag is ignored; fields are joined by "; ", a field's rules by ", ", and each
// rule's parameters appear in stored order inside braces, integers bare and strings quoted.
void ValidationErrors::display(std::string& out, bool) const {
  bool first_field = true;
  for (const auto& f : fields) {
    if (!first_field) out += "; ";
    first_field = false;
    fmt::format_to(std::back_inserter(out), "{}.{}: ", f.group, f.field);
    bool first_rule = true;
    for (const auto& e : f.errors) {
      if (!first_rule) out += ", ";
      first_rule = false;
      out += e.code;
      out += " {";
      bool first_param = true;
      for (const auto& [name, value] : e.params) {
        if (!first_param) out += ", ";
        first_param = false;
        out += name;
        out += ": ";
        if (const auto* n = std::get_if<std::int64_t>(&value))
          fmt::format_to(std::back_inserter(out), "{}", *n);
        else
          platform::debug::append_quoted(out, std::get<std::string>(value));
      }
      out += '}';
    }
  }
}

Result<void, ValidationErrors> validate(const GetRepoParams& params) {
  Collector c;
  c.length("path", "org", params.path.org);
  c.length("path", "repo", params.path.repo);
  return c.finish();
}

Result<void, ValidationErrors> validate(const ListReposParams& params) {
  Collector c;
  c.length("path", "org", params.path.org);
  c.range("query", "limit", params.query.limit);
  return c.finish();
}

Result<void, ValidationErrors> validate(const MpParams& params) {
  Collector c;
  c.length("path", "org", params.path.org);
  c.length("path", "repo", params.path.repo);
  c.length("path", "change_id", params.path.change_id);
  c.change_id_pattern("path", "change_id", params.path.change_id);
  return c.finish();
}

}  // namespace vorn::sdk::rest_api
