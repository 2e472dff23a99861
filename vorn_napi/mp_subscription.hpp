// `MpSubscription`: the class of the objects that mpSubscribe returns. It has
// no constructor of its own: `new MpSubscription()` from JavaScript throws,
// only the binding makes instances. Its one method is `unsubscribe`.
#pragma once

#include <node_api.h>

#include <vector>

#include "vorn_napi/registry.hpp"

namespace vorn::napi {

extern const napi_type_tag kMpSubscriptionType;

// The constructor of a class without a "constructor" record: refuses unless
// the binding itself is constructing (t_constructing).
napi_value refusing_constructor(napi_env env, napi_callback_info info);

std::vector<PropertyRecord> mp_subscription_properties();

}  // namespace vorn::napi
