#include "vorn_core/vorn_data/mp/call_waits.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "platform/concurrent/guarded.hpp"
#include "platform/rt/time.hpp"

namespace vorn::core::mp {

namespace {

using Open = std::map<const platform::trace::CallClock*, std::shared_ptr<void>>;

// The calls with a `CallWaits` open, and where each notes its waits. Never
// destroyed: a process that exits while writes run keeps using it from the
// runtime's threads after static destructors have begun.
platform::concurrent::Guarded<Open>& open_calls() {
  static auto* calls = new platform::concurrent::Guarded<Open>;
  return *calls;
}

// The calls holding places in session orders, and the places. Never
// destroyed, as `open_calls`.
using Placed = std::map<const platform::trace::CallClock*, CallPlaces>;

platform::concurrent::Guarded<Placed>& placed_calls() {
  static auto* calls = new platform::concurrent::Guarded<Placed>;
  return *calls;
}

CallPlaces places_of_current_call() {
  std::shared_ptr<platform::trace::CallClock> call = platform::trace::current_call();
  if (!call) return {};
  auto calls = placed_calls().lock();
  auto it = calls->find(call.get());
  return it == calls->end() ? CallPlaces() : it->second;
}

}  // namespace

SessionOrder::State::State()
    : document(platform::rt::make_watch<std::uint64_t>(0)), ended(platform::rt::make_watch<std::uint64_t>(0)) {}

SessionOrder::SessionOrder() : state_(std::make_shared<State>()) {}

std::shared_ptr<SessionOrder::Place> SessionOrder::take() {
  std::lock_guard g(state_->mu);
  return std::shared_ptr<Place>(new Place(state_, state_->next++));
}

void SessionOrder::Front::let_go(std::uint64_t at) {
  gone.push_back(at);
  const std::uint64_t was = first;
  for (;;) {
    auto it = std::find(gone.begin(), gone.end(), first);
    if (it == gone.end()) break;
    gone.erase(it);
    ++first;
  }
  // Under the state's lock: the values published only grow.
  if (first != was) tx.send_replace(first);
}

namespace {

// Completes once `front` (published by `rx`) passed `at`.
boost::asio::awaitable<void> passed(platform::rt::WatchReceiver<std::uint64_t> rx, std::uint64_t at) {
  while (rx.borrow_and_update() < at) {
    // The sender lives with the state the waiting place holds: never
    // dropped here.
    auto changed = co_await rx.changed();
    if (!changed) co_return;
  }
}

// `wait`, or false once `end` passed first.
boost::asio::awaitable<bool> within(std::optional<std::chrono::steady_clock::time_point> end,
                                    boost::asio::awaitable<void> wait) {
  if (!end) {
    co_await std::move(wait);
    co_return true;
  }
  boost::asio::awaitable<void> expiry = platform::rt::sleep_until(*end);
  auto came = co_await platform::rt::timeout(std::move(expiry), std::move(wait));
  co_return came.has_value();
}

}  // namespace

boost::asio::awaitable<void> SessionOrder::Place::turn() { return passed(state_->document.rx, at_); }

boost::asio::awaitable<void> SessionOrder::Place::all_before_ended() { return passed(state_->ended.rx, at_); }

void SessionOrder::Place::let_document_go() {
  if (document_gone_.exchange(true)) return;
  std::lock_guard g(state_->mu);
  state_->document.let_go(at_);
}

void SessionOrder::Place::let_go() {
  let_document_go();
  if (gone_.exchange(true)) return;
  std::lock_guard g(state_->mu);
  state_->ended.let_go(at_);
}

InOrder::InOrder(CallPlaces places) {
  if (places.empty()) return;
  std::shared_ptr<platform::trace::CallClock> call = platform::trace::current_call();
  if (!call || !placed_calls().lock()->emplace(call.get(), places).second) return;
  call_ = std::move(call);
  places_ = std::move(places);
}

InOrder::~InOrder() {
  for (auto& place : places_) place->let_go();
  if (call_) placed_calls().lock()->erase(call_.get());
}

boost::asio::awaitable<bool> InOrder::await_turn(std::optional<std::chrono::steady_clock::time_point> end) {
  // In the order taken: every caller took its places in one order.
  for (auto& place : places_of_current_call()) {
    boost::asio::awaitable<void> turn = place->turn();
    if (!co_await within(end, std::move(turn))) co_return false;
  }
  co_return true;
}

boost::asio::awaitable<bool> InOrder::let_document_go(std::optional<std::chrono::steady_clock::time_point> end) {
  CallPlaces places = places_of_current_call();
  for (auto& place : places) place->let_document_go();
  for (auto& place : places) {
    boost::asio::awaitable<void> ended = place->all_before_ended();
    if (!co_await within(end, std::move(ended))) co_return false;
  }
  co_return true;
}

void InOrder::let_go() {
  for (auto& place : places_of_current_call()) place->let_go();
}

CallWaits::CallWaits() {
  std::shared_ptr<platform::trace::CallClock> call = platform::trace::current_call();
  if (!call) return;
  auto noted = std::make_shared<Noted>();
  if (!open_calls().lock()->emplace(call.get(), noted).second) return;
  call_ = std::move(call);
  noted_ = std::move(noted);
}

CallWaits::~CallWaits() {
  if (!call_) return;
  open_calls().lock()->erase(call_.get());
  // A call that ends without settling (refused, failed) made no edit it
  // waits for: later calls go on.
  InOrder::let_go();
}

bool CallWaits::defer(Wait& wait) {
  std::shared_ptr<platform::trace::CallClock> call = platform::trace::current_call();
  if (!call) return false;
  std::shared_ptr<Noted> noted;
  {
    auto calls = open_calls().lock();
    auto it = calls->find(call.get());
    if (it == calls->end()) return false;
    noted = std::static_pointer_cast<Noted>(it->second);
  }
  std::lock_guard g(noted->mu);
  noted->waits.push_back(std::move(wait));
  return true;
}

boost::asio::awaitable<bool> CallWaits::settle() {
  if (!noted_) co_return true;
  // Its edits are in the document: the calls made after it go on now.
  InOrder::let_go();
  std::vector<Wait> waits;
  {
    std::lock_guard g(noted_->mu);
    waits = std::exchange(noted_->waits, {});
  }
  bool held = true;
  // Each one to its end: an edit found held is no longer named as waiting.
  for (Wait& wait : waits) held = co_await wait() && held;
  co_return held;
}

}  // namespace vorn::core::mp
