#include "sdk/client/vorn_client.hpp"

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "platform/concurrent/guarded.hpp"
#include "platform/tls/tls_policy.hpp"
#include "sdk/client/internal/header_value.hpp"
#include "sdk/client/internal/vcs_channel.hpp"

// gRPC's own (exported, not in its public headers): the TLS 1.2 cipher
// suites, read from the environment at the first call.
const char* grpc_get_ssl_cipher_suites();

namespace vorn::sdk {
namespace {

using Kind = ClientBuildError::Kind;
using platform::trace::Secret;

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Transport: return "Transport";
    case Kind::BaseUrl: return "BaseUrl";
    case Kind::HttpClient: return "HttpClient";
    case Kind::InvalidHeaderValue: return "InvalidHeaderValue";
    case Kind::InvalidVcsUrl: return "InvalidVcsUrl";
    case Kind::InvalidApiKey: return "InvalidApiKey";
  }
  return "Unknown";
}

ClientBuildError build_error(Kind kind, std::string cause = {}) { return ClientBuildError{kind, std::move(cause), {}}; }

}  // namespace

namespace {

// Sets an environment variable (keeping a value the user set) for the
// lifetime of the object, then restores the previous state.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      previous_ = old;
      return;
    }
    ::setenv(name, value, 0);
  }
  ~ScopedEnv() {
    if (!previous_) ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

}  // namespace

namespace {

// The channel for (target, TLS, trusted roots), made at the first request for
// it and shared by every client after: channels are never destroyed
// (internal/vcs_channel.hpp), so one per client would pile up for the life
// of the process. Authorization travels per call, not with the channel.
// Null when gRPC refuses the TLS credentials.
std::shared_ptr<grpc::Channel> shared_channel(const std::string& target, bool tls, std::string roots) {
  using Channels = std::map<std::tuple<std::string, bool, std::string>, std::shared_ptr<grpc::Channel>>;
  static auto* shared = new platform::concurrent::Guarded<Channels>();  // never freed
  auto channels = shared->lock();
  auto key = std::make_tuple(target, tls, roots);
  if (auto it = channels->find(key); it != channels->end()) return it->second;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(roots);
    creds = grpc::SslCredentials(options);
    if (!creds) return nullptr;
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  auto channel = grpc::CreateCustomChannel(target, creds, grpc::ChannelArguments());
  channels->emplace(std::move(key), channel);
  return channel;
}

}  // namespace

std::string default_user_agent() {
  return fmt::format("vorn-dev/0.0.0 (g++ {}.{}.{})", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
}

void prepare_grpc_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    // gRPC 1.51 takes these two settings only from the environment, and reads
    // them once (below): they are set for that moment and then put back as
    // they were, so the host process's environment is left unchanged.
    // Node exports its own c-ares: gRPC must not resolve through it.
    ScopedEnv resolver("GRPC_DNS_RESOLVER", "native");
    // TLS 1.2 suites (TLS 1.3 suites are OpenSSL's defaults).
    ScopedEnv suites("GRPC_SSL_CIPHER_SUITES", platform::tls::kTls12CipherList);
    // Initialised once for the life of the process and never shut down: gRPC
    // shuts itself down when its last object goes, on a thread of its own, and
    // a client made while that shutdown runs trips gRPC's own assertions.
    grpc_init();
    // One idle channel for the life of the process (never used, never
    // connected). gRPC tears down its callback queue and event engine when
    // its last channel goes and builds them anew for the next; a channel
    // made while that teardown runs trips gRPC's own assertions.
    // Building it also fixes gRPC's resolver registry for the process.
    static auto* anchor =
        new std::shared_ptr<grpc::Channel>(grpc::CreateChannel("localhost:1", grpc::InsecureChannelCredentials()));
    (void)anchor;
    (void)grpc_get_ssl_cipher_suites();  // read once, on first use
  });
}

void ClientBuildError::display(std::string& out, bool /*alternate*/) const {
  switch (kind) {
    case Kind::Transport: out += fmt::format("transport error: {}", cause); break;
    case Kind::BaseUrl: out += fmt::format("{}: {}", kBaseUrlContext, cause); break;
    case Kind::HttpClient: out += fmt::format("building the HTTP client: {}", cause); break;
    case Kind::InvalidHeaderValue: out += "invalid header value"; break;
    case Kind::InvalidVcsUrl: out += "invalid VCS endpoint URI"; break;
    case Kind::InvalidApiKey:
      out += "invalid API key: only printable ASCII (bytes 32 to 126) can travel as gRPC metadata";
      break;
  }
}

void ClientBuildError::debug_fmt(platform::debug::DebugWriter& w) const {
  switch (kind) {
    case Kind::InvalidHeaderValue:
    case Kind::InvalidApiKey: w.write(kind_name(kind)); return;
    case Kind::InvalidVcsUrl:
      if (uri_error) {
        w.debug_tuple(kind_name(kind)).field(*uri_error).finish();
      } else {
        w.write(kind_name(kind));
      }
      return;
    case Kind::BaseUrl: {
      struct Context {
        const std::string& cause;
        void debug_fmt(platform::debug::DebugWriter& w) const {
          w.debug_struct("Error").field("context", std::string_view(kBaseUrlContext)).field("source", cause).finish();
        }
      };
      w.debug_tuple(kind_name(kind)).field(Context{cause}).finish();
      return;
    }
    default: w.debug_tuple(kind_name(kind)).field(cause).finish(); return;
  }
}

Result<VornClient, ClientBuildError> VornClient::create(VornClientConfig config) {
  // 1. Texts, or their defaults.
  std::string base_text = config.base_url ? std::move(*config.base_url) : fmt::format("{}/v1", kDefaultApiEndpoint);
  std::string user_agent = config.user_agent ? std::move(*config.user_agent) : default_user_agent();

  // 2-3. Default headers.
  DefaultHeaders headers;
  if (!is_valid_header_value(user_agent)) return Err(build_error(Kind::InvalidHeaderValue));
  headers.user_agent = std::move(user_agent);
  if (config.api_key) {
    std::string bearer = fmt::format("Bearer {}", config.api_key->expose());
    if (!is_valid_header_value(bearer)) return Err(build_error(Kind::InvalidHeaderValue));
    if (!is_grpc_metadata_value(bearer)) return Err(build_error(Kind::InvalidApiKey));
    headers.authorization = Secret<std::string>(std::move(bearer));
  }

  // 4-5. The HTTP client is the transport's, built from these settings when
  // the first request goes out; nothing here can fail yet (HttpClient).
  TracePropagationMiddleware middleware;

  // 6. Base URL, only after the HTTP client.
  auto base = rest_api::Url::parse(base_text);
  if (!base) return Err(build_error(Kind::BaseUrl, std::move(base).error()));

  // 7. VCS endpoint.
  std::string vcs_text = config.vcs_url ? std::move(*config.vcs_url) : std::string(kDefaultVcsEndpoint);
  auto uri = parse_vcs_uri(vcs_text);
  if (!uri) return Err(ClientBuildError{Kind::InvalidVcsUrl, {}, uri.error()});

  // 8-10. Endpoint, TLS, lazily connected channel (library defaults otherwise).
  prepare_grpc_environment();
  const bool tls = uri->is_https();
  std::string roots;
  if (tls) {
    auto pem = platform::tls::trusted_roots_pem();
    if (!pem) return Err(build_error(Kind::Transport, pem.error().message));
    roots = std::move(*pem);
  }
  const std::string target = uri->target();
  auto channel = shared_channel(target, tls, std::move(roots));
  if (!channel) return Err(build_error(Kind::Transport, "the gRPC layer refused the TLS credentials"));
  const CallLimits limits = config.call_limits.value_or(CallLimits{});
  RetryConfig retry = config.retry_config ? *config.retry_config : RetryConfig{};
  auto vcs_channel =
      std::make_shared<const VcsChannel>(std::move(channel), target, tls, limits, retry.max_elapsed_time);

  // 11-12.
  RestApiSettings rest{std::move(headers), middleware, std::move(*base), limits, retry.max_elapsed_time};
  return VornClient(std::move(rest), std::move(config.api_key), std::move(vcs_channel), retry);
}

}  // namespace vorn::sdk
