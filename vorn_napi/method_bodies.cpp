// The body of a promise method: its checks, then the body of its family;
// and the small helpers the family bodies share.
#include <fmt/format.h>

#include "platform/debug/display.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_napi/fs_factory.hpp"
#include "vorn_napi/method_families.hpp"
#include "vorn_napi/methods.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {

BindingError to_js_error(const core::FsError& error) {
  return BindingError::generic(platform::debug::display_text(error));
}

// Only the Inspect family starts on the calling thread. link is in that family too, but
// begin_method returns none for it because it has checks.
Start start_of(MethodId id) { return spec_of(id).family == Family::Inspect ? Start::Here : Start::Runtime; }

// None sends the call to a task that runs run_method_body. That happens for any other family, for
// a method with checks, and for an instance without a file system, so the stub's
// path_layer_missing error comes from that body.
std::optional<platform::rt::Begun<MethodOutcome>> begin_method(const Instance& instance, const MethodCall& call) {
  const MethodSpec& spec = spec_of(call.id);
  if (spec.family != Family::Inspect || spec.checks != nullptr || !instance.fs) return std::nullopt;
  const auto panicked = [](std::string message) {
    return platform::rt::Begun<MethodOutcome>(MethodOutcome(
        Err(panic_error(platform::rt::JoinError{platform::rt::JoinError::Kind::kPanicked, std::move(message)}))));
  };
  // An exception is wrapped as a kPanicked JoinError carrying its message, or "unknown exception"
  // when it is not a std::exception.
  try {
    return inspect_begin(instance, call);
  } catch (const std::exception& e) {
    return panicked(e.what());
  } catch (...) {
    return panicked("unknown exception");
  }
}

BindingError not_in_family(MethodId id) {
  return BindingError::generic(
      fmt::format("internal vorn bug: method {} reached the wrong body", static_cast<int>(id)));
}

// Only a stored true reads as true; false and absent both read as false.
bool opt_bool(const ArgValue& v) {
  const bool* b = std::get_if<bool>(&v);
  return b != nullptr && *b;
}

std::optional<std::string> opt_string(const ArgValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

// Returns the session places a writing call claims, taken on the JavaScript thread in the order
// the calls are made. Writes claim one path, mv and cp claim both, and symlink claims only the
// link's own path (its second argument). Reads and other methods claim none, as does an instance
// without a file system; a non-text argument gives an empty path.
core::mp::CallPlaces session_places(const Instance& instance, const MethodCall& call) {
  if (!instance.fs) return {};
  const auto path = [&call](std::size_t i) -> std::string {
    const auto* s = std::get_if<std::string>(&call.args[i]);
    return s != nullptr ? *s : std::string();
  };
  std::vector<std::string> paths;
  switch (call.id) {
    case MethodId::writeText:
    case MethodId::writeBytes:
    case MethodId::appendText:
    case MethodId::appendBytes:
    case MethodId::chmod:
    case MethodId::utimes:
    case MethodId::mkdir:
    case MethodId::rm:
    case MethodId::setMetadata:
    case MethodId::clearMetadata:
      paths = {path(0)};
      break;
    case MethodId::mv:
    case MethodId::cp:
      // A copy reads its source where the calls before it left it.
      paths = {path(0), path(1)};
      break;
    case MethodId::symlink:
      paths = {path(1)};
      break;
    default:
      return {};
  }
  return instance.fs->take_session_places(paths);
}

// Order matters here: the checks run first and may replace arguments with the converted types the
// family body reads, then comes the stub case, then the family. Sync methods are never promise
// calls, so that case falls through to not_in_family.
boost::asio::awaitable<MethodOutcome> run_method_body(std::shared_ptr<Instance> instance, MethodCall call,
                                                      core::mp::CallPlaces places) {
  // The call's places are its own until it ends (the path layer lets them
  // go sooner, once its edits are in the document).
  core::mp::InOrder in_order(std::move(places));
  const MethodSpec& spec = spec_of(call.id);
  if (spec.checks != nullptr) {
    if (auto checked = spec.checks(call.args); !checked) co_return Err(std::move(checked).error());
  }
  // An instance built by the test hooks' stub factory has no file system.
  if (!instance->fs) co_return Err(path_layer_missing());
  switch (spec.family) {
    case Family::Content:
      co_return co_await run_content_method(std::move(instance), std::move(call));
    case Family::Tree:
      co_return co_await run_tree_method(std::move(instance), std::move(call));
    case Family::Inspect:
      co_return co_await run_inspect_method(std::move(instance), std::move(call));
    case Family::Change:
      co_return co_await run_change_method(std::move(instance), std::move(call));
    case Family::Metadata:
      co_return co_await run_metadata_method(std::move(instance), std::move(call));
    case Family::Multiplayer:
      co_return co_await run_mp_method(std::move(instance), std::move(call));
    case Family::Sync:
      break;
  }
  co_return Err(not_in_family(call.id));
}

}  // namespace vorn::napi
