#include "vorn_core/vorn_data/mp/call_waits.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "platform/concurrent/guarded.hpp"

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

SessionOrder::SessionOrder() : state_(std::make_shared<State>(platform::rt::make_watch<std::uint64_t>(0))) {}

std::shared_ptr<SessionOrder::Place> SessionOrder::take() {
  std::lock_guard g(state_->mu);
  return std::shared_ptr<Place>(new Place(state_, state_->next++));
}

boost::asio::awaitable<void> SessionOrder::Place::turn() {
  platform::rt::WatchReceiver<std::uint64_t> first = state_->first_rx;
  while (first.borrow_and_update() < at_) {
    // The sender lives with the state this place holds: never dropped here.
    auto changed = co_await first.changed();
    if (!changed) co_return;
  }
}

void SessionOrder::Place::let_go() {
  if (gone_.exchange(true)) return;
  std::lock_guard g(state_->mu);
  state_->gone.push_back(at_);
  const std::uint64_t was = state_->first_held;
  for (;;) {
    auto it = std::find(state_->gone.begin(), state_->gone.end(), state_->first_held);
    if (it == state_->gone.end()) break;
    state_->gone.erase(it);
    ++state_->first_held;
  }
  // Under the lock: the values published only grow.
  if (state_->first_held != was) state_->first_tx.send_replace(state_->first_held);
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

boost::asio::awaitable<void> InOrder::await_turn() {
  // In the order taken: every caller took its places in one order.
  for (auto& place : places_of_current_call()) co_await place->turn();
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
