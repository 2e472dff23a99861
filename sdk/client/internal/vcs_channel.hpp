// The definition behind the opaque `VcsChannel`: the gRPC channel and what
// it was made for. Internal to sdk/client (pulls in <grpcpp/channel.h>).
// Immutable after construction but for the record of the service's silence
// (thread-safe); the channel itself is thread-safe.
// The gRPC channel is never destroyed: gRPC 1.51 trips its own completion-
// queue assertions (and aborts) when a channel is destroyed shortly after a
// cancelled server stream on it. Channels are few (one per organisation per
// file system), so a retired channel is kept for the life of the process.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/concurrent/guarded.hpp"
#include "sdk/client/retry.hpp"
#include "sdk/status.hpp"

namespace vorn::sdk {

class VcsChannel {
 public:
  // `call_budget`: the retry budget counted into every call's bound
  // (call_deadline); none: calls are unbounded.
  VcsChannel(std::shared_ptr<grpc::Channel> channel, std::string target, bool tls, CallLimits limits = {},
             std::optional<std::chrono::nanoseconds> call_budget = RetryConfig{}.max_elapsed_time)
      : channel_(std::move(channel)), target_(std::move(target)), tls_(tls), limits_(limits),
        call_budget_(call_budget) {}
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
  // The end of the current task's call (see call_deadline); none outside a
  // call.
  std::optional<std::chrono::steady_clock::time_point> call_deadline() const {
    return sdk::call_deadline(call_budget_, limits_);
  }

  // A call found the service silent: it gave no answer within a limit.
  // `failure` is the status that call ended with; `began`: when it began
  // to wait for that answer.
  void note_silence(Status failure, std::chrono::steady_clock::time_point began) const {
    hearing_.lock()->silence = Silence{began, std::move(failure)};
  }
  // The service answered a call (with a reply or a status of its own).
  void note_answer() const {
    auto h = hearing_.lock();
    h->silence.reset();
    h->unreachable_since.reset();
  }
  // A call failed because no connection could be made (its request never
  // left); returns how long the channel has been failing so since it last
  // heard from the service.
  // `began`: when that call started.
  std::chrono::nanoseconds note_unreachable(std::chrono::steady_clock::time_point began) const {
    auto h = hearing_.lock();
    const auto now = std::chrono::steady_clock::now();
    if (!h->unreachable_since) h->unreachable_since = began;
    return now - *h->unreachable_since;
  }
  // Whether calls have found the service unreachable for a whole attempt's
  // limit without hearing from it since.
  bool unreachable() const {
    auto h = hearing_.lock();
    return h->unreachable_since && std::chrono::steady_clock::now() - *h->unreachable_since >= limits_.unary_attempt;
  }
  // The failure of a call that found the service silent and began waiting
  // at or after `since`, while the service has not answered since: a caller
  // that began before that call gives up with it. One that began later (the
  // silence began before it) makes calls again (see `still_silent`), so the
  // first call after the service answers again works.
  std::optional<Status> silent_since(std::chrono::steady_clock::time_point since) const {
    auto h = hearing_.lock();
    if (!h->silence || h->silence->found < since) return std::nullopt;
    return h->silence->failure;
  }
  // The failure that found the service silent, while it has not answered since.
  std::optional<Status> silence() const {
    auto h = hearing_.lock();
    if (!h->silence) return std::nullopt;
    return h->silence->failure;
  }

 private:
  struct Silence {
    std::chrono::steady_clock::time_point found;  // when the silent call began
    Status failure;
  };

  std::shared_ptr<grpc::Channel> channel_;
  std::string target_;
  bool tls_;
  CallLimits limits_;
  std::optional<std::chrono::nanoseconds> call_budget_;
  // What calls last heard of the service.
  struct Hearing {
    std::optional<Silence> silence;
    std::optional<std::chrono::steady_clock::time_point> unreachable_since;
  };
  mutable platform::concurrent::Guarded<Hearing> hearing_;
};

}  // namespace vorn::sdk
