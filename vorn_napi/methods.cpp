/*
 * Builds the class's methods from one table, kMethods, where each row names a method, its id, its
 * argument count and kinds, its family and its optional checks. One callback per row converts the
 * JavaScript arguments by kind, then either answers a synchronous method at once or starts a
 * promise method. An inspection is begun on the calling thread and settled without a task when its
 * outcome is already known; any other call runs run_method_body in a task.
 * vorn_file_system_properties gives the callbacks plus the constructor as property records, and
 * failures are thrown as JavaScript errors.
 */
#include "vorn_napi/methods.hpp"

#include <algorithm>
#include <utility>

#include "platform/trace/context.hpp"
#include "vorn_napi/fs_factory.hpp"
#include "vorn_napi/method_families.hpp"
#include "vorn_napi/napi_support.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {

namespace {
using K = ArgKind;
using F = Family;
// Pads a row's kinds to four with Any; convert leaves an Any slot untouched.
constexpr std::array<ArgKind, 4> k(std::initializer_list<ArgKind> l) {
  std::array<ArgKind, 4> out{K::Any, K::Any, K::Any, K::Any};
  std::size_t i = 0;
  for (ArgKind a : l) out[i++] = a;
  return out;
}
}  // namespace

// Rows are in byte-wise order of name, and each sits at the index of its id (checked below). The
// count field says how many JavaScript arguments are read; no row reads more than its four kinds.
constexpr std::array<MethodSpec, 35> kMethods = {{
    {"appendBytes", MethodId::appendBytes, 2, k({K::String, K::Buffer}), F::Content},
    {"appendText", MethodId::appendText, 3, k({K::String, K::String, K::OptString}), F::Content, &check_write_text},
    {"chmod", MethodId::chmod, 2, k({K::String, K::Double}), F::Content, &check_chmod},
    {"clearMetadata", MethodId::clearMetadata, 1, k({K::String}), F::Metadata},
    {"cp", MethodId::cp, 3, k({K::String, K::String, K::OptBool}), F::Tree},
    {"createBookmark", MethodId::createBookmark, 2, k({K::String, K::String}), F::Change},
    {"currentChange", MethodId::currentChange, 1, k({K::String}), F::Change},
    {"editChange", MethodId::editChange, 4, k({K::String, K::OptString, K::OptString, K::OptBool}), F::Change,
     &check_revision},
    {"exists", MethodId::exists, 1, k({K::String}), F::Inspect},
    {"getAllPaths", MethodId::getAllPaths, 0, k({}), F::Sync},
    {"getMetadata", MethodId::getMetadata, 1, k({K::String}), F::Metadata},
    {"link", MethodId::link, 2, k({K::String, K::String}), F::Inspect, &refuse_link},
    {"listBookmarks", MethodId::listBookmarks, 1, k({K::String}), F::Change},
    {"listChanges", MethodId::listChanges, 2, k({K::String, K::OptDouble}), F::Change, &check_limit},
    {"lstat", MethodId::lstat, 1, k({K::String}), F::Inspect},
    {"mkdir", MethodId::mkdir, 2, k({K::String, K::OptBool}), F::Tree},
    {"moveBookmark", MethodId::moveBookmark, 3, k({K::String, K::String, K::String}), F::Change, &check_change_id},
    {"mpPeerCount", MethodId::mpPeerCount, 1, k({K::String}), F::Multiplayer},
    {"mpSubscribe", MethodId::mpSubscribe, 2, k({K::String, K::Any}), F::Sync},
    {"mv", MethodId::mv, 2, k({K::String, K::String}), F::Tree},
    {"newChange", MethodId::newChange, 4, k({K::String, K::OptString, K::OptString, K::OptString}), F::Change,
     &check_revision},
    {"readBytes", MethodId::readBytes, 1, k({K::String}), F::Content},
    {"readText", MethodId::readText, 2, k({K::String, K::OptString}), F::Content, &check_read_text},
    {"readdir", MethodId::readdir, 1, k({K::String}), F::Inspect},
    {"readdirWithFileTypes", MethodId::readdirWithFileTypes, 1, k({K::String}), F::Inspect},
    {"readlink", MethodId::readlink, 1, k({K::String}), F::Tree},
    {"realpath", MethodId::realpath, 1, k({K::String}), F::Inspect},
    {"resolvePath", MethodId::resolvePath, 2, k({K::String, K::String}), F::Sync},
    {"rm", MethodId::rm, 3, k({K::String, K::OptBool, K::OptBool}), F::Tree},
    {"setMetadata", MethodId::setMetadata, 2, k({K::String, K::Object}), F::Metadata, &check_set_metadata},
    {"stat", MethodId::stat, 1, k({K::String}), F::Inspect},
    {"symlink", MethodId::symlink, 2, k({K::String, K::String}), F::Tree},
    {"utimes", MethodId::utimes, 3, k({K::String, K::Double, K::Double}), F::Content, &check_utimes},
    {"writeBytes", MethodId::writeBytes, 2, k({K::String, K::Buffer}), F::Content},
    {"writeText", MethodId::writeText, 3, k({K::String, K::String, K::OptString}), F::Content, &check_write_text},
}};

const MethodSpec& spec_of(MethodId id) { return kMethods[static_cast<std::size_t>(id)]; }

namespace {

// Each row sits at its id, so `spec_of` is an index.
constexpr bool rows_at_their_ids() {
  for (std::size_t i = 0; i < kMethods.size(); ++i)
    if (static_cast<std::size_t>(kMethods[i].id) != i) return false;
  return true;
}
static_assert(rows_at_their_ids());

// Converts `v` by `kind` into `out` (left absent for an absent optional).
Result<void, BindingError> convert(napi_env env, ArgKind kind, napi_value v, ArgValue& out) {
  // An absent optional leaves `out` empty, so later get_if reads find nothing (opt_bool gives
  // false). Any also leaves it empty, which is why mpSubscribe reads its callback from the raw
  // arguments.
  switch (kind) {
    case K::String: {
      VORN_TRY(std::string s, to_string(env, v));
      out.emplace<std::string>(std::move(s));
      return {};
    }
    case K::Buffer: {
      // Bytes are stored as BufferArg, a type of their own, not as plain text.
      VORN_TRY(std::string bytes, to_buffer_copy(env, v));
      out.emplace<BufferArg>(BufferArg{std::move(bytes)});
      return {};
    }
    case K::Double: {
      VORN_TRY(double d, to_double(env, v));
      out.emplace<double>(d);
      return {};
    }
    case K::OptBool: {
      VORN_TRY(std::optional<bool> b, to_optional_bool(env, v));
      if (b) out.emplace<bool>(*b);
      return {};
    }
    case K::OptString: {
      VORN_TRY(std::optional<std::string> s, to_optional_string(env, v));
      if (s) out.emplace<std::string>(std::move(*s));
      return {};
    }
    case K::OptDouble: {
      VORN_TRY(std::optional<double> d, to_optional_double(env, v));
      if (d) out.emplace<double>(*d);
      return {};
    }
    case K::Object: {
      VORN_TRY(Metadata m, to_object_of_optional_strings(env, v));
      out.emplace<Metadata>(std::move(m));
      return {};
    }
    case K::Any:
      return {};
  }
  // Reached only for a value outside the enumerators; it converts nothing and succeeds.
  return {};
}

// Steps 1-8 of a promise method's callback.
Result<napi_value, BindingError> call_promise_method(napi_env env, napi_callback_info info, const MethodSpec& spec) {
  VORN_TRY(CallInfo call, get_call_info(env, info, spec.count));
  // A call without `this` fails with InvalidArg before any unwrap.
  if (call.this_arg == nullptr) return Err(BindingError::invalid_arg("referenced ptr is null"));
  auto instance = unwrap_vorn_file_system(env, call.this_arg);
  if (!instance) return Err(std::move(instance).error());
  MethodCall method{spec.id, {}};
  method.args.resize(spec.count);
  // All arguments convert before anything else happens: a bad one fails the call with no span,
  // reference or task made.
  for (std::size_t i = 0; i < spec.count; ++i) VORN_TRY_VOID(convert(env, spec.kinds[i], call.args[i], method.args[i]));
  platform::trace::Span span = (*instance)->telemetry.span();
  const Start where = start_of(spec.id);
  std::optional<platform::rt::Begun<MethodOutcome>> begun;
  if (where == Start::Here) {
    // The instance's span is made current while the inspection begins, so its path-layer steps on
    // this thread belong to the call's span.
    platform::trace::ScopedContext in_span(platform::trace::new_context(span));
    begun = begin_method(**instance, method);
  }
  // Known at once: settled with no task, and nothing of the call is left to
  // happen, so `this` need not be kept.
  if (begun && std::holds_alternative<MethodOutcome>(*begun))
    return settle_method(env, nullptr, std::get<MethodOutcome>(std::move(*begun)));
  // Kept until the call settles: the instance's log callback outlives it.
  napi_ref this_ref = nullptr;
  // Failing to make the reference fails the call before any task starts.
  if (napi_status s = napi_create_reference(env, call.this_arg, 1, &this_ref); s != napi_ok)
    return Err(call_failed(s, "failed to create napi ref"));
  // Begun but waiting: the task resumes the awaitable where it stopped. `rest` takes the
  // instance's shared pointer as a parameter, so the instance lives as long as the coroutine
  // frame, since inspect_begin's remaining steps use its file system.
  if (begun) {
    // The rest of the body, from where it stopped, with the instance kept.
    auto rest = [](std::shared_ptr<Instance> /*keep*/,
                   boost::asio::awaitable<MethodOutcome> body) -> boost::asio::awaitable<MethodOutcome> {
      co_return co_await std::move(body);
    };
    return start_method(
        env, this_ref,
        [rest, instance = std::move(*instance),
         body = std::get<boost::asio::awaitable<MethodOutcome>>(std::move(*begun))]() mutable {
          return rest(std::move(instance), std::move(body));
        },
        std::move(span), where);
  }
  // Here, as the call is made: the tasks start on threads of their own, in
  // no set order.
  core::mp::CallPlaces places = session_places(**instance, method);
  // The task owns the instance, the converted call and its places; run_method_body runs the checks
  // there, not on the JavaScript thread.
  return start_method(
      env, this_ref,
      [instance = std::move(*instance), method = std::move(method), places = std::move(places)]() mutable {
        return run_method_body(std::move(instance), std::move(method), std::move(places));
      },
      std::move(span), where);
}

// The synchronous methods.
Result<napi_value, BindingError> call_sync_method(napi_env env, napi_callback_info info, const MethodSpec& spec) {
  // Synchronous methods return their value directly, with no span, reference or task.
  VORN_TRY(CallInfo call, get_call_info(env, info, spec.count));
  VORN_TRY(std::shared_ptr<Instance> instance, unwrap_vorn_file_system(env, call.this_arg));
  std::vector<ArgValue> args(spec.count);
  for (std::size_t i = 0; i < spec.count; ++i) VORN_TRY_VOID(convert(env, spec.kinds[i], call.args[i], args[i]));
  // getAllPaths takes no arguments and always answers with a new empty array.
  if (spec.id == MethodId::getAllPaths) {
    napi_value out = nullptr;
    if (napi_status s = napi_create_array_with_length(env, 0, &out); s != napi_ok)
      return Err(call_failed(s, "Failed to create an array"));
    return out;
  }
  if (spec.id == MethodId::resolvePath) {
    VORN_TRY(std::string resolved, resolve_path(std::get<std::string>(args[0]), std::get<std::string>(args[1])));
    return make_string(env, resolved);
  }
  // The remaining Sync row is mpSubscribe. Its callback is the raw second argument, because its
  // kind Any leaves args[1] empty.
  return mp_subscribe(env, *instance, std::get<std::string>(args[0]), call.args[1]);
}

// One instantiation per row: the index fixes the spec at compile time, so the callback needs no
// data pointer. A failed result is thrown as a JavaScript error and the callback returns nullptr.
template <std::size_t I>
napi_value method_callback(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    const MethodSpec& spec = kMethods[I];
    auto result =
        spec.family == Family::Sync ? call_sync_method(env, info, spec) : call_promise_method(env, info, spec);
    if (!result) {
      throw_binding_error(env, result.error());
      return nullptr;
    }
    return *result;
  });
}

template <std::size_t... I>
std::vector<PropertyRecord> method_records(std::index_sequence<I...>) {
  // Expands to one record per row, in table order, named by the row and calling that row's
  // callback.
  return {PropertyRecord{kMethods[I].name.data(), &method_callback<I>}...};
}

}  // namespace

std::vector<PropertyRecord> vorn_file_system_properties() {
  std::vector<PropertyRecord> records = method_records(std::make_index_sequence<kMethods.size()>());
  PropertyRecord ctor{"constructor", &vorn_file_system_constructor};
  ctor.is_constructor = true;
  // Byte-wise order of the names puts "constructor" after "clearMetadata".
  auto at = std::find_if(records.begin(), records.end(),
                         [](const PropertyRecord& r) { return std::string_view(r.name) > "constructor"; });
  records.insert(at, ctor);
  return records;
}

}  // namespace vorn::napi
