// The transport-free half of the REST API client: for each of the three
// operations, building its request (validation, URL) and turning the
// response's status and body into the operation's response value, then into
// a record or a `RestError`. The HTTP transport sends the request with the
// client's default headers only (no per-request header, no body, no time
// limit) and hands back the status and the whole body.
//
// Pure functions; safe on any thread.
//
// Example:
//   VORN_TRY(RestRequest req, get_repo_request(base, {{"acme", "demo"}}));
//   ... send req, read status and body ...
//   Result<Repo200ResponseRepo, RestError> repo = into_result(get_repo_response(status, body));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/result.hpp"
#include "sdk/errors.hpp"
#include "sdk/generated/params.hpp"
#include "sdk/generated/types.hpp"
#include "sdk/generated/url.hpp"

namespace vorn::sdk::rest_api {

enum class HttpMethod { Get, Post };

// "GET" / "POST".
std::string_view method_name(HttpMethod method);

struct RestRequest {
  HttpMethod method;
  std::string url;
  friend bool operator==(const RestRequest&, const RestRequest&) = default;
};

// Each validates first ("parameter validation", whose cause lists every
// failed rule), then fails with "URL cannot be a base" when the base URL
// takes no path segments. Nothing is sent either way.
[[nodiscard]] Result<RestRequest, RestClientError> get_repo_request(const Url& base, const GetRepoParams& params);
[[nodiscard]] Result<RestRequest, RestClientError> list_repos_request(const Url& base, const ListReposParams& params);
[[nodiscard]] Result<RestRequest, RestClientError> create_mp_session_request(const Url& base, const MpParams& params);

// Statuses whose body the API documents as `ErrorResponse`.
bool is_documented_error_status(std::uint16_t status);

// An operation's response: the 200 record, a documented error status with
// its decoded body, 503 of a session request (body discarded), or any
// other status (not kept).
template <class T>
class RestResponse {
 public:
  struct Ok {
    T body;
  };
  struct ErrorStatus {
    std::uint16_t status;
    ErrorResponse body;
  };
  struct Unavailable {};
  struct Other {
    std::uint16_t status = 0;
  };
  using Variant = std::variant<Ok, ErrorStatus, Unavailable, Other>;

  RestResponse(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit by design

  const Variant& variant() const { return v_; }

  // Ok -> the record; ErrorStatus -> from_error_response; Unavailable ->
  // ServerError 503 with an empty body; Other -> UnexpectedResponse with the
  // status.
  [[nodiscard]] Result<T, RestError> into_result() &&;

 private:
  Variant v_;
};

using GetRepoResponse = RestResponse<Repo200ResponseRepo>;
using ListReposResponse = RestResponse<Repo200Response>;
using MpResponse = RestResponse<Mp200Response>;

// The error body written back out as compact JSON, as ServerError (status
// 500 and above) or ClientError; the status is kept unchanged.
RestError from_error_response(std::uint16_t status, const ErrorResponse& body);

// Decodes a documented error body; failure is the JSON decoding error.
[[nodiscard]] Result<ErrorResponse, RestClientError> parse_error_response(std::string_view body);

// Picks the branch for the status and decodes the body where the branch
// needs it. A body that does not decode gives "JSON deserialization error at
// path '<path>': <message>" and the status is not kept.
[[nodiscard]] Result<GetRepoResponse, RestClientError> get_repo_response(std::uint16_t status, std::string_view body);
[[nodiscard]] Result<ListReposResponse, RestClientError> list_repos_response(std::uint16_t status,
                                                                             std::string_view body);
[[nodiscard]] Result<MpResponse, RestClientError> create_mp_session_response(std::uint16_t status,
                                                                             std::string_view body);

// A response as a record, or the RestError (a general error as the Client
// variant).
template <class T>
[[nodiscard]] Result<T, RestError> into_result(Result<RestResponse<T>, RestClientError> response);

template <class T>
Result<T, RestError> RestResponse<T>::into_result() && {
  if (auto* ok = std::get_if<Ok>(&v_)) return std::move(ok->body);
  if (auto* e = std::get_if<ErrorStatus>(&v_)) return Err(from_error_response(e->status, e->body));
  if (std::holds_alternative<Unavailable>(v_)) return Err(RestError(RestError::ServerError{503, ""}));
  return Err(RestError(RestError::UnexpectedResponse{std::get<Other>(v_).status}));
}

template <class T>
Result<T, RestError> into_result(Result<RestResponse<T>, RestClientError> response) {
  if (!response) return Err(RestError(std::move(response).error()));
  return std::move(*response).into_result();
}

}  // namespace vorn::sdk::rest_api
