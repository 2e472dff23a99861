// `MpSubscription`: the class of the objects that mpSubscribe returns. It has
// no constructor of its own: `new MpSubscription()` from JavaScript throws,
// only the binding makes instances. Its one method is `unsubscribe`.
//
// A subscription is a forwarder task on the system's own runtime that hands
// each multiplayer event to the JavaScript callback through a thread-safe
// function (referenced: an active subscription keeps the event loop alive),
// until `unsubscribe` (through the stop signal the object holds) or the
// closing of the event channel, when the session ends. Like a timer, an
// active subscription is kept alive by the binding whether or not the caller
// keeps its object; the object can be collected once the forwarder has ended.
#pragma once

#include <node_api.h>

#include <vector>

#include "platform/base/result.hpp"
#include "platform/rt/broadcast.hpp"
#include "platform/rt/runtime.hpp"
#include "vorn_core/vorn_data/backend.hpp"  // vocabulary type MpEvent (README, Layout)
#include "vorn_napi/binding_error.hpp"
#include "vorn_napi/registry.hpp"

namespace vorn::napi {

extern const napi_type_tag kMpSubscriptionType;

// The constructor of a class without a "constructor" record: refuses unless
// the binding itself is constructing (t_constructing).
napi_value refusing_constructor(napi_env env, napi_callback_info info);

std::vector<PropertyRecord> mp_subscription_properties();

// Starts forwarding `events` to `callback` on `runtime` and returns the new
// MpSubscription object (JavaScript thread). The callback gets one object per
// event: {type: "remote-change" | "peers-changed", generation, count}.
// Errors: the failed step's status, naming the thread-safe function or the
// class; nothing keeps running then.
[[nodiscard]] Result<napi_value, BindingError> subscribe_mp_events(
    napi_env env, platform::rt::BroadcastReceiver<core::MpEvent> events, napi_value callback,
    platform::rt::Runtime& runtime);

}  // namespace vorn::napi
