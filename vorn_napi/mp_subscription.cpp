#include "vorn_napi/mp_subscription.hpp"

#include "vorn_napi/env_data.hpp"
#include "vorn_napi/napi_support.hpp"

namespace vorn::napi {

const napi_type_tag kMpSubscriptionType = {0x2f9e61c4d8a35b07ULL, 0xc4b7e0193a6d52f8ULL};

namespace {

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
    if (s != napi_ok || !tagged) {
      throw_binding_error(env, s != napi_ok ? call_failed(s, kMessage) : BindingError::invalid_arg(kMessage));
      return nullptr;
    }
    // Subscriptions are made by mpSubscribe, which needs the path layer's
    // multiplayer events; until then no object carries a stop signal.
    napi_value undefined = nullptr;
    napi_get_undefined(env, &undefined);
    return undefined;
  });
}

}  // namespace

napi_value refusing_constructor(napi_env env, napi_callback_info /*info*/) {
  if (t_constructing) return nullptr;
  napi_throw_error(env, nullptr, "Class contains no `constructor`, can not new it!");
  return nullptr;
}

std::vector<PropertyRecord> mp_subscription_properties() { return {PropertyRecord{"unsubscribe", &unsubscribe}}; }

}  // namespace vorn::napi
