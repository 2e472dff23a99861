// Multiplayer methods: the peer count of a repository's session and
// subscriptions to its events. Both name a repository of the instance's
// organisation, resolve no path and create no repository state.
#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_napi/fs_factory.hpp"
#include "vorn_napi/method_families.hpp"
#include "vorn_napi/mp_subscription.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {

boost::asio::awaitable<MethodOutcome> run_mp_method(std::shared_ptr<Instance> instance, MethodCall call) {
  if (call.id != MethodId::mpPeerCount) co_return Err(not_in_family(call.id));
  co_return JsResult(instance->fs->mp_peer_count(instance->org, std::get<std::string>(call.args[0])));
}

Result<napi_value, BindingError> mp_subscribe(napi_env env, const Instance& instance, const std::string& repo,
                                              napi_value callback) {
  VORN_TRY(platform::rt::Runtime * runtime, get_runtime());
  if (!instance.fs) return Err(path_layer_missing());
  auto events = instance.fs->mp_events(instance.org, repo);
  if (!events)
    return Err(BindingError::invalid_arg(
        "multiplayer events require an active multiplayer session \u2014 call editChange with multiplayer: true "
        "first"));
  return subscribe_mp_events(env, std::move(*events), callback, *runtime);
}

}  // namespace vorn::napi
