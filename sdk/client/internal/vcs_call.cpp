#include "sdk/client/internal/vcs_call.hpp"

#include <google/protobuf/message_lite.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <tuple>

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "sdk/client/internal/duration_debug.hpp"
#include "sdk/client/internal/grpc_bridge.hpp"
#include "sdk/client/internal/vcs_channel.hpp"
#include "platform/rt/oneshot.hpp"
#include "platform/rt/time.hpp"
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

// How much earlier than its deadline gRPC may end a call as past it (the
// deadline is set on the system clock, measured here on the steady one).
constexpr std::chrono::milliseconds kClockSlack{20};

// Whether a call that ended with `code` heard from the service (not a
// time-out, a cancellation or a connection that failed).
bool heard_from_service(grpc::StatusCode code) {
  return code != grpc::StatusCode::DEADLINE_EXCEEDED && code != grpc::StatusCode::UNAVAILABLE &&
         code != grpc::StatusCode::CANCELLED;
}

// Whether the channel has a connection (not connecting, nor failing to).
bool connected(const VcsChannel& channel) {
  const grpc_connectivity_state state = channel.channel()->GetState(false);
  return state != GRPC_CHANNEL_CONNECTING && state != GRPC_CHANNEL_TRANSIENT_FAILURE;
}

// The short limit of a call made while the service is silent or unreachable.
std::chrono::nanoseconds probe_limit(const VcsChannel& channel) {
  return std::min<std::chrono::nanoseconds>(kProbeLimit, channel.limits().unary_attempt / 8);
}

// The status a call to `method` ended with. A reply over the client's
// receive limit ends it with gRPC's own RESOURCE_EXHAUSTED "Received message
// larger than max (<size> vs. <limit>)": said as such, and marked as a reply
// that cannot be read (the same service would send it again).
Status status_of(const grpc_bridge::CallEnd& end, std::string_view method) {
  Status s = from_grpc(end.status);
  s.metadata = end.metadata;
  unsigned long long size = 0;
  unsigned long long limit = 0;
  if (s.code == Status::Code::ResourceExhausted &&
      std::sscanf(s.message.c_str(), "Received message larger than max (%llu vs. %llu)", &size, &limit) == 2) {
    s.message =
        fmt::format("{} {} is larger than this client accepts ({} bytes; at most {})", kReplyTo, method, size, limit);
    s.unreadable_reply = true;
  }
  return s;
}

}  // namespace

std::string serialize_request(const google::protobuf::MessageLite& request) {
  proto::silence_library_log();
  return request.SerializeAsString();
}

namespace {

// One unary exchange within `limit`, no retry.
asio::awaitable<std::tuple<grpc::Status, grpc::ByteBuffer, grpc_bridge::ResponseMetadata>> exchange(
    VcsServiceClient client, std::string method, std::string request, std::chrono::nanoseconds limit) {
  auto stub = std::make_shared<grpc::GenericStub>(client.channel()->channel());
  grpc_bridge::PrepareContext prepare = [auth = client.auth(), limit](grpc::ClientContext& ctx) {
    apply_auth(auth, ctx);
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
  };
  grpc_bridge::StartUnary<grpc::ByteBuffer, grpc::ByteBuffer> start =
      [stub, path = method_path(method)](grpc::ClientContext* ctx, const grpc::ByteBuffer* req, grpc::ByteBuffer* resp,
                                         grpc::ClientUnaryReactor* reactor) {
        stub->PrepareUnaryCall(ctx, path, grpc::StubOptions(), req, resp, reactor);
      };
  auto call = grpc_bridge::unary_call<grpc::ByteBuffer, grpc::ByteBuffer>(buffer_of(request), std::move(prepare),
                                                                         std::move(start));
  co_return co_await std::move(call);
}

}  // namespace

asio::awaitable<Result<std::string, Status>> vcs_unary_bytes(VcsServiceClient client, std::string method,
                                                             std::string request) {
  const VcsChannel& channel = *client.channel();
  std::chrono::nanoseconds limit = channel.limits().unary_limit(request.size());
  // Behind a service found unreachable for a whole limit a call gets a short
  // try: calls queued behind it settle soon, and the first one after the
  // service is back connects.
  if (channel.unreachable()) limit = std::min(limit, probe_limit(channel));
  const auto began = std::chrono::steady_clock::now();
  // Within what is left of the call's bound; with nothing left, nothing goes.
  bool cut = false;
  if (const auto deadline = channel.call_deadline()) {
    if (*deadline <= began) {
      co_return Err(Status(Status::Code::DeadlineExceeded, fmt::format("{} {} was sent", kCallSpent, method)));
    }
    if (*deadline - began < limit) {
      limit = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - began);
      cut = true;
    }
  }
  auto call = exchange(client, method, std::move(request), limit);
  auto [status, reply, metadata] = co_await std::move(call);
  // The limit ran out, not a DEADLINE_EXCEEDED the service answered with.
  const bool late = status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
                    std::chrono::steady_clock::now() - began >= limit - kClockSlack;
  // No connection was made (refused, a handshake that never completed, TLS
  // refused): the request never left. Once that has lasted a whole limit the
  // call ends, not retried.
  if ((late || status.error_code() == grpc::StatusCode::UNAVAILABLE) && !connected(channel)) {
    const std::chrono::nanoseconds failing = channel.note_unreachable(began);
    if (late || failing >= channel.limits().unary_attempt) {
      Status unreachable(Status::Code::Unavailable,
                         fmt::format("{} within {} ({}): {}", kUnreachable,
                                     duration_debug_text(late ? limit : channel.limits().unary_attempt),
                                     channel.target(), status.error_message()));
      co_return Err(std::move(unreachable));
    }
    co_return Err(status_of(grpc_bridge::CallEnd{std::move(status), std::move(metadata)}, method));
  }
  if (late) {
    Status silent = status_of(grpc_bridge::CallEnd{std::move(status), std::move(metadata)}, method);
    silent.message = fmt::format("{} to {} within {}", kNoAnswer, method,
                                 duration_debug_text(std::chrono::floor<std::chrono::milliseconds>(limit)));
    // A limit the call's bound cut short says less about the service: other
    // calls are not made to doubt it.
    if (!cut) client.channel()->note_silence(silent, began);
    co_return Err(std::move(silent));
  }
  if (heard_from_service(status.error_code()) || status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    client.channel()->note_answer();
  }
  if (!status.ok()) co_return Err(status_of(grpc_bridge::CallEnd{std::move(status), std::move(metadata)}, method));
  // gRPC's callback call reports the service's OK even when no message came.
  if (!reply.Valid()) co_return Err(Status(Status::Code::Internal, "Missing response message."));
  co_return bytes_of(reply);
}

asio::awaitable<std::optional<Status>> still_silent(VcsServiceClient client, std::string method, std::string request) {
  const VcsChannel& channel = *client.channel();
  std::optional<Status> silence = channel.silence();
  if (!silence) co_return std::nullopt;
  if (channel.call_deadline()) {
    // A whole attempt's limit, as any call has: a service that answers late
    // answers all the same.
    auto call = vcs_unary_bytes(client, std::move(method), std::move(request));
    auto ended = co_await std::move(call);
    if (ended || !channel.silence()) co_return std::nullopt;
    co_return std::move(ended).error();
  }
  // Outside any call (a take-back settling in the background, which holds
  // the repository's write slot meanwhile): it waits a short while, so the
  // writes queued behind it are not held up by a silent service. The read
  // goes on without it, and its answer, however late, is noted all the same,
  // so the next write goes out.
  auto [tx, rx] = platform::rt::make_oneshot<bool>();
  auto read = [](VcsServiceClient c, std::string m, std::string r,
                 platform::rt::OneShotSender<bool> done) -> asio::awaitable<void> {
    auto call = vcs_unary_bytes(std::move(c), std::move(m), std::move(r));
    auto ended = co_await std::move(call);
    (void)done.send(ended.has_value());  // a waiter gone has stopped waiting
  };
  auto reading = read(client, std::move(method), std::move(request), std::move(tx));
  asio::co_spawn(co_await asio::this_coro::executor, std::move(reading), asio::detached);
  auto waited = platform::rt::timeout(probe_limit(channel), rx.recv());
  auto answered = co_await std::move(waited);
  if ((answered && *answered && **answered) || !channel.silence()) co_return std::nullopt;
  co_return std::move(silence);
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
  VcsServiceClient service;
  std::string method;
  std::chrono::nanoseconds idle_limit;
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
  const std::chrono::nanoseconds idle = client.channel()->limits().stream_idle;
  impl_ = std::make_unique<Impl>(
      Impl{grpc_bridge::ServerStream<grpc::ByteBuffer>(std::move(ex), std::move(prepare), std::move(start), keep),
           client, std::move(method), idle});
}

VcsByteStream::~VcsByteStream() = default;
VcsByteStream::VcsByteStream(VcsByteStream&&) noexcept = default;
VcsByteStream& VcsByteStream::operator=(VcsByteStream&&) noexcept = default;

asio::awaitable<std::variant<std::string, Status>> VcsByteStream::next() {
  // A stream that sends nothing for the idle limit is cancelled; the wait
  // then ends with CANCELLED, reported as DEADLINE_EXCEEDED (transient).
  auto ex = co_await asio::this_coro::executor;
  // The idle limit, or what is left of the call's bound when that is less.
  std::chrono::nanoseconds wait = impl_->idle_limit;
  bool bounded = false;
  const auto deadline = impl_->service.channel()->call_deadline();
  if (deadline) {
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left < wait) {
      wait = std::max<std::chrono::nanoseconds>(std::chrono::duration_cast<std::chrono::nanoseconds>(left),
                                                std::chrono::nanoseconds(0));
      bounded = true;
    }
  }
  const auto waited_from = std::chrono::steady_clock::now();
  asio::steady_timer timer(ex, wait);
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto on_idle = [stalled, answered, cancel = impl_->stream.canceller()](boost::system::error_code ec) {
    if (ec || answered->load()) return;
    stalled->store(true);
    cancel();
  };
  timer.async_wait(std::move(on_idle));
  auto poll = impl_->stream.next();
  auto item = co_await std::move(poll);
  answered->store(true);
  timer.cancel();
  const VcsChannel& channel = *impl_->service.channel();
  if (auto* message = std::get_if<grpc::ByteBuffer>(&item)) {
    channel.note_answer();
    co_return bytes_of(*message);
  }
  const auto& call_end = std::get<grpc_bridge::CallEnd>(item);
  if (heard_from_service(call_end.status.error_code())) channel.note_answer();
  Status end = status_of(call_end, impl_->method);
  if (stalled->load() && end.code == Status::Code::Cancelled) {
    end.code = Status::Code::DeadlineExceeded;
    if (bounded) {
      // Too slow rather than silent: the channel is not marked silent.
      const auto call = platform::trace::current_call();
      const auto bound = call ? *deadline - call->began : std::chrono::nanoseconds(0);
      end.message = fmt::format("the VCS service's {} stream did not end within the call's limit of {}", impl_->method,
                                duration_debug_text(std::chrono::floor<std::chrono::milliseconds>(bound)));
    } else {
      end.message = fmt::format("the VCS service's {} stream sent nothing for {}", impl_->method,
                                duration_debug_text(impl_->idle_limit));
      channel.note_silence(end, waited_from);
    }
  }
  co_return end;
}

}  // namespace vorn::sdk
