// `VornClient`: the SDK client of one organisation, built once by
// `VornClient::create` from a `VornClientConfig`. It holds the REST client's
// settings (default headers, middleware, parsed base URL), the API key, the
// lazily connected gRPC channel to the VCS service and the retry settings.
// Immutable after construction; copies (`clone`) share the channel and are
// safe to use from many tasks at once. Construction is synchronous and opens
// no connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/debug/debug.hpp"
#include "sdk/client/endpoint_url.hpp"
#include "sdk/client/retry.hpp"
#include "sdk/client/trace_propagation.hpp"
#include "sdk/client/vcs_client.hpp"
#include "sdk/generated/url.hpp"

namespace vorn::sdk {

// Default endpoints of the service.
inline constexpr std::string_view kDefaultApiEndpoint = "https://api.vorn.dev";
inline constexpr std::string_view kDefaultVcsEndpoint = "https://vcs.vorn.dev";

// "vorn-dev/0.0.0 (g++ 12.2.0)": the SDK and the toolchain that built it.
std::string default_user_agent();

// Every field optional; see VornClient::create for what absent means.
struct VornClientConfig {
  std::optional<std::string> base_url = std::nullopt;
  std::optional<std::string> user_agent = std::nullopt;
  std::optional<ApiKey> api_key = std::nullopt;
  std::optional<std::string> vcs_url = std::nullopt;
  std::optional<RetryConfig> retry_config = std::nullopt;
  // Per-attempt time limits; the defaults when absent.
  std::optional<CallLimits> call_limits = std::nullopt;
};

// The context text of a BaseUrl failure.
inline constexpr const char* kBaseUrlContext = "parsing base url";

// Why VornClient::create failed.
struct ClientBuildError {
  enum class Kind : std::uint8_t {
    Transport,           // the gRPC layer refused the TLS set-up of the VCS endpoint
    BaseUrl,             // the base URL is not an absolute URL
    HttpClient,          // the HTTP client could not be built
    InvalidHeaderValue,  // the user agent or "Bearer {key}" holds a forbidden byte
    InvalidVcsUrl,       // the VCS endpoint is not a valid URI
    InvalidApiKey,       // the key holds a tab or a byte of 128 or more: gRPC metadata cannot carry it
  };
  Kind kind;
  // Transport: the TLS error; BaseUrl: the URL parser's error; HttpClient:
  // the HTTP client's error; empty otherwise.
  std::string cause;
  // InvalidVcsUrl only.
  std::optional<UriErrorKind> uri_error;

  void display(std::string& out, bool alternate) const;
  // "Transport(\"..\")", "BaseUrl(Error { context: \"parsing base url\",
  // source: \"empty host\" })", "InvalidHeaderValue", "InvalidVcsUrl(InvalidPort)",
  // "InvalidApiKey".
  void debug_fmt(platform::debug::DebugWriter& w) const;
  friend bool operator==(const ClientBuildError&, const ClientBuildError&) = default;
};

// The REST client's default headers, stored as plain (not sensitive) header
// values; the authorization text is kept as a secret all the same, so that
// it never reaches a log.
struct DefaultHeaders {
  std::string user_agent;
  std::optional<ApiKey> authorization;  // "Bearer {key}"; absent without a key
};

// What the REST client is built from; the HTTP transport takes it over.
struct RestApiSettings {
  DefaultHeaders headers;
  TracePropagationMiddleware middleware;
  rest_api::Url base_url;
  CallLimits limits;
  // The retry budget, which with `limits` makes the bound of the call a
  // request works for (call_deadline).
  std::optional<std::chrono::nanoseconds> budget;
};

class VornClient {
 public:
  // Builds the client in a fixed order; the first failure wins and nothing
  // is kept: user agent, authorization header (InvalidHeaderValue), the key
  // as gRPC metadata (InvalidApiKey: printable ASCII only, so a tab or a
  // non-ASCII byte is refused here rather than sent as an empty value),
  // HTTP client (HttpClient), base URL (BaseUrl, by the same parser every
  // request uses), VCS endpoint (InvalidVcsUrl), TLS for an "https"
  // endpoint, any ASCII case (Transport), channel.
  [[nodiscard]] static Result<VornClient, ClientBuildError> create(VornClientConfig config);

  // A copy sharing the channel; base URL, key and retry settings copied.
  VornClient clone() const { return *this; }

  const RestApiSettings& rest() const { return rest_; }
  const std::optional<ApiKey>& api_key() const { return api_key_; }
  const std::shared_ptr<const VcsChannel>& vcs_channel() const { return vcs_channel_; }
  const RetryConfig& retry_config() const { return retry_config_; }

  // A VcsClient for `repo_id` over this client's channel, key and settings.
  VcsClient vcs_client(std::string repo_id) const {
    return VcsClient::create(vcs_channel_, api_key_, std::move(repo_id), retry_config_);
  }

 private:
  VornClient(RestApiSettings rest, std::optional<ApiKey> api_key, std::shared_ptr<const VcsChannel> channel,
             RetryConfig retry_config)
      : rest_(std::move(rest)),
        api_key_(std::move(api_key)),
        vcs_channel_(std::move(channel)),
        retry_config_(retry_config) {}

  RestApiSettings rest_;
  std::optional<ApiKey> api_key_;
  std::shared_ptr<const VcsChannel> vcs_channel_;
  RetryConfig retry_config_;
};

// Sets the gRPC environment the process needs before its first channel:
// the native DNS resolver (gRPC's c-ares would bind to Node's own copy) and
// the TLS 1.2 cipher suites of the TLS policy (values already set in the
// environment are kept); then initialises gRPC for the rest of the process.
// Runs once; later calls return at once. Called by VornClient::create, and
// early at module load by the binding.
void prepare_grpc_environment();

}  // namespace vorn::sdk
