// The REST client's HTTP transport on libcurl. One request is one blocking
// exchange (`perform`), run on the blocking pool by `send`; the whole body is
// read into memory. Easy handles are pooled process-wide, so connections are
// reused between requests (the pool is guarded by its own lock, never held
// during a transfer). TLS follows the platform policy for every connection
// (peer and host always verified); proxies come from the usual environment
// variables, as libcurl reads them; only http and https URLs are fetched and
// redirects are not followed. A request's own time limits bound the exchange
// (a time-out is a transient failure for the retry policy).
//
// Thread-safe. `send` completes on the awaiting coroutine's executor; when
// the awaiting task is cancelled, the transfer is stopped at libcurl's next
// progress check and `send` ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/result.hpp"
#include "sdk/client/trace_propagation.hpp"
#include "sdk/errors.hpp"
#include "sdk/generated/client.hpp"

namespace vorn::sdk {

// The longest reply body read: a longer one fails the exchange (not
// transient). The API's replies (a page of repositories, one record) are
// far below it.
inline constexpr std::size_t kMaxRestBodyBytes = std::size_t{16} << 20;

// One request as the transport sends it. `headers` holds the secret
// authorization value too: never log a HttpRequest.
struct HttpRequest {
  rest_api::HttpMethod method = rest_api::HttpMethod::Get;
  std::string url;
  HeaderList headers;  // (name, value), sent in order
  // The whole exchange, and establishing its connection; zero: no limit.
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds connect_timeout{0};
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
};

// Runs one exchange on the calling thread. A failure to connect, send or
// read is the HTTP client's general error:
// - message "error sending request for url (<url>)" when no response status
//   arrived, "error reading response body" after one;
// - causes: libcurl's text for its code, then its detail when it adds one;
// - kind Timeout for a time-out, Connect for a failure to establish the
//   connection (name resolution, refused or unreachable peer, TLS
//   handshake), Other for everything else (a refused certificate among them).
// `cancel`, when given, is polled during the transfer; once it reads true the
// exchange ends with "request cancelled" (kind Other).
[[nodiscard]] Result<HttpResponse, RestClientError> perform_http(const HttpRequest& request,
                                                                 const std::atomic<bool>* cancel = nullptr);

// `perform_http` on the blocking pool; cancelling the awaiting task stops the
// transfer. Completes on the caller's executor.
[[nodiscard]] boost::asio::awaitable<Result<HttpResponse, RestClientError>> send_http(HttpRequest request);

}  // namespace vorn::sdk
