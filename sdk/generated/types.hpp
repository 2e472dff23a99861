// The REST API's JSON records: one repository (`Repo200ResponseRepo`), a page
// of the repository listing (`Repo200Response`), a multiplayer session
// (`Mp200Response`) and the error body (`ErrorResponse`,
// `ErrorResponseItem`), with their debug texts, their strict JSON decoding
// and the compact writing of the error body.
//
// Plain values; decoding is a pure function of the body text. Safe on any
// thread.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"
#include "platform/trace/secret.hpp"
#include "sdk/generated/date_time.hpp"
#include "sdk/generated/json_reader.hpp"

namespace vorn::sdk::rest_api {

using platform::debug::DebugWriter;

// Debug text of a JSON value: Null, Bool(true), Number(1), String("x"),
// Array([..]), Object({"k": ..}).
struct JsonDebug {
  const nlohmann::json& value;
  void debug_fmt(DebugWriter& w) const;
};

struct Repo200ResponseRepo {
  std::string id;
  std::string org;
  std::string name;
  std::string default_bookmark;
  std::string head_change_id;
  UtcDateTime created_at;
  std::map<std::string, std::string> tags;
  std::optional<nlohmann::json> upstream;  // null reads as absent

  void debug_fmt(DebugWriter& w) const;
  friend bool operator==(const Repo200ResponseRepo&, const Repo200ResponseRepo&) = default;
};

struct Repo200Response {
  std::vector<Repo200ResponseRepo> repos;
  bool has_more = false;
  std::optional<std::string> next_cursor;

  void debug_fmt(DebugWriter& w) const;
  friend bool operator==(const Repo200Response&, const Repo200Response&) = default;
};

struct Mp200Response {
  std::string session_uri;
  // Shown nowhere: debug texts print a placeholder.
  platform::trace::Secret<std::string> token;

  void debug_fmt(DebugWriter& w) const;
  friend bool operator==(const Mp200Response&, const Mp200Response&) = default;
};

struct ErrorResponseItem {
  std::string code;
  std::string message;
  std::optional<std::map<std::string, nlohmann::json>> details;

  void debug_fmt(DebugWriter& w) const;
  friend bool operator==(const ErrorResponseItem&, const ErrorResponseItem&) = default;
};

struct ErrorResponse {
  ErrorResponseItem error;

  void debug_fmt(DebugWriter& w) const;
  // Compact JSON: {"error":{"code":..,"message":..,"details":null|{..}}}.
  std::string to_json() const;
  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

// Decode the first JSON value of `body` as the record. Records are objects
// (unknown keys skipped; a repeated key, a missing required key or a wrong
// type fails) or arrays of the fields' values in declaration order. The
// error carries the JSON path and the reader's message.
[[nodiscard]] Result<Repo200ResponseRepo, JsonDecodeError> decode_repo(std::string_view body);
[[nodiscard]] Result<Repo200Response, JsonDecodeError> decode_repo_page(std::string_view body);
[[nodiscard]] Result<Mp200Response, JsonDecodeError> decode_mp(std::string_view body);
[[nodiscard]] Result<ErrorResponse, JsonDecodeError> decode_error_response(std::string_view body);

}  // namespace vorn::sdk::rest_api
