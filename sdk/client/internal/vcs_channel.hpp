// The definition behind the opaque `VcsChannel`: the gRPC channel and what
// it was made for. Internal to sdk/client (pulls in <grpcpp/channel.h>).
// Immutable after construction; the channel itself is thread-safe.
// The gRPC channel is never destroyed: gRPC 1.51 trips its own completion-
// queue assertions (and aborts) when a channel is destroyed shortly after a
// cancelled server stream on it. Channels are few (one per organisation per
// file system), so a retired channel is kept for the life of the process.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>

#include "sdk/client/retry.hpp"

namespace vorn::sdk {

class VcsChannel {
 public:
  VcsChannel(std::shared_ptr<grpc::Channel> channel, std::string target, bool tls, CallLimits limits = {})
      : channel_(std::move(channel)), target_(std::move(target)), tls_(tls), limits_(limits) {}
  ~VcsChannel() { retire_channel(std::move(channel_)); }
  VcsChannel(const VcsChannel&) = delete;
  VcsChannel& operator=(const VcsChannel&) = delete;

  // Keeps `channel` alive until the process ends (see above). Thread-safe.
  static void retire_channel(std::shared_ptr<grpc::Channel> channel);

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  const std::string& target() const { return target_; }
  bool tls() const { return tls_; }
  // The time limits of every call on this channel.
  const CallLimits& limits() const { return limits_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::string target_;
  bool tls_;
  CallLimits limits_;
};

}  // namespace vorn::sdk
