#include "vorn_core/vorn_data/mp/call_waits.hpp"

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

}  // namespace

CallWaits::CallWaits() {
  std::shared_ptr<platform::trace::CallClock> call = platform::trace::current_call();
  if (!call) return;
  auto noted = std::make_shared<Noted>();
  if (!open_calls().lock()->emplace(call.get(), noted).second) return;
  call_ = std::move(call);
  noted_ = std::move(noted);
}

CallWaits::~CallWaits() {
  if (call_) open_calls().lock()->erase(call_.get());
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
