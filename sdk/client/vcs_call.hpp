// One VCS call under the retry policy: every attempt takes a fresh clone of
// the service client, builds its request anew, sends it with the
// "authorization" metadata, and checks the reply's identifiers before it
// counts as a success. Internal to sdk/client (pulls in gRPC and the
// generated code); the VCS operations are written with it.
//
// Example:
//   auto make = [&] { vcs::GetCommitRequest r; r.set_repo_id(client.repo_id()); return r; };
//   auto start = [](auto* stub, auto* ctx, auto* req, auto* resp, auto* reactor) {
//     stub->async()->GetCommit(ctx, req, resp, reactor);
//   };
//   Result<vcs::GetCommitResponse, Status> r =
//       co_await vcs_unary<vcs::GetCommitRequest, vcs::GetCommitResponse>(client, make, start);
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <utility>

#include "sdk/client/grpc_bridge.hpp"
#include "sdk/client/retry.hpp"
#include "sdk/client/vcs_channel.hpp"
#include "sdk/client/vcs_client.hpp"
#include "sdk/proto/reply_check.hpp"
#include "sdk/status.hpp"
#include "sdk/status_grpc.hpp"
#include "vorn/vcs.grpc.pb.h"

namespace vorn::sdk {

// Sets the "authorization" entry of `ctx` from the interceptor.
void apply_auth(const AuthInterceptor& auth, grpc::ClientContext& ctx);

// Starts the RPC on the stub: (stub, ctx, req, resp, reactor).
template <class Req, class Resp>
using StartOnStub = std::function<void(::vorn::vcs::VCSService::Stub*, grpc::ClientContext*, const Req*, Resp*,
                                       grpc::ClientUnaryReactor*)>;

// One attempt, no retry: OK with a reply whose identifiers pass the checks,
// or the status (INTERNAL "failed to decode Protobuf message: .." when they
// do not).
template <class Req, class Resp>
boost::asio::awaitable<Result<Resp, Status>> vcs_attempt(VcsServiceClient client, Req request,
                                                         StartOnStub<Req, Resp> start) {
  auto stub = std::shared_ptr<::vorn::vcs::VCSService::Stub>(
      ::vorn::vcs::VCSService::NewStub(client.channel()->channel()));
  grpc_bridge::PrepareContext prepare = [auth = client.auth()](grpc::ClientContext& ctx) { apply_auth(auth, ctx); };
  grpc_bridge::StartUnary<Req, Resp> bound = [stub, start = std::move(start)](
                                                 grpc::ClientContext* ctx, const Req* req, Resp* resp,
                                                 grpc::ClientUnaryReactor* reactor) {
    start(stub.get(), ctx, req, resp, reactor);
  };
  auto [status, reply] = co_await grpc_bridge::unary_call<Req, Resp>(std::move(request), std::move(prepare),
                                                                     std::move(bound));
  if (!status.ok()) co_return Err(from_grpc(status));
  if (auto failure = proto::reply_decode_error(reply)) co_return Err(Status(Status::Code::Internal, *failure));
  co_return std::move(reply);
}

// The attempt above under the retry policy of `client`.
template <class Req, class Resp>
boost::asio::awaitable<Result<Resp, Status>> vcs_unary(const VcsClient& client, std::function<Req()> make_request,
                                                       StartOnStub<Req, Resp> start,
                                                       RetryEnv env = RetryEnv::system()) {
  auto attempt = [service = client.client(), make_request = std::move(make_request),
                  start = std::move(start)]() -> boost::asio::awaitable<Result<Resp, Status>> {
    return vcs_attempt<Req, Resp>(service.clone(), make_request(), start);
  };
  return retry_grpc_call(client.retry_config(), std::move(attempt), std::move(env));
}

}  // namespace vorn::sdk
