#include "vorn_napi/mp_subscription.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/rt/oneshot.hpp"
#include "platform/rt/select.hpp"
#include "platform/trace/event.hpp"
#include "vorn_napi/env_data.hpp"
#include "vorn_napi/napi_support.hpp"
#include "vorn_napi/threadsafe.hpp"

namespace vorn::napi {

const napi_type_tag kMpSubscriptionType = {0x2f9e61c4d8a35b07ULL, 0xc4b7e0193a6d52f8ULL};

namespace {

namespace rt = platform::rt;
namespace trace = platform::trace;

using StopSender = rt::OneShotSender<std::monostate>;
using StopReceiver = rt::OneShotReceiver<std::monostate>;

// The native value of an MpSubscription: the stop signal's sender until the
// first unsubscribe.
struct Subscription {
  std::optional<StopSender> stop;
};

// One event on its way to the JavaScript thread.
struct MpEventPayload {
  const char* type;
  double generation;
  std::uint32_t count;
};

MpEventPayload payload_of(const core::MpEvent& event) {
  if (const auto* change = event.get_if<core::MpEvent::RemoteChange>())
    return {"remote-change", static_cast<double>(change->generation), 0};
  return {"peers-changed", 0, event.get_if<core::MpEvent::PeersChanged>()->count};
}

Result<napi_value, BindingError> event_object(napi_env env, const MpEventPayload& p) {
  VORN_TRY(napi_value type, make_string(env, p.type));
  napi_value generation = nullptr;
  napi_value count = nullptr;
  if (napi_status s = napi_create_double(env, p.generation, &generation); s != napi_ok)
    return Err(call_failed(s, "Failed to create a number"));
  if (napi_status s = napi_create_uint32(env, p.count, &count); s != napi_ok)
    return Err(call_failed(s, "Failed to create a number"));
  return make_record<3>(env, {{{"type", type}, {"generation", generation}, {"count", count}}});
}

// Raises `error` as an uncaught exception of the process.
void raise_fatal(napi_env env, napi_value error) {
  if (error != nullptr) napi_fatal_exception(env, error);
}

void deliver_mp_event(napi_env env, napi_value callback, void* /*context*/, void* data) {
  std::unique_ptr<MpEventPayload> payload(static_cast<MpEventPayload*>(data));
  if (env == nullptr || callback == nullptr) return;  // teardown
  auto object = event_object(env, *payload);
  if (!object) {
    raise_fatal(env, make_error_object(env, object.error()));
    return;
  }
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  napi_value arg = *object;
  napi_status s = napi_call_function(env, undefined, callback, 1, &arg, nullptr);
  if (s == napi_ok) return;
  bool pending = false;
  napi_is_exception_pending(env, &pending);
  if (pending) {
    napi_value thrown = nullptr;
    napi_get_and_clear_last_exception(env, &thrown);
    raise_fatal(env, thrown);
    return;
  }
  raise_fatal(env, make_error_object(env, call_failed(s, "Call JavaScript callback failed in threadsafe function")));
}

// Hands each event to the callback until stopped or the channel closes.
boost::asio::awaitable<void> forward_mp_events(rt::BroadcastReceiver<core::MpEvent> events, StopReceiver stop,
                                               std::shared_ptr<ThreadsafeFunction> fn) {
  for (;;) {
    auto race = rt::select(stop.recv(), events.recv());
    auto next = co_await std::move(race);
    if (next.index() == 0) break;  // unsubscribed, or the object was finalised
    auto& received = std::get<1>(next);
    if (received) {
      auto payload = std::make_unique<MpEventPayload>(payload_of(*received));
      if (fn->call(payload.get())) payload.release();
      continue;
    }
    if (const auto* lag = std::get_if<rt::BroadcastLagged>(&received.error())) {
      trace::event(trace::Level::Warn, "vorn_napi::events", "multiplayer event subscriber lagged",
                   {trace::field("skipped", lag->skipped)});
      continue;
    }
    break;  // the channel closed
  }
  // Queued events are still delivered; then Node finalises the function and
  // the subscription no longer holds the event loop.
  fn->release();
}

// Runs once the forwarder has ended (the binding's own reference is gone by
// then), or for an object whose making failed: a sender still there stops
// the forwarder.
void finalize_subscription(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<Subscription*>(data);
}

napi_value unsubscribe(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    constexpr const char* kMessage = "Failed to unwrap exclusive reference of `MpSubscription` type from napi value";
    auto call = get_call_info(env, info, 0);
    if (!call) {
      throw_binding_error(env, call.error());
      return nullptr;
    }
    bool tagged = false;
    napi_status s = napi_check_object_type_tag(env, call->this_arg, &kMpSubscriptionType, &tagged);
    void* data = nullptr;
    if (s == napi_ok && tagged) s = napi_unwrap(env, call->this_arg, &data);
    if (s != napi_ok || !tagged) {
      throw_binding_error(env, s != napi_ok ? call_failed(s, kMessage) : BindingError::invalid_arg(kMessage));
      return nullptr;
    }
    auto* subscription = static_cast<Subscription*>(data);
    if (std::optional<StopSender> stop = std::exchange(subscription->stop, std::nullopt)) {
      (void)stop->send(std::monostate{});  // fails only when the forwarder has ended already
    }
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    return undefined;
  });
}

// A new, empty MpSubscription object made by the binding itself.
Result<napi_value, BindingError> new_subscription_object(napi_env env) {
  constexpr const char* kStep = "Failed to construct class `MpSubscription`";
  EnvData* data = env_data(env);
  if (data == nullptr || data->mp_subscription_class == nullptr) return Err(BindingError::generic(kStep));
  napi_value ctor = nullptr;
  if (napi_status s = napi_get_reference_value(env, data->mp_subscription_class, &ctor); s != napi_ok)
    return Err(call_failed(s, kStep));
  napi_value object = nullptr;
  t_constructing = true;
  napi_status s = napi_new_instance(env, ctor, 0, nullptr, &object);
  t_constructing = false;
  if (s != napi_ok) return Err(call_failed(s, kStep));
  return object;
}

}  // namespace

napi_value refusing_constructor(napi_env env, napi_callback_info /*info*/) {
  if (t_constructing) return nullptr;
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

std::vector<PropertyRecord> mp_subscription_properties() { return {PropertyRecord{"unsubscribe", &unsubscribe}}; }

Result<napi_value, BindingError> subscribe_mp_events(napi_env env, rt::BroadcastReceiver<core::MpEvent> events,
                                                     napi_value callback, rt::Runtime& runtime) {
  VORN_TRY(std::shared_ptr<ThreadsafeFunction> fn,
           ThreadsafeFunction::create(env, callback, "vorn_mp_events", &deliver_mp_event, nullptr));
  // The object stays alive while the forwarder runs, whether or not the
  // caller keeps it (as a timer does): its own reference goes when Node
  // finalises the function, after unsubscribe or the channel's close.
  auto self = std::make_shared<napi_ref>(nullptr);
  fn->on_finalize([self](napi_env finalizing) {
    if (*self != nullptr) napi_delete_reference(finalizing, std::exchange(*self, nullptr));
  });
  auto [stop_tx, stop_rx] = rt::make_oneshot<std::monostate>();
  runtime.spawn(forward_mp_events(std::move(events), std::move(stop_rx), fn), trace::new_context());
  // From here on a failure drops the sender, which stops the forwarder.
  auto subscription = std::make_unique<Subscription>(Subscription{std::move(stop_tx)});
  VORN_TRY(napi_value object, new_subscription_object(env));
  if (napi_status s = napi_wrap(env, object, subscription.get(), &finalize_subscription, nullptr, nullptr);
      s != napi_ok)
    return Err(call_failed(s, "Failed to wrap class `MpSubscription`"));
  subscription.release();
  if (napi_status s = napi_type_tag_object(env, object, &kMpSubscriptionType); s != napi_ok)
    return Err(call_failed(s, "Failed to tag class `MpSubscription`"));
  // The forwarder may have ended already: Node finalises its function on
  // this thread, after this call, and then finds the reference.
  if (napi_status s = napi_create_reference(env, object, 1, self.get()); s != napi_ok)
    return Err(call_failed(s, "Failed to reference class `MpSubscription`"));
  return object;
}

}  // namespace vorn::napi
