/*
 * Implements `RestApiClient`'s operations. Each operation hands its request builder and response
 * decoder to `call`. `call` builds the request from the base URL, passes it to `send`, and decodes
 * the reply's status and body. `send` attaches the default headers and cuts the attempt's timeouts
 * to what remains of the call's bound. It refuses to send once nothing remains, then lets the
 * middleware add its headers before the transport runs. No step retries.
 */
#include "sdk/client/rest_api_client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sdk/client/retry.hpp"

namespace vorn::sdk {

namespace asio = boost::asio;

RestApiClient::RestApiClient(const RestApiSettings& settings)
    : headers_(settings.headers),
      middleware_(settings.middleware),
      base_(settings.base_url),
      limits_(settings.limits),
      budget_(settings.budget) {}

HeaderList RestApiClient::default_headers() const {
  HeaderList out;
  out.emplace_back("user-agent", headers_.user_agent);
  // The API key leaves its secret wrapper only here, as the header value.
  if (headers_.authorization) out.emplace_back("authorization", headers_.authorization->expose());
  return out;
}

// g++ 12 destroys temporaries of a co_await expression twice: every awaitable
// below is made in a statement of its own, then awaited.
asio::awaitable<Result<HttpResponse, RestClientError>> RestApiClient::send(std::string_view op,
                                                                           rest_api::RestRequest request) const {
  HttpRequest http{request.method, std::move(request.url), default_headers(), limits_.rest_attempt,
                   limits_.rest_connect};
  // Outside a call there is no deadline, so the request keeps its own limits.
  if (const auto deadline = call_deadline(budget_, limits_)) {
    const auto now = std::chrono::steady_clock::now();
    if (*deadline <= now) {
      // `send` is not itself a coroutine, so an immediately failing coroutine stands in for the
      // request that is never sent.
      return [](std::string text) -> asio::awaitable<Result<HttpResponse, RestClientError>> {
        co_return Err(RestClientError(std::move(text)));
      }(fmt::format("{} {} was sent", kCallSpent, op));
    }
    // For example, with a 30 s attempt limit, a 0 s connect limit and 2 s left, both timeouts
    // become 2 s.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
    // Zero is no limit of the request's own.
    for (std::chrono::nanoseconds* limit : {&http.timeout, &http.connect_timeout})
      *limit = limit->count() > 0 ? std::min(*limit, left) : left;
  }
  // The middleware runs after the default headers and the timeouts are set, so its headers follow
  // "user-agent" and "authorization".
  middleware_.handle(http.headers);
  return send_http(std::move(http));
}

template <class Params, class Resp>
asio::awaitable<Result<Resp, RestClientError>> RestApiClient::call(
    std::string_view op, Result<rest_api::RestRequest, RestClientError> (*make)(const rest_api::Url&, const Params&),
    Result<Resp, RestClientError> (*decode)(std::uint16_t, std::string_view), Params params) const {
  // Validation and URL errors return before anything is sent.
  VORN_CO_TRY(rest_api::RestRequest request, make(base_, params));
  auto sending = send(op, std::move(request));
  VORN_CO_TRY(HttpResponse response, co_await std::move(sending));
  co_return decode(response.status, response.body);
}

asio::awaitable<Result<rest_api::GetRepoResponse, RestClientError>> RestApiClient::get_repo(
    rest_api::GetRepoParams params) const {
  return call("get_repo", &rest_api::get_repo_request, &rest_api::get_repo_response, std::move(params));
}

asio::awaitable<Result<rest_api::ListReposResponse, RestClientError>> RestApiClient::list_repos(
    rest_api::ListReposParams params) const {
  return call("list_repos", &rest_api::list_repos_request, &rest_api::list_repos_response, std::move(params));
}

asio::awaitable<Result<rest_api::MpResponse, RestClientError>> RestApiClient::create_mp_session(
    rest_api::MpParams params) const {
  return call("create_mp_session", &rest_api::create_mp_session_request, &rest_api::create_mp_session_response,
              std::move(params));
}

}  // namespace vorn::sdk
