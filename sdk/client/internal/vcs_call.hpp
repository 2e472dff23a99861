// One VCS call under the retry policy. Requests go out as bytes written by
// libprotobuf; replies come back as raw bytes and are read by our own
// decoder (sdk/proto/wire_decode.hpp) inside the attempt, so a reply that
// cannot be read, or a unary call that ends without a message, is a failed
// attempt (INTERNAL, retried) and nothing of it is used. Every attempt takes
// a fresh clone of the service client, builds its request anew and sends the
// "authorization" metadata. A failed call's status keeps the response
// metadata. Internal to sdk/client (pulls in the generated messages, not
// gRPC); completes on the awaiting coroutine's executor.
//
// Example:
//   auto make = [repo] { vcs::GetCommitRequest r; r.set_repo_id(repo); return r; };
//   Result<vcs::GetCommitResponse, Status> r =
//       co_await vcs_unary<vcs::GetCommitRequest, vcs::GetCommitResponse>(client, "GetCommit", make);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/trace/trace.hpp"
#include "sdk/client/retry.hpp"
#include "sdk/client/vcs_client.hpp"
#include "sdk/client/internal/vcs_op_trace.hpp"
#include "sdk/proto/wire_decode.hpp"
#include "sdk/status.hpp"

namespace google::protobuf {
class MessageLite;
}

namespace vorn::sdk {

// The request's bytes; libprotobuf's own log lines are kept off stderr.
std::string serialize_request(const google::protobuf::MessageLite& request);

// One unary call of `method` (its name in vorn.vcs.VCSService), no retry:
// the reply's bytes, or the failed call's status with its response
// metadata, or INTERNAL "Missing response message." when the call ended
// OK without a message. The call has the channel's `unary_limit` for its
// request as deadline, cut to what is left of the current call's bound:
// DEADLINE_EXCEEDED "no answer from the VCS service to {method} within
// {limit}" when it passes. With nothing left of the bound the request is
// not sent: DEADLINE_EXCEEDED "the call's time limit was spent before
// {method} was sent".
[[nodiscard]] boost::asio::awaitable<Result<std::string, Status>> vcs_unary_bytes(VcsServiceClient client,
                                                                                  std::string method,
                                                                                  std::string request);

// Longest wait of a call made while the service is unreachable.
inline constexpr std::chrono::nanoseconds kProbeLimit = std::chrono::seconds(1);

// For a call made after a call found the service silent, while it has not
// answered since: sends `request` (a read) as one attempt of
// `vcs_unary_bytes`, with its whole limit. Returns that attempt's failure
// when the service is still not heard from (a new silence found so is
// recorded: calls that began before it give up with it), none when the
// service answered, however late and with whatever status, or when no
// silence is recorded (no request then). A call made for a write thus sends
// nothing to a silent service, and one made once it answers again, even
// slowly, goes out. Outside a call (a background take-back, which holds the
// repository's write slot) it waits at most `kProbeLimit` and returns the
// recorded silence; the read goes on, and its answer still clears it.
[[nodiscard]] boost::asio::awaitable<std::optional<Status>> still_silent(VcsServiceClient client, std::string method,
                                                                        std::string request);

// A reply's bytes read as a `Resp`; INTERNAL "failed to decode Protobuf
// message: .." when they cannot be, marked as an unreadable reply: the
// service answered, and would answer the same again, so it is not retried.
template <class Resp>
[[nodiscard]] Result<Resp, Status> decode_as(const std::string& bytes) {
  Resp reply;
  if (auto failure = proto::decode_reply(bytes, reply)) {
    Status unreadable(Status::Code::Internal, std::move(*failure));
    unreadable.unreadable_reply = true;
    return Err(std::move(unreadable));
  }
  return reply;
}

// One attempt, no retry.
template <class Resp, class Req>
[[nodiscard]] boost::asio::awaitable<Result<Resp, Status>> vcs_attempt(VcsServiceClient client, std::string method,
                                                                       Req request) {
  auto call = vcs_unary_bytes(std::move(client), std::move(method), serialize_request(request));
  auto bytes = co_await std::move(call);
  if (!bytes) co_return Err(std::move(bytes).error());
  co_return decode_as<Resp>(*bytes);
}

// The attempt above under the retry policy of `client`; every attempt
// builds its request with `make_request`.
template <class Req, class Resp>
[[nodiscard]] boost::asio::awaitable<Result<Resp, Status>> vcs_unary(const VcsClient& client, std::string method,
                                                       std::function<Req()> make_request,
                                                       RetryEnv env = RetryEnv::system()) {
  // The request's bytes count into the call's bound once, not per attempt.
  auto attempt = [service = client.client(), method = std::move(method), make_request = std::move(make_request),
                  limits = client.call_limits(),
                  granted = std::make_shared<bool>(false)]() -> boost::asio::awaitable<Result<Resp, Status>> {
    Req request = make_request();
    if (!std::exchange(*granted, true)) grant_call_bytes(request.ByteSizeLong(), limits);
    return vcs_attempt<Resp>(service.clone(), method, std::move(request));
  };
  return retry_grpc_call(client.retry_config(), std::move(attempt), std::move(env), client.last_retry());
}

// Names one VCS operation: its DEBUG span (name and fields, target
// vorn_dev::client::vcs) and the service method it calls.
struct VcsOperation {
  // Opens the span; called inside the operation's coroutine, so that the
  // span's parent is the awaiting task's current span.
  std::function<platform::trace::Span()> open_span;
  std::string method;
};

// A VCS operation that is one unary call: opens the operation's span, runs
// the call under the retry policy (every attempt builds its request afresh:
// `repo_id` set, then `fill`), then `check` turns the reply into the result.
// A status `check` returns is final (the service has answered, the loop is
// over). Every failure is logged once in the span, as the VcsError.
template <class Req, class Resp, class Out>
[[nodiscard]] boost::asio::awaitable<Result<Out, VcsError>> vcs_operation(VcsClient client, VcsOperation op,
                                                            std::function<void(Req&)> fill,
                                                            std::function<Result<Out, Status>(Resp&)> check) {
  platform::trace::Span span = op.open_span();
  platform::trace::SpanGuard guard(span);
  std::function<Req()> make = [repo = client.repo_id(), fill = std::move(fill)] {
    Req r;
    r.set_repo_id(repo);
    fill(r);
    return r;
  };
  auto call = vcs_unary<Req, Resp>(client, std::move(op.method), std::move(make));
  auto reply = co_await std::move(call);
  if (!reply) co_return vcs_failure(std::move(reply).error());
  auto out = check(*reply);
  if (!out) co_return vcs_failure(std::move(out).error());
  co_return std::move(*out);
}

// The reply itself, unchecked.
template <class Resp>
[[nodiscard]] Result<Resp, Status> whole_reply(Resp& reply) {
  return std::move(reply);
}

// A server stream of raw messages (the GetBlob chunks). The call starts at
// construction; dropping the stream cancels it.
// REQUIRES: one consumer at a time.
class VcsByteStream {
 public:
  VcsByteStream(boost::asio::any_io_executor ex, VcsServiceClient client, std::string method, std::string request);
  ~VcsByteStream();
  VcsByteStream(VcsByteStream&&) noexcept;
  VcsByteStream& operator=(VcsByteStream&&) noexcept;

  // The next message's bytes, or the status the call ended with (OK at a
  // clean end; a failure keeps the response metadata), again on every
  // later call. When no message comes for the channel's `stream_idle`
  // limit, the call is cancelled and ends with DEADLINE_EXCEEDED "the VCS
  // service's {method} stream sent nothing for {limit}"; when the current
  // call's bound passes first, with
  // DEADLINE_EXCEEDED "the VCS service's {method} stream did not end within
  // the call's limit of {limit}": a stream slower than the upload floor.
  boost::asio::awaitable<std::variant<std::string, Status>> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::sdk
