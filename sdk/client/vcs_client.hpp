// `VcsClient`: the VCS client of one repository. It holds the generated
// service client over the organisation's shared gRPC channel, the
// repository's ID, its own `last_op_id` counter and a copy of the retry
// settings. Built by `VcsClient::create`, which never fails and opens no
// connection; copies share the channel and the counter (the data layer keeps
// one behind a shared handle). Safe to use from many tasks at once; holds no
// lock. The gRPC types stay behind `VcsChannel` (see vcs_channel.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/debug/debug.hpp"
#include "platform/trace/secret.hpp"
#include "sdk/client/retry.hpp"

namespace vorn::sdk {

using ApiKey = platform::trace::Secret<std::string>;

// The organisation's lazily connected gRPC channel (opaque here).
class VcsChannel;

// Puts the "authorization" metadata entry on every call, replacing any
// entry of that key, also when the value is empty. Never rejects a call.
class AuthInterceptor {
 public:
  explicit AuthInterceptor(platform::trace::Secret<std::string> value) : value_(std::move(value)) {}
  // "Bearer {key}", or empty.
  const platform::trace::Secret<std::string>& value() const { return value_; }

 private:
  platform::trace::Secret<std::string> value_;
};

// The generated client of vorn.vcs.VCSService over a copy of the channel,
// behind the AuthInterceptor. Copying is the cheap `clone`: the channel is
// shared, the interceptor's value copied.
class VcsServiceClient {
 public:
  VcsServiceClient(std::shared_ptr<const VcsChannel> channel, AuthInterceptor auth)
      : channel_(std::move(channel)), auth_(std::move(auth)) {}

  VcsServiceClient clone() const { return *this; }
  const std::shared_ptr<const VcsChannel>& channel() const { return channel_; }
  const AuthInterceptor& auth() const { return auth_; }

  // "VcsServiceClient { inner: Grpc { target: \"h:443\", tls: true, authorization: [redacted] } }"
  void debug_fmt(platform::debug::DebugWriter& w) const;

 private:
  std::shared_ptr<const VcsChannel> channel_;
  AuthInterceptor auth_;
};

class VcsClient {
 public:
  // The authorization value is "Bearer {key}" when the key makes a valid
  // header (and gRPC metadata) value, else empty; without a key, empty.
  // A new `last_op_id` counter starts at 0. Never fails, connects nothing.
  static VcsClient create(std::shared_ptr<const VcsChannel> channel, std::optional<ApiKey> api_key,
                          std::string repo_id, const RetryConfig& retry_config);

  const VcsServiceClient& client() const { return client_; }
  const std::string& repo_id() const { return repo_id_; }
  // Shared by every copy of this client; read and written atomically.
  std::atomic<std::uint64_t>& last_op_id() const { return *last_op_id_; }
  const RetryConfig& retry_config() const { return retry_config_; }

  // "VcsClient { client: .., repo_id: \"..\", last_op_id: 0, retry_config: RetryConfig { .. } }"
  void debug_fmt(platform::debug::DebugWriter& w) const;

 private:
  VcsClient(VcsServiceClient client, std::string repo_id, RetryConfig retry_config)
      : client_(std::move(client)),
        repo_id_(std::move(repo_id)),
        last_op_id_(std::make_shared<std::atomic<std::uint64_t>>(0)),
        retry_config_(retry_config) {}

  VcsServiceClient client_;
  std::string repo_id_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_op_id_;
  RetryConfig retry_config_;
};

}  // namespace vorn::sdk
