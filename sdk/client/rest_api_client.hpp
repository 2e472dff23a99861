// `RestApiClient`: the REST half of a `VornClient`. It holds the default
// headers (user agent, bearer authorization as a secret), the middleware and
// the parsed base URL, and sends each operation's one request through the
// shared HTTP transport (rest_transport.hpp): validate, build the URL, send
// with the default headers plus what the middleware adds, branch on the
// status and decode the body (sdk/generated). It does not retry. A request
// made for a call ends with the call's bound (call_deadline), as its VCS
// steps do: one that bound leaves no time for is not sent.
//
// Immutable; cheap to copy (the transport's connection pool is shared by
// every client). Calls may run at once from any thread; each completes on
// its caller's executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "sdk/client/rest_transport.hpp"
#include "sdk/client/vorn_client.hpp"
#include "sdk/generated/client.hpp"

namespace vorn::sdk {

class RestApiClient {
 public:
  // The REST half of `client`: its default headers, middleware and base URL.
  explicit RestApiClient(const VornClient& client) : RestApiClient(client.rest()) {}
  explicit RestApiClient(const RestApiSettings& settings);

  // Each returns the operation's response value, or the general error
  // "parameter validation", "URL cannot be a base", the transport's errors
  // (rest_transport.hpp), "the call's time limit was spent before <op> was
  // sent" or "JSON deserialization error at path ..".
  // REQUIRES: the client outlives the returned awaitable.
  [[nodiscard]] boost::asio::awaitable<Result<rest_api::GetRepoResponse, RestClientError>> get_repo(
      rest_api::GetRepoParams params) const;
  [[nodiscard]] boost::asio::awaitable<Result<rest_api::ListReposResponse, RestClientError>> list_repos(
      rest_api::ListReposParams params) const;
  [[nodiscard]] boost::asio::awaitable<Result<rest_api::MpResponse, RestClientError>> create_mp_session(
      rest_api::MpParams params) const;

  // The headers every request carries, before the middleware: "user-agent",
  // then "authorization" when the client has an API key.
  HeaderList default_headers() const;

 private:
  // Sends `request` for operation `op` with the default headers and the
  // middleware's, within what is left of the call's bound.
  [[nodiscard]] boost::asio::awaitable<Result<HttpResponse, RestClientError>> send(std::string_view op,
                                                                                   rest_api::RestRequest request) const;
  // One operation end to end: `make` builds its request from the base URL
  // and `params`, `send` sends it, `decode` turns the reply into the value.
  template <class Params, class Resp>
  [[nodiscard]] boost::asio::awaitable<Result<Resp, RestClientError>> call(
      std::string_view op, Result<rest_api::RestRequest, RestClientError> (*make)(const rest_api::Url&, const Params&),
      Result<Resp, RestClientError> (*decode)(std::uint16_t, std::string_view), Params params) const;

  DefaultHeaders headers_;
  TracePropagationMiddleware middleware_;
  rest_api::Url base_;  // parsed once, by VornClient::create
  CallLimits limits_;
  std::optional<std::chrono::nanoseconds> budget_;
};

}  // namespace vorn::sdk
