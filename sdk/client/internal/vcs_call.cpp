#include "sdk/client/internal/vcs_call.hpp"

#include <google/protobuf/message_lite.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <boost/asio/this_coro.hpp>

#include <vector>

#include "sdk/client/internal/grpc_bridge.hpp"
#include "sdk/client/internal/vcs_channel.hpp"
#include "sdk/status_grpc.hpp"

namespace vorn::sdk {

namespace asio = boost::asio;

namespace {

std::string method_path(const std::string& method) { return "/vorn.vcs.VCSService/" + method; }

void apply_auth(const AuthInterceptor& auth, grpc::ClientContext& ctx) {
  // A fresh context per call: there is no earlier entry to replace.
  ctx.AddMetadata("authorization", auth.value().expose());
}

grpc::ByteBuffer buffer_of(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

Status status_of(const grpc_bridge::CallEnd& end) {
  Status s = from_grpc(end.status);
  s.metadata = end.metadata;
  return s;
}

}  // namespace

std::string serialize_request(const google::protobuf::MessageLite& request) {
  proto::silence_library_log();
  return request.SerializeAsString();
}

asio::awaitable<Result<std::string, Status>> vcs_unary_bytes(VcsServiceClient client, std::string method,
                                                             std::string request) {
  auto stub = std::make_shared<grpc::GenericStub>(client.channel()->channel());
  grpc_bridge::PrepareContext prepare = [auth = client.auth()](grpc::ClientContext& ctx) { apply_auth(auth, ctx); };
  grpc_bridge::StartUnary<grpc::ByteBuffer, grpc::ByteBuffer> start =
      [stub, path = method_path(method)](grpc::ClientContext* ctx, const grpc::ByteBuffer* req, grpc::ByteBuffer* resp,
                                         grpc::ClientUnaryReactor* reactor) {
        stub->PrepareUnaryCall(ctx, path, grpc::StubOptions(), req, resp, reactor);
      };
  auto call = grpc_bridge::unary_call<grpc::ByteBuffer, grpc::ByteBuffer>(buffer_of(request), std::move(prepare),
                                                                         std::move(start));
  auto [status, reply, metadata] = co_await std::move(call);
  if (!status.ok()) co_return Err(status_of(grpc_bridge::CallEnd{std::move(status), std::move(metadata)}));
  // gRPC's callback call reports the service's OK even when no message came.
  if (!reply.Valid()) co_return Err(Status(Status::Code::Internal, "Missing response message."));
  co_return bytes_of(reply);
}

// ---- VcsByteStream

namespace {

// What the stream's call refers to until gRPC lets go of it.
struct StreamResources {
  VcsServiceClient service;
  std::string path;
  grpc::ByteBuffer request;
};

}  // namespace

struct VcsByteStream::Impl {
  grpc_bridge::ServerStream<grpc::ByteBuffer> stream;
};

VcsByteStream::VcsByteStream(asio::any_io_executor ex, VcsServiceClient client, std::string method,
                             std::string request) {
  auto keep = std::make_shared<StreamResources>(StreamResources{client, method_path(method), buffer_of(request)});
  grpc_bridge::PrepareContext prepare = [auth = client.auth()](grpc::ClientContext& ctx) { apply_auth(auth, ctx); };
  grpc_bridge::ServerStream<grpc::ByteBuffer>::StartRead start =
      [keep](grpc::ClientContext* ctx, grpc::ClientReadReactor<grpc::ByteBuffer>* reactor) {
        grpc::internal::ClientCallbackReaderFactory<grpc::ByteBuffer>::Create(
            keep->service.channel()->channel().get(),
            grpc::internal::RpcMethod(keep->path.c_str(), grpc::internal::RpcMethod::SERVER_STREAMING), ctx,
            &keep->request, reactor);
      };
  impl_ = std::make_unique<Impl>(
      Impl{grpc_bridge::ServerStream<grpc::ByteBuffer>(std::move(ex), std::move(prepare), std::move(start), keep)});
}

VcsByteStream::~VcsByteStream() = default;
VcsByteStream::VcsByteStream(VcsByteStream&&) noexcept = default;
VcsByteStream& VcsByteStream::operator=(VcsByteStream&&) noexcept = default;

asio::awaitable<std::variant<std::string, Status>> VcsByteStream::next() {
  auto poll = impl_->stream.next();
  auto item = co_await std::move(poll);
  if (auto* message = std::get_if<grpc::ByteBuffer>(&item)) co_return bytes_of(*message);
  co_return status_of(std::get<grpc_bridge::CallEnd>(item));
}

}  // namespace vorn::sdk
