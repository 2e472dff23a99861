// Internal building block of every waiting primitive: a FIFO list of pending
// waits, each holding the Asio completion handler of one waiter.
//
// Ownership: a primitive keeps its state (one std::mutex, the sites, its own
// fields) in a shared object; each pending wait keeps that object alive
// through `keep`. A wait is completed by posting its handler to the handler's
// associated executor (never run on the waker's thread), with work tracked on
// that executor while the wait is pending.
//
// Cancellation: a wait listens on its handler's cancellation slot (any type).
// Still queued -> removed and completed as kCancelled. Already granted but not
// yet delivered -> the grant is handed back through `give_back` (the next
// waiter gets it) and the waiter sees kCancelled, so no permit or item is lost.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::platform::rt::detail {

enum class WaitStatus : std::uint8_t { kGranted, kCancelled, kClosed };

template <class T>
struct WaitOutcome {
  WaitStatus status;
  std::optional<T> value;  // set exactly when status == kGranted
};

template <class T>
class WaitNode;

// A FIFO of pending waits. Every member is guarded by the owner's mutex,
// which the site refers to.
template <class T>
class WaitSite {
 public:
  using NodePtr = std::shared_ptr<WaitNode<T>>;
  using List = std::list<NodePtr>;

  explicit WaitSite(std::mutex& mu) : mu_(mu) {}
  WaitSite(const WaitSite&) = delete;
  WaitSite& operator=(const WaitSite&) = delete;

  std::mutex& mutex() const { return mu_; }

  // REQUIRES: mutex held.
  bool empty() const { return nodes_.empty(); }
  // REQUIRES: mutex held. The request of the oldest waiter (see async_wait).
  std::uint32_t front_request() const { return nodes_.front()->request; }

  // REQUIRES: mutex held, !empty(). Removes the oldest waiter and records
  // `value` as its grant; the caller must call `deliver()` on the result
  // after releasing the mutex.
  NodePtr grant_front(T value) {
    NodePtr node = std::move(nodes_.front());
    nodes_.pop_front();
    node->linked = false;
    node->status = WaitStatus::kGranted;
    node->value.emplace(std::move(value));
    return node;
  }

  // REQUIRES: mutex held. Removes every waiter with `status` (kGranted
  // needs a value for each: use grant_front instead). Deliver after unlocking.
  std::vector<NodePtr> take_all(WaitStatus status) {
    std::vector<NodePtr> out;
    out.reserve(nodes_.size());
    while (!nodes_.empty()) {
      NodePtr node = std::move(nodes_.front());
      nodes_.pop_front();
      node->linked = false;
      node->status = status;
      out.push_back(std::move(node));
    }
    return out;
  }

  // Called, without the mutex, with a grant whose waiter was cancelled
  // before it could take it. Unset: the grant is dropped.
  std::function<void(T)> give_back;

  // Called with the mutex held after a cancelled waiter left the queue; may
  // grant later waiters that it was blocking (delivered after unlocking).
  std::function<void(std::vector<NodePtr>&)> after_cancel;

 private:
  template <class>
  friend class WaitNode;
  template <class, class>
  friend class HandlerNode;
  template <class U, class TryNow, class Token>
  friend auto async_wait(WaitSite<U>&, std::shared_ptr<void>, std::uint32_t, TryNow, Token&&);

  std::mutex& mu_;
  List nodes_;
};

template <class T>
class WaitNode {
 public:
  virtual ~WaitNode() = default;
  // Posts the outcome to the waiter's executor. Call without the mutex.
  virtual void deliver() = 0;

  // Guarded by the site's mutex.
  std::uint32_t request = 0;
  bool linked = false;
  bool cancel_pending = false;  // cancelled after its grant, before delivery
  WaitStatus status = WaitStatus::kCancelled;
  std::optional<T> value;
  typename WaitSite<T>::List::iterator pos;

 protected:
  explicit WaitNode(WaitSite<T>& site, std::shared_ptr<void> keep) : site_(site), keep_(std::move(keep)) {}

  // Runs on a thread that emitted cancellation on the waiter's slot.
  void cancel() {
    bool now = false;
    std::vector<typename WaitSite<T>::NodePtr> unblocked;
    {
      std::lock_guard lock(site_.mu_);
      if (linked) {
        site_.nodes_.erase(pos);
        linked = false;
        status = WaitStatus::kCancelled;
        now = true;
        if (site_.after_cancel) site_.after_cancel(unblocked);
      } else if (status == WaitStatus::kGranted) {
        cancel_pending = true;
      }
    }
    if (now) deliver();
    for (auto& n : unblocked) n->deliver();
  }

  // Settles the outcome just before the handler runs; hands a grant back
  // when a cancellation arrived after it.
  WaitOutcome<T> settle() {
    std::optional<T> returned;
    WaitOutcome<T> out{WaitStatus::kCancelled, std::nullopt};
    {
      std::lock_guard lock(site_.mu_);
      if (status == WaitStatus::kGranted && cancel_pending) {
        returned = std::move(value);
        status = WaitStatus::kCancelled;
      }
      out.status = status;
      if (status == WaitStatus::kGranted) out.value = std::move(value);
      value.reset();
    }
    if (returned && site_.give_back) site_.give_back(std::move(*returned));
    return out;
  }

  WaitSite<T>& site_;
  std::shared_ptr<void> keep_;  // keeps the site's owner alive
};

template <class T, class Handler>
class HandlerNode final : public WaitNode<T>, public std::enable_shared_from_this<HandlerNode<T, Handler>> {
  using WorkExecutor = std::decay_t<decltype(boost::asio::prefer(
      boost::asio::get_associated_executor(std::declval<Handler&>()),
      boost::asio::execution::outstanding_work.tracked))>;

 public:
  HandlerNode(Handler handler, WaitSite<T>& site, std::shared_ptr<void> keep)
      : WaitNode<T>(site, std::move(keep)),
        handler_(std::move(handler)),
        work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                  boost::asio::execution::outstanding_work.tracked)) {}

  void listen_for_cancellation() {
    auto slot = boost::asio::get_associated_cancellation_slot(handler_);
    if (!slot.is_connected()) return;
    std::weak_ptr<HandlerNode> weak = this->shared_from_this();
    slot.template emplace<CancelHandler>(CancelHandler{std::move(weak)});
    listening_ = true;
  }

  void deliver() override {
    auto self = this->shared_from_this();
    auto run = [self]() mutable { self->complete(); };
    boost::asio::post(work_, std::move(run));
  }

 private:
  struct CancelHandler {
    std::weak_ptr<HandlerNode> node;
    void operator()(boost::asio::cancellation_type_t) {
      if (auto n = node.lock()) n->cancel();
    }
  };

  // On the handler's executor.
  void complete() {
    if (listening_) boost::asio::get_associated_cancellation_slot(handler_).clear();
    WaitOutcome<T> out = this->settle();
    std::move(handler_)(std::move(out));
  }

  Handler handler_;
  WorkExecutor work_;
  bool listening_ = false;
};

// Starts a wait on `site`. Under the site's mutex, `try_now()` (returning
// std::optional<WaitOutcome<T>>) may settle the wait at once (granted or
// closed); otherwise the waiter joins the back of the queue with `request`
// (a primitive-specific number, e.g. read vs write). Completes with
// void(WaitOutcome<T>); never throws on its own.
template <class T, class TryNow, class Token>
auto async_wait(WaitSite<T>& site, std::shared_ptr<void> keep, std::uint32_t request, TryNow try_now,
                Token&& token) {
  auto init = [&site, keep = std::move(keep), request](auto handler, TryNow try_now) mutable {
    using H = std::decay_t<decltype(handler)>;
    auto node = std::make_shared<HandlerNode<T, H>>(std::move(handler), site, std::move(keep));
    node->request = request;
    node->listen_for_cancellation();
    bool now = false;
    {
      std::lock_guard lock(site.mu_);
      if (std::optional<WaitOutcome<T>> out = try_now()) {
        node->status = out->status;
        node->value = std::move(out->value);
        now = true;
      } else {
        site.nodes_.push_back(node);
        node->pos = std::prev(site.nodes_.end());
        node->linked = true;
      }
    }
    if (now) node->deliver();
  };
  return boost::asio::async_initiate<Token, void(WaitOutcome<T>)>(std::move(init), token, std::move(try_now));
}

// Ends the awaiting coroutine the way every cancelled Asio operation does
// (operation_aborted); spawn, select and timeout catch it at their boundary.
[[noreturn]] void throw_cancelled();

template <class T>
WaitOutcome<T> granted(T value) {
  return WaitOutcome<T>{WaitStatus::kGranted, std::optional<T>(std::move(value))};
}
template <class T>
WaitOutcome<T> closed() {
  return WaitOutcome<T>{WaitStatus::kClosed, std::nullopt};
}

// Delivers every node of `nodes`. Call without the mutex.
template <class T>
void deliver_all(std::vector<std::shared_ptr<WaitNode<T>>>& nodes) {
  for (auto& n : nodes) n->deliver();
}

}  // namespace vorn::platform::rt::detail
