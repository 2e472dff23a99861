#include "sdk/client/rest_api_client.hpp"

namespace vorn::sdk {

namespace asio = boost::asio;
namespace gen = generated;

RestApiClient::RestApiClient(const RestApiSettings& settings)
    : headers_(settings.headers), middleware_(settings.middleware), base_(settings.base_url), limits_(settings.limits) {}

HeaderList RestApiClient::default_headers() const {
  HeaderList out;
  out.emplace_back("user-agent", headers_.user_agent);
  if (headers_.authorization) out.emplace_back("authorization", headers_.authorization->expose());
  return out;
}

// g++ 12 destroys temporaries of a co_await expression twice: every awaitable
// below is made in a statement of its own, then awaited.
asio::awaitable<Result<HttpResponse, RestClientError>> RestApiClient::send(gen::RestRequest request) const {
  HttpRequest http{request.method, std::move(request.url), default_headers(), limits_.rest_attempt,
                   limits_.rest_connect};
  middleware_.handle(http.headers);
  return send_http(std::move(http));
}

template <class Params, class Resp>
asio::awaitable<Result<Resp, RestClientError>> RestApiClient::call(
    Result<gen::RestRequest, RestClientError> (*make)(const gen::Url&, const Params&),
    Result<Resp, RestClientError> (*decode)(std::uint16_t, std::string_view), Params params) const {
  VORN_CO_TRY(gen::RestRequest request, make(base_, params));
  auto sending = send(std::move(request));
  VORN_CO_TRY(HttpResponse response, co_await std::move(sending));
  co_return decode(response.status, response.body);
}

asio::awaitable<Result<gen::GetRepoResponse, RestClientError>> RestApiClient::get_repo(gen::GetRepoParams params) const {
  return call(&gen::get_repo_request, &gen::get_repo_response, std::move(params));
}

asio::awaitable<Result<gen::ListReposResponse, RestClientError>> RestApiClient::list_repos(gen::ListReposParams params) const {
  return call(&gen::list_repos_request, &gen::list_repos_response, std::move(params));
}

asio::awaitable<Result<gen::MpResponse, RestClientError>> RestApiClient::create_mp_session(gen::MpParams params) const {
  return call(&gen::create_mp_session_request, &gen::create_mp_session_response, std::move(params));
}

}  // namespace vorn::sdk
