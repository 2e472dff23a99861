// Request parameter records of the three REST operations and their
// validation. Every failing rule is collected (group "path" before
// "query", fields in declaration order), so one call can report several.
// Plain values; pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"
#include "platform/debug/display.hpp"

namespace vorn::sdk::rest_api {

struct GetRepoPath {
  std::string org;
  std::string repo;
};
struct GetRepoParams {
  GetRepoPath path;
};

struct ListReposPath {
  std::string org;
};
struct ListReposQuery {
  std::optional<std::string> cursor;
  std::optional<std::int64_t> limit;  // 1..100 when given
  std::optional<std::string> tags;
};
struct ListReposParams {
  ListReposPath path;
  ListReposQuery query;
};

struct MpPath {
  std::string org;
  std::string repo;
  std::string change_id;  // the 32-letter text form of a change id
};
struct MpParams {
  MpPath path;
};

// One failed rule: its code ("length", "range", "regex") and named
// parameters in a fixed order.
struct RuleError {
  using Value = std::variant<std::int64_t, std::string>;
  std::string code;
  std::vector<std::pair<std::string, Value>> params;
  friend bool operator==(const RuleError&, const RuleError&) = default;
};

// The failed rules of one field of one group.
struct FieldErrors {
  std::string group;  // "path" or "query"
  std::string field;
  std::vector<RuleError> errors;
  friend bool operator==(const FieldErrors&, const FieldErrors&) = default;
};

struct ValidationErrors {
  std::vector<FieldErrors> fields;

  // "path.org: length {min: 1, value: \"\"}; query.limit: range {min: 1,
  // max: 100, value: 0}" (a field's several rules separated by ", ").
  void display(std::string& out, bool alternate) const;
  friend bool operator==(const ValidationErrors&, const ValidationErrors&) = default;
};

// True when `text` is exactly 32 characters, each one of 'k'..'z'.
bool matches_change_id_pattern(std::string_view text);

[[nodiscard]] Result<void, ValidationErrors> validate(const GetRepoParams& params);
[[nodiscard]] Result<void, ValidationErrors> validate(const ListReposParams& params);
[[nodiscard]] Result<void, ValidationErrors> validate(const MpParams& params);

}  // namespace vorn::sdk::rest_api
