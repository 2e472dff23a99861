// Bridges gRPC's callback API into Asio coroutines. Internal to sdk/client:
// only its .cpp files (and tests) include this header, because it pulls in
// <grpcpp/...>.
//
// `unary_call` starts one unary RPC and completes with (status, reply,
// response metadata) on the awaiting coroutine's executor; the gRPC callback
// thread only posts. When the coroutine's cancellation slot fires, the RPC is
// cancelled with `ClientContext::TryCancel` and completes with CANCELLED.
//
// `ServerStream<T>` reads a server stream one message at a time: the next
// read is issued only after the consumer took the previous message
// (back-pressure). Dropping the stream cancels the RPC; the reactor frees
// itself once gRPC reports the call done.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "platform/concurrent/guarded.hpp"

namespace vorn::sdk::grpc_bridge {

namespace asio = boost::asio;

// Fills a ClientContext before the call starts (metadata, and so on).
using PrepareContext = std::function<void(grpc::ClientContext&)>;

// The metadata the service sent with its final status, in key order.
using ResponseMetadata = std::vector<std::pair<std::string, std::string>>;

// REQUIRES: the call is done (gRPC has reported its final status).
inline ResponseMetadata trailing_metadata(const grpc::ClientContext& ctx) {
  ResponseMetadata out;
  for (const auto& [key, value] : ctx.GetServerTrailingMetadata()) {
    out.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return out;
}

// How a call ended: its final status and the metadata sent with it.
struct CallEnd {
  grpc::Status status;
  ResponseMetadata metadata;
};

// Starts the RPC: (context, request, reply, reactor) — typically
// `stub->async()->Method(ctx, req, resp, reactor)`; the bridge then starts
// the call. The reactor form is used (not the std::function form) because
// gRPC reports it done only after its last reference to the call is gone,
// so the channel may be dropped as soon as the coroutine resumes.
template <class Req, class Resp>
using StartUnary = std::function<void(grpc::ClientContext*, const Req*, Resp*, grpc::ClientUnaryReactor*)>;

namespace detail {

template <class Req, class Resp, class Handler>
struct UnaryOp : grpc::ClientUnaryReactor {
  grpc::ClientContext ctx;
  Req req;
  Resp resp;
  std::optional<Handler> handler;
  using Executor = asio::associated_executor_t<Handler, asio::system_executor>;
  asio::executor_work_guard<Executor> work;
  std::shared_ptr<UnaryOp> self;  // set while gRPC owns the call

  UnaryOp(Req r, Handler h)
      : req(std::move(r)),
        handler(std::move(h)),
        work(asio::get_associated_executor(*handler, asio::system_executor())) {}

  // Runs on a gRPC thread: hand the outcome to the awaiting coroutine's executor.
  void OnDone(const grpc::Status& status) override {
    auto ex = work.get_executor();
    asio::post(ex, [op = std::move(self), status, metadata = trailing_metadata(ctx)]() mutable {
      auto h = std::move(*op->handler);
      op->handler.reset();
      asio::get_associated_cancellation_slot(h).clear();
      Resp reply = std::move(op->resp);
      op->work.reset();
      std::move(h)(std::move(status), std::move(reply), std::move(metadata));
    });
  }
};

}  // namespace detail

// Runs one unary RPC. Never throws; a transport failure is a status.
template <class Req, class Resp>
asio::awaitable<std::tuple<grpc::Status, Resp, ResponseMetadata>> unary_call(Req req, PrepareContext prepare,
                                                                             StartUnary<Req, Resp> start) {
  auto initiation = [](auto handler, Req req, PrepareContext prepare, StartUnary<Req, Resp> start) {
    using Handler = decltype(handler);
    using Op = detail::UnaryOp<Req, Resp, Handler>;
    auto op = std::make_shared<Op>(std::move(req), std::move(handler));
    if (prepare) prepare(op->ctx);
    auto slot = asio::get_associated_cancellation_slot(*op->handler);
    if (slot.is_connected()) {
      // The slot holds a weak reference: a late signal after completion is a no-op.
      std::weak_ptr<Op> weak = op;
      slot.assign([weak](asio::cancellation_type) {
        if (auto live = weak.lock()) live->ctx.TryCancel();
      });
    }
    op->self = op;
    start(&op->ctx, &op->req, &op->resp, op.get());
    op->StartCall();
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(grpc::Status, Resp, ResponseMetadata)>(
      std::move(initiation), asio::use_awaitable, std::move(req), std::move(prepare), std::move(start));
}

// One item of a server stream: a message, or how the call ended (OK at a
// clean end).
template <class T>
using StreamItem = std::variant<T, CallEnd>;

template <class T>
class ServerStream {
 public:
  // Starts the RPC: (context, reactor) — typically
  // `stub->async()->Method(ctx, &req, reactor)`; the request must outlive the call.
  using StartRead = std::function<void(grpc::ClientContext*, grpc::ClientReadReactor<T>*)>;

  // Starts the call at once; the first message is asked for right away.
  // `keep_alive` (the stub, the channel, the request) is held until gRPC has
  // let go of the call, which may be after this stream is dropped; it is then
  // released on `ex`, never on a gRPC thread (dropping a channel's last
  // reference there makes gRPC join its own thread).
  ServerStream(asio::any_io_executor ex, PrepareContext prepare, StartRead start,
               std::shared_ptr<const void> keep_alive)
      : r_(std::make_shared<Reactor>(std::move(ex))) {
    r_->self = r_;
    r_->keep_alive = std::move(keep_alive);
    if (prepare) prepare(r_->ctx);
    start(&r_->ctx, r_.get());
    r_->AddHold();
    r_->StartCall();
    r_->request_read();
  }
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;
  ServerStream(ServerStream&&) = default;
  ServerStream& operator=(ServerStream&&) = default;
  ~ServerStream() {
    if (r_) r_->abandon();
  }

  // Cancels the RPC when called; safe after the stream is gone (then a
  // no-op) and from any thread.
  std::function<void()> canceller() const {
    std::weak_ptr<Reactor> weak = r_;
    return [weak] {
      if (auto live = weak.lock()) live->ctx.TryCancel();
    };
  }

  // The next message, or the final status once the stream has ended (and
  // again on every later call). Completes on the awaiting coroutine's
  // executor; cancellation cancels the RPC (the status is then CANCELLED).
  asio::awaitable<StreamItem<T>> next() {
    auto initiation = [](auto handler, std::shared_ptr<Reactor> r) { r->wait(std::move(handler)); };
    return asio::async_initiate<const asio::use_awaitable_t<>, void(StreamItem<T>)>(std::move(initiation),
                                                                                     asio::use_awaitable, r_);
  }

 private:
  class Reactor : public grpc::ClientReadReactor<T> {
   public:
    // The executor is tracked: its context keeps running until the call is done.
    explicit Reactor(asio::any_io_executor ex)
        : release_ex(asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked)) {}

    grpc::ClientContext ctx;
    asio::any_io_executor release_ex;
    std::shared_ptr<Reactor> self;  // keeps the reactor alive until OnDone
    std::shared_ptr<const void> keep_alive;

    // Issues the next read unless one is outstanding or the stream is over.
    void request_read() {
      {
        auto f = flow_.lock();
        if (f->reading || f->finished_reads) return;
        f->reading = true;
      }
      this->StartRead(&incoming_);
    }

    template <class Handler>
    void wait(Handler handler) {
      auto ex = asio::get_associated_executor(handler, asio::system_executor());
      auto work = asio::make_work_guard(ex);
      auto slot = asio::get_associated_cancellation_slot(handler);
      std::optional<StreamItem<T>> ready;
      bool read_more = false;
      {
        auto f = flow_.lock();
        if (f->pending) {
          ready = std::move(f->pending);
          f->pending.reset();
          read_more = !f->finished_reads;
        } else if (f->final && f->finished_reads) {
          ready = StreamItem<T>(*f->final);
        } else {
          // Type-erased so that the reactor need not know the handler type.
          auto shared = std::make_shared<std::optional<Handler>>(std::move(handler));
          f->waiter = [shared, work = std::move(work)](StreamItem<T> item) mutable {
            auto ex2 = work.get_executor();
            asio::post(ex2, [shared, item = std::move(item)]() mutable {
              auto h = std::move(**shared);
              shared->reset();
              asio::get_associated_cancellation_slot(h).clear();
              std::move(h)(std::move(item));
            });
            work.reset();
          };
        }
      }
      if (ready) {
        asio::post(ex, [h = std::move(handler), item = std::move(*ready)]() mutable { std::move(h)(std::move(item)); });
        if (read_more) request_read();
        return;
      }
      if (slot.is_connected()) {
        std::weak_ptr<Reactor> weak = self;
        slot.assign([weak](asio::cancellation_type) {
          if (auto live = weak.lock()) live->ctx.TryCancel();
        });
      }
    }

    // The consumer is gone: cancel and let the call wind down on its own.
    // A read is left outstanding (or issued) so that the hold is released
    // from inside a reaction (OnReadDone), never from this thread.
    void abandon() {
      bool read = false;
      {
        auto f = flow_.lock();
        f->abandoned = true;
        f->waiter = nullptr;
        f->pending.reset();
        if (!f->finished_reads && !f->reading) {
          f->reading = true;
          read = true;
        }
      }
      ctx.TryCancel();
      if (read) this->StartRead(&incoming_);
    }

    void OnReadDone(bool ok) override {
      std::function<void(StreamItem<T>)> waiter;
      bool release = false;
      {
        auto f = flow_.lock();
        f->reading = false;
        if (!ok || f->abandoned) {
          // No more messages: the final status arrives in OnDone.
          if (!f->finished_reads) {
            f->finished_reads = true;
            release = true;
          }
        } else if (f->waiter) {
          waiter = std::move(f->waiter);
          f->waiter = nullptr;
        } else {
          f->pending = StreamItem<T>(std::move(incoming_));
        }
      }
      if (waiter) {
        waiter(StreamItem<T>(std::move(incoming_)));
        request_read();  // the consumer took it
      }
      if (release) this->RemoveHold();
    }

    void OnDone(const grpc::Status& status) override {
      std::function<void(StreamItem<T>)> waiter;
      CallEnd end{status, trailing_metadata(ctx)};
      {
        auto f = flow_.lock();
        f->final = end;
        f->finished_reads = true;
        if (f->waiter && !f->pending) {
          waiter = std::move(f->waiter);
          f->waiter = nullptr;
        }
      }
      if (waiter) waiter(StreamItem<T>(std::move(end)));
      asio::post(release_ex, [k = std::move(keep_alive)] {});
      self.reset();  // may destroy *this: nothing after this line
    }

   private:
    T incoming_;  // written by gRPC during a read
    struct Flow {
      bool reading = false;
      bool finished_reads = false;  // no read will be issued again
      bool abandoned = false;
      std::optional<StreamItem<T>> pending;  // a message nobody took yet
      std::optional<CallEnd> final;
      std::function<void(StreamItem<T>)> waiter;
    };
    platform::concurrent::Guarded<Flow> flow_;
  };

  std::shared_ptr<Reactor> r_;
};

}  // namespace vorn::sdk::grpc_bridge
