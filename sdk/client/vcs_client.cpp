/*
 * Builds VcsClient values and writes their debug text. create turns an optional API key into a
 * Bearer value, which stays empty when the key is missing or breaks either header rule. The
 * constructor gives each new client its own operation counter and seen-commits set, both held
 * through shared pointers so that copies share them. Channel queries fall back to defaults when
 * the service client has no channel. The authorization is written through Secret, so debug text
 * shows it redacted.
 */
#include "sdk/client/vcs_client.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "platform/concurrent/guarded.hpp"
#include "sdk/client/internal/header_value.hpp"
#include "sdk/client/internal/seen_commits.hpp"
#include "sdk/client/internal/vcs_channel.hpp"

namespace vorn::sdk {
namespace {

using platform::trace::Secret;

// What the service client's debug text shows for its inner client.
struct InnerClient {
  // A reference: an InnerClient is only built inside debug_fmt and lives no longer than that call.
  const VcsServiceClient& c;
  void debug_fmt(platform::debug::DebugWriter& w) const {
    auto s = w.debug_struct("Grpc");
    if (c.channel()) {
      s.field("target", c.channel()->target()).field("tls", c.channel()->tls());
    }
    // The authorization field is written even without a channel; only target and tls depend on
    // one.
    s.field("authorization", c.auth().value()).finish();
  }
};

}  // namespace

// A set holds each retired channel once, even when several clients share and retire the same one.
// The Guarded is heap-allocated and never deleted, so no destructor of it or of the channels it
// holds runs at process exit.
void VcsChannel::retire_channel(std::shared_ptr<grpc::Channel> channel) {
  // A set: clients share channels, and each retires its own on the way out.
  static auto* retired = new platform::concurrent::Guarded<std::set<std::shared_ptr<grpc::Channel>>>();  // never freed
  retired->lock()->insert(std::move(channel));
}

VcsClient::VcsClient(VcsServiceClient client, std::string repo_id, RetryConfig retry_config)
    : client_(std::move(client)),
      repo_id_(std::move(repo_id)),
      last_op_id_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      retry_config_(retry_config),
      seen_(std::make_shared<SeenCommits>()) {}

void VcsServiceClient::debug_fmt(platform::debug::DebugWriter& w) const {
  w.debug_struct("VcsServiceClient").field("inner", InnerClient{*this}).finish();
}

// Building the Bearer string first and then checking it means the "Bearer " prefix is checked
// along with the key. For example, "a\tb" passes the header check but fails the gRPC metadata
// check, so the value stays empty.
VcsClient VcsClient::create(std::shared_ptr<const VcsChannel> channel, std::optional<ApiKey> api_key,
                            std::string repo_id, const RetryConfig& retry_config) {
  std::string value;
  if (api_key) {
    std::string bearer = fmt::format("Bearer {}", api_key->expose());
    // Both checks are needed. The header check refuses control bytes, while the gRPC metadata
    // check also refuses tab and bytes above 126.
    if (is_valid_header_value(bearer) && is_grpc_metadata_value(bearer)) value = std::move(bearer);
  }
  VcsServiceClient client(std::move(channel), AuthInterceptor(Secret<std::string>(std::move(value))));
  return VcsClient(std::move(client), std::move(repo_id), retry_config);
}

// Without a channel there is nothing to have been silent, so no status is returned.
std::optional<Status> VcsClient::silent_since(std::chrono::steady_clock::time_point since) const {
  if (!client_.channel()) return std::nullopt;
  return client_.channel()->silent_since(since);
}

CallLimits VcsClient::call_limits() const {
  if (!client_.channel()) return CallLimits{};
  return client_.channel()->limits();
}

std::optional<std::chrono::steady_clock::time_point> VcsClient::call_deadline() const {
  if (!client_.channel()) return std::nullopt;
  return client_.channel()->call_deadline();
}

std::optional<std::chrono::steady_clock::time_point> VcsClient::last_retry() const {
  // Derived from the channel's call deadline and limits, and therefore also absent or default when
  // there is no channel.
  return sdk::last_retry(call_deadline(), call_limits());
}

void VcsClient::debug_fmt(platform::debug::DebugWriter& w) const {
  w.debug_struct("VcsClient")
      .field("client", client_)
      .field("repo_id", repo_id_)
      .field("last_op_id", last_op_id_->load())
      .field("retry_config", retry_config_)
      .finish();
}

}  // namespace vorn::sdk
