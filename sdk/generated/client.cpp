/*
 * Builds the three REST operations' requests and sorts their responses, with no transport
 * involved. Each request builder validates its parameters, copies the base URL through clone_base,
 * appends path segments (and, for listing, optional query pairs) and returns the method with the
 * URL text. Each response function hands its status, body and record decoder to branch. Any
 * decoding failure becomes a RestClientError, so the status survives only where parse_status_error
 * writes it into the message.
 */
#include "sdk/generated/client.hpp"

#include <fmt/format.h>

namespace vorn::sdk::rest_api {
namespace {

// The whole set of failed rules becomes a single cause under the fixed message "parameter
// validation".
RestClientError validation_failure(const ValidationErrors& errors) {
  return RestClientError("parameter validation", {platform::debug::display_text(errors)});
}

// The decoder's display text, "JSON deserialization error at path '<path>': <message>", is the
// message itself, with no causes.
RestClientError decode_failure(const JsonDecodeError& error) {
  return RestClientError(platform::debug::display_text(error));
}

// A base that cannot take path segments is refused before any segment is pushed, so a request is
// never built from it.
Result<Url, RestClientError> clone_base(const Url& base) {
  if (base.cannot_be_a_base()) return Err(RestClientError("URL cannot be a base"));
  return base;
}

// An error body that does not decode still says which status refused the
// call (a 401 or 403 from a proxy, say); the result stays a general error.
Result<ErrorResponse, RestClientError> parse_status_error(std::uint16_t status, std::string_view body) {
  auto parsed = parse_error_response(body);
  if (!parsed) return Err(RestClientError(fmt::format("http {}", status), {std::move(parsed.error().message)}));
  return parsed;
}

// The checks run in this order: 200 first, then the documented error statuses, then 503. Because
// 503 is not a documented error status, it reaches its own check. With has_unavailable false, a
// 503 falls through to Other{503}, which into_result turns into UnexpectedResponse 503.
template <class T>
Result<RestResponse<T>, RestClientError> branch(std::uint16_t status, std::string_view body, bool has_unavailable,
                                                Result<T, JsonDecodeError> (*decode)(std::string_view)) {
  using Response = RestResponse<T>;
  if (status == 200) {
    auto record = decode(body);
    if (!record) return Err(decode_failure(record.error()));
    return Response(typename Response::Ok{std::move(*record)});
  }
  if (is_documented_error_status(status)) {
    // If the error body does not decode, the general error returns here and the ErrorStatus branch
    // is never built.
    VORN_TRY(ErrorResponse error, parse_status_error(status, body));
    return Response(typename Response::ErrorStatus{status, std::move(error)});
  }
  // The 503 body is not read at all, so it may be empty or anything else.
  if (status == 503 && has_unavailable) return Response(typename Response::Unavailable{});
  return Response(typename Response::Other{status});
}

}  // namespace

// Every method other than Post is named "GET".
std::string_view method_name(HttpMethod method) { return method == HttpMethod::Post ? "POST" : "GET"; }

Result<RestRequest, RestClientError> get_repo_request(const Url& base, const GetRepoParams& params) {
  // Validation runs before the base URL check, so bad parameters are reported even when the base
  // URL is also unusable.
  if (auto v = validate(params); !v) return Err(validation_failure(v.error()));
  VORN_TRY(Url url, clone_base(base));
  url.push_segment(params.path.org);
  url.push_segment(params.path.repo);
  return RestRequest{HttpMethod::Get, url.str()};
}

Result<RestRequest, RestClientError> list_repos_request(const Url& base, const ListReposParams& params) {
  if (auto v = validate(params); !v) return Err(validation_failure(v.error()));
  VORN_TRY(Url url, clone_base(base));
  url.push_segment(params.path.org);
  url.push_segment("repos");
  const auto& q = params.query;
  // Query pairs are appended in a fixed order (cursor, limit, tags), and only those that are set.
  // Limit is written as decimal text, so a limit of 50 gives "limit=50".
  if (q.cursor) url.append_query_pair("cursor", *q.cursor);
  if (q.limit) url.append_query_pair("limit", fmt::format("{}", *q.limit));
  if (q.tags) url.append_query_pair("tags", *q.tags);
  return RestRequest{HttpMethod::Get, url.str()};
}

Result<RestRequest, RestClientError> create_mp_session_request(const Url& base, const MpParams& params) {
  if (auto v = validate(params); !v) return Err(validation_failure(v.error()));
  VORN_TRY(Url url, clone_base(base));
  url.push_segment(params.path.org);
  url.push_segment(params.path.repo);
  url.push_segment("changes");
  url.push_segment(params.path.change_id);
  url.push_segment("mp");
  return RestRequest{HttpMethod::Post, url.str()};
}

// Only 500 is at or above 500 here. A 502 therefore goes to Other, and a 503 is handled by
// branch's own check.
bool is_documented_error_status(std::uint16_t status) {
  switch (status) {
    case 400: case 401: case 403: case 404: case 406: case 409: case 500:
      return true;
    default:
      return false;
  }
}

RestError from_error_response(std::uint16_t status, const ErrorResponse& body) {
  std::string text = body.to_json();
  // The split is at 500: 404 gives ClientError and 500 gives ServerError. The body is
  // re-serialized, not the raw text that was received.
  if (status >= 500) return RestError::ServerError{status, std::move(text)};
  return RestError::ClientError{status, std::move(text)};
}

Result<ErrorResponse, RestClientError> parse_error_response(std::string_view body) {
  auto decoded = decode_error_response(body);
  if (!decoded) return Err(decode_failure(decoded.error()));
  return std::move(*decoded);
}

Result<GetRepoResponse, RestClientError> get_repo_response(std::uint16_t status, std::string_view body) {
  // Passing false makes a 503 here an unexpected status, not Unavailable.
  return branch<Repo200ResponseRepo>(status, body, false, decode_repo);
}

Result<ListReposResponse, RestClientError> list_repos_response(std::uint16_t status, std::string_view body) {
  return branch<Repo200Response>(status, body, false, decode_repo_page);
}

Result<MpResponse, RestClientError> create_mp_session_response(std::uint16_t status, std::string_view body) {
  // Only the session request accepts 503 as Unavailable.
  return branch<Mp200Response>(status, body, true, decode_mp);
}

}  // namespace vorn::sdk::rest_api
