#include "vorn_napi/test_hooks.hpp"

#include <fmt/format.h>

#include "platform/concurrent/guarded.hpp"
#include "platform/trace/event.hpp"
#include "vorn_core/prefetch/prefetch.hpp"
#include "vorn_core/storage/write_wal.hpp"
#include "vorn_core/vorn_fs/vorn_fs.hpp"
#include "vorn_core/vorn_ll/tests/vorn_ll_test_peer.hpp"
#include "vorn_napi/encoding.hpp"
#include "vorn_napi/fs_factory.hpp"
#include "vorn_napi/mp_subscription.hpp"
#include "vorn_napi/napi_support.hpp"
#include "vorn_napi/promise.hpp"
#include "vorn_napi/vorn_file_system.hpp"

namespace vorn::napi {
namespace {

namespace trace = platform::trace;

// State shared by every hook and reached only through g_hooks' lock. `held` keeps copies of
// instance spans alive under tokens handed to JavaScript as numbers, so emitHeld can run a body in
// such a span after the holdSpan call has returned.
struct Hooks {
  std::string last_config;
  std::map<std::uint64_t, trace::Span> held;
  // One counter serves both held spans and mp channels and starts at 1. It only ever increments,
  // so a span token and a channel token never share a number.
  std::uint64_t next_token = 1;
  // Event channels standing in for a multiplayer backend's: token -> sender.
  std::map<std::uint64_t, platform::rt::BroadcastSender<core::MpEvent>> mp_channels;
};
platform::concurrent::Guarded<Hooks> g_hooks;

// Renders the config as JSON-like text for lastConfig, describing only the first org. orgs.at(0)
// throws std::out_of_range when there are none. The org count still goes into "orgs", so a test
// can see that more were passed.
std::string describe_config(const core::VornFsConfig& c) {
  std::string out = "{";
  const core::OrgConfig& org = c.orgs.at(0);
  // apiKey and each rev are passed through debug_text twice; the other text fields go through it
  // once.
  out += fmt::format("\"orgs\":{},\"org\":{},\"apiKey\":{},\"repos\":[", c.orgs.size(),
                     platform::debug::debug_text(org.name),
                     platform::debug::debug_text(platform::debug::debug_text(org.api_key)));
  for (std::size_t i = 0; i < org.repos.size(); ++i) {
    const auto& r = org.repos[i];
    std::string rev = r.rev ? platform::debug::debug_text(platform::debug::debug_text(*r.rev)) : "null";
    out += fmt::format("{}{{\"name\":{},\"rev\":{}}}", i ? "," : "", platform::debug::debug_text(r.name), rev);
  }
  out += "],\"mounted\":";
  if (org.mounted_repos) {
    out += "[";
    bool first = true;
    for (const auto& n : *org.mounted_repos)
      out += fmt::format("{}{}", std::exchange(first, false) ? "" : ",", platform::debug::debug_text(n));
    out += "]";
  } else {
    out += "null";
  }
  out += fmt::format(",\"readOnly\":{}", c.access_mode == core::AccessMode::ReadOnly);
  const auto& disk = c.disk_cache.variant();
  // max is formatted inside quotes, so the byte count reaches JavaScript as a string rather than a
  // number.
  if (auto* e = std::get_if<core::DiskCacheConfig::Enabled>(&disk))
    out += fmt::format(",\"disk\":{{\"kind\":\"enabled\",\"path\":{},\"max\":\"{}\"}}",
                       platform::debug::debug_text(e->path), e->max_size_bytes);
  else if (auto* a = std::get_if<core::DiskCacheConfig::Auto>(&disk))
    out += fmt::format(",\"disk\":{{\"kind\":\"auto\",\"path\":{}}}", platform::debug::debug_text(a->path));
  else
    out += ",\"disk\":{\"kind\":\"disabled\"}";
  out += fmt::format(",\"apiBaseUrl\":{},\"vcsUrl\":{}}}", platform::debug::debug_text(c.api_base_url),
                     platform::debug::debug_text(c.vcs_url));
  return out;
}

// Factory installed by useStubFactory. It records the config text and succeeds with a null file
// system pointer, so a test can check how JavaScript options became a config without building
// anything.
Result<std::shared_ptr<core::VornFs>, BindingError> stub_factory(core::VornFsConfig config) {
  trace::event(trace::Level::Warn, "vorn_napi::test", "stub factory builds no file system");
  // The lock guard is a temporary, so it is held only for this statement.
  g_hooks.lock()->last_config = describe_config(config);
  return std::shared_ptr<core::VornFs>();
}

// One event read from JavaScript, kept until a method body emits it.
struct PlannedEvent {
  trace::Level level;
  std::string target;
  std::string message;
  std::vector<trace::Field> fields;
};

// Field names must outlive the events: keep every name ever used.
std::string_view intern(const std::string& name) {
  // The set is allocated and never freed, so its strings outlive static destruction. std::set
  // nodes do not move, so a returned view stays valid as more names are inserted. A repeated name
  // returns a view of its first copy.
  static auto* names = new platform::concurrent::Guarded<std::set<std::string>>();
  return *names->lock()->insert(name).first;
}

// Reads an array of { level, target, message, fields } objects, where fields are [name, kind,
// value] triples. The first conversion that fails ends the read with its error, so no event of a
// bad list is emitted. A level that trace::parse_level rejects gives "bad level", and an absent
// message becomes empty.
Result<std::vector<PlannedEvent>, BindingError> read_events(napi_env env, napi_value list) {
  std::uint32_t n = 0;
  if (napi_status s = napi_get_array_length(env, list, &n); s != napi_ok) return Err(call_failed(s, "events array"));
  std::vector<PlannedEvent> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    napi_value e = nullptr;
    napi_get_element(env, list, i, &e);
    VORN_TRY(napi_value lv, get_named(env, e, "level"));
    VORN_TRY(std::string level_text, to_string(env, lv));
    auto level = trace::parse_level(level_text);
    if (!level) return Err(BindingError::invalid_arg("bad level"));
    VORN_TRY(napi_value tv, get_named(env, e, "target"));
    VORN_TRY(std::string target, to_string(env, tv));
    VORN_TRY(napi_value mv, get_named(env, e, "message"));
    VORN_TRY(std::optional<std::string> message, to_optional_string(env, mv));
    PlannedEvent planned{*level, target, message.value_or(""), {}};
    VORN_TRY(napi_value fv, get_named(env, e, "fields"));
    std::uint32_t nf = 0;
    napi_get_array_length(env, fv, &nf);
    for (std::uint32_t k = 0; k < nf; ++k) {
      napi_value triple = nullptr, name_v = nullptr, kind_v = nullptr, value_v = nullptr;
      napi_get_element(env, fv, k, &triple);
      napi_get_element(env, triple, 0, &name_v);
      napi_get_element(env, triple, 1, &kind_v);
      napi_get_element(env, triple, 2, &value_v);
      VORN_TRY(std::string name, to_string(env, name_v));
      VORN_TRY(std::string kind, to_string(env, kind_v));
      std::string_view nm = intern(name);
      trace::Value value;
      // bool and f64 read the value as a JavaScript boolean or number. Every other kind reads it
      // as text. i64 and u64 parse that text with stoll and stoull, keeping all 64 bits, which a
      // double could not hold. debug and display wrap the text, and any other kind keeps it as a
      // plain string value.
      if (kind == "bool") {
        bool b = false;
        napi_get_value_bool(env, value_v, &b);
        value = b;
      } else if (kind == "f64") {
        VORN_TRY(double d, to_double(env, value_v));
        value = d;
      } else {
        VORN_TRY(std::string text, to_string(env, value_v));
        if (kind == "i64")
          value = static_cast<std::int64_t>(std::stoll(text));
        else if (kind == "u64")
          value = static_cast<std::uint64_t>(std::stoull(text));
        else if (kind == "debug")
          value = trace::DebugValue{text};
        else if (kind == "display")
          value = trace::DisplayValue{text};
        else
          value = text;
      }
      planned.fields.push_back(trace::Field{nm, std::move(value)});
    }
    out.push_back(std::move(planned));
  }
  return out;
}

void emit_all(const std::vector<PlannedEvent>& events) {
  for (const PlannedEvent& e : events) {
    // The facility takes an initializer list; emit field by field counts.
    switch (e.fields.size()) {
      case 0:
        trace::event(e.level, e.target, e.message);
        break;
      case 1:
        trace::event(e.level, e.target, e.message, {e.fields[0]});
        break;
      case 2:
        trace::event(e.level, e.target, e.message, {e.fields[0], e.fields[1]});
        break;
      case 3:
        trace::event(e.level, e.target, e.message, {e.fields[0], e.fields[1], e.fields[2]});
        break;
      // Events with more than four fields emit only their first four.
      default:
        trace::event(e.level, e.target, e.message, {e.fields[0], e.fields[1], e.fields[2], e.fields[3]});
        break;
    }
  }
}

// The events are raised while the body runs, so they fall inside whatever span start_method was
// given.
boost::asio::awaitable<MethodOutcome> emit_body(std::vector<PlannedEvent> events) {
  emit_all(events);
  co_return JsResult(Nothing{});
}

// Throws from inside a body, letting a test see how start_method reports an exception escaping a
// method. The co_return is never reached but makes the function a coroutine.
boost::asio::awaitable<MethodOutcome> panic_body() {
  throw std::runtime_error("a broken invariant in a test body");
  co_return JsResult(Nothing{});
}

// Never returns. Each call keeps a 256-byte volatile frame, and the addition after the recursive
// call keeps the call from becoming a loop, so the stack grows until it overflows.
[[gnu::noinline]] int recurse(int depth) {
  if (depth < 0) return 0;  // never: the stack runs out first
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}

boost::asio::awaitable<MethodOutcome> overflow_body() {
  recurse(0);
  co_return JsResult(Nothing{});
}

using HookFn = Result<napi_value, BindingError> (*)(napi_env, const CallInfo&);

// Adapts a hook to a Node-API callback. N is the argument count asked of get_call_info. A failure
// there or in F is thrown into JavaScript as a binding error, and nullptr is returned.
template <HookFn F, std::size_t N>
napi_value hook(napi_env env, napi_callback_info info) {
  return guarded(env, [&]() -> napi_value {
    auto call = get_call_info(env, info, N);
    auto r = call ? F(env, *call) : Err(call.error());
    if (!r) {
      throw_binding_error(env, r.error());
      return nullptr;
    }
    return *r;
  });
}

Result<napi_value, BindingError> next_instance_id(napi_env env, const CallInfo&) {
  napi_value out = nullptr;
  // Ids and tokens go back as JavaScript numbers (doubles), which are exact up to 2^53.
  napi_create_double(env, static_cast<double>(peek_next_instance_id()), &out);
  return out;
}

Result<napi_value, BindingError> use_stub_factory(napi_env env, const CallInfo& c) {
  VORN_TRY(std::optional<bool> on, to_optional_bool(env, c.args[0]));
  // True or absent installs stub_factory; false passes nullptr.
  set_test_vorn_fs_factory(on.value_or(true) ? &stub_factory : nullptr);
  return make_undefined(env);
}

Result<napi_value, BindingError> last_config(napi_env env, const CallInfo&) {
  // The lock stays held while the JavaScript string is made, so the text cannot change underneath
  // it.
  auto hooks = g_hooks.lock();
  return make_string(env, hooks->last_config);
}

// stringToBytes(text, encoding) calls the encoding layer directly, with no instance involved; the
// bytes come back as a buffer.
Result<napi_value, BindingError> string_to_bytes(napi_env env, const CallInfo& c) {
  VORN_TRY(std::string text, to_string(env, c.args[0]));
  VORN_TRY(std::optional<std::string> name, to_optional_string(env, c.args[1]));
  VORN_TRY(std::string bytes, encoding::string_to_bytes(text, name));
  return to_js(env, JsResult(SharedBytes::of(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))));
}

// bytesToString(bytes, encoding) copies the buffer and decodes it with the encoding layer
// directly.
Result<napi_value, BindingError> bytes_to_string(napi_env env, const CallInfo& c) {
  VORN_TRY(std::string bytes, to_buffer_copy(env, c.args[0]));
  VORN_TRY(std::optional<std::string> name, to_optional_string(env, c.args[1]));
  VORN_TRY(std::string text, encoding::bytes_to_string(bytes, name));
  return make_string(env, text);
}

Result<napi_value, BindingError> emit(napi_env env, const CallInfo& c) {
  VORN_TRY(std::shared_ptr<Instance> instance, unwrap_vorn_file_system(env, c.args[0]));
  VORN_TRY(std::vector<PlannedEvent> events, read_events(env, c.args[1]));
  // emit(vfs, events) runs the events as a method body in the instance's span, so they take the
  // instance's telemetry path.
  return start_method(env, nullptr, emit_body(std::move(events)), instance->telemetry.span());
}

Result<napi_value, BindingError> emit_outside(napi_env env, const CallInfo& c) {
  VORN_TRY(std::vector<PlannedEvent> events, read_events(env, c.args[0]));
  // emitOutside(events) runs the same body in an empty span, so no instance span encloses the
  // events.
  return start_method(env, nullptr, emit_body(std::move(events)), trace::Span());
}

// holdSpan(vfs) stores a copy of the instance's span under a fresh token and returns the token.
Result<napi_value, BindingError> hold_span(napi_env env, const CallInfo& c) {
  VORN_TRY(std::shared_ptr<Instance> instance, unwrap_vorn_file_system(env, c.args[0]));
  auto hooks = g_hooks.lock();
  std::uint64_t token = hooks->next_token++;
  hooks->held.emplace(token, instance->telemetry.span());
  napi_value out = nullptr;
  napi_create_double(env, static_cast<double>(token), &out);
  return out;
}

Result<napi_value, BindingError> emit_held(napi_env env, const CallInfo& c) {
  VORN_TRY(double token, to_double(env, c.args[0]));
  VORN_TRY(std::vector<PlannedEvent> events, read_events(env, c.args[1]));
  // held.at throws std::out_of_range for an unknown token. The span is copied out, so the entry
  // stays and the token can be used again.
  trace::Span span = g_hooks.lock()->held.at(static_cast<std::uint64_t>(token));
  return start_method(env, nullptr, emit_body(std::move(events)), std::move(span));
}

// evictBlobs(vfs): empties the instance's "blobs" cache by eviction (a
// resize to 0 and back), as memory pressure would.
Result<napi_value, BindingError> evict_blobs(napi_env env, const CallInfo& c) {
  VORN_TRY(std::shared_ptr<Instance> instance, unwrap_vorn_file_system(env, c.args[0]));
  core::BlobCache& blobs = *core::testing::peer(instance->fs->ll()).vorn_data()->caches().blobs();
  const std::uint64_t capacity = blobs.memory_capacity();
  // The || short-circuits, so when the shrink to 0 fails the restore to capacity is not attempted.
  if (!blobs.resize(0) || !blobs.resize(capacity)) return Err(BindingError::generic("resizing the blob cache failed"));
  return make_undefined(env);
}

boost::asio::awaitable<MethodOutcome> sweep_body(std::shared_ptr<core::WriteWal> wal) {
  // The promise resolves only after the awaited sweep has finished.
  co_await wal->sweep();
  co_return JsResult(Nothing{});
}

// sweep(vfs): one sweep of the instance's write-buffer store, as a tick of
// its sweeper makes it, in the instance's span; resolves when it has ended.
// Lets a test count the ticks instead of waiting for them.
Result<napi_value, BindingError> sweep(napi_env env, const CallInfo& c) {
  VORN_TRY(std::shared_ptr<Instance> instance, unwrap_vorn_file_system(env, c.args[0]));
  return start_method(env, nullptr, sweep_body(core::testing::peer(instance->fs->ll()).file_wal()),
                      instance->telemetry.span());
}

boost::asio::awaitable<MethodOutcome> prefetch_idle_body(std::shared_ptr<core::Prefetcher> prefetcher) {
  // A null prefetcher resolves at once.
  if (prefetcher) co_await prefetcher->wait_idle();
  co_return JsResult(Nothing{});
}

// prefetchIdle(vfs): resolves once no prefetch walk of the instance runs
// (the walks its calls so far started have ended, their fetches with them).
Result<napi_value, BindingError> prefetch_idle(napi_env env, const CallInfo& c) {
  VORN_TRY(std::shared_ptr<Instance> instance, unwrap_vorn_file_system(env, c.args[0]));
  return start_method(env, nullptr, prefetch_idle_body(core::testing::peer(instance->fs->ll()).prefetcher()),
                      instance->telemetry.span());
}

// panic() runs panic_body in an empty span.
Result<napi_value, BindingError> panic(napi_env env, const CallInfo&) {
  return start_method(env, nullptr, panic_body(), trace::Span());
}

// A body that overflows its runtime thread's stack.
Result<napi_value, BindingError> overflow_stack(napi_env env, const CallInfo&) {
  return start_method(env, nullptr, overflow_body(), trace::Span());
}

// resolveWith(kind) resolves with a fixed sample value of the named kind, so a test can check each
// JsResult conversion to JavaScript. Any unrecognised kind resolves with Nothing.
Result<napi_value, BindingError> resolve_with(napi_env env, const CallInfo& c) {
  VORN_TRY(std::string kind, to_string(env, c.args[0]));
  JsResult value = Nothing{};
  if (kind == "string")
    value = std::string("text");
  else if (kind == "strings")
    value = std::vector<std::string>{"a", "b"};
  else if (kind == "object")
    value = std::map<std::string, std::string>{{"k", "v"}};
  else if (kind == "number")
    value = std::uint32_t{4294967295u};
  else if (kind == "boolean")
    value = true;
  else if (kind == "buffer")
    value = SharedBytes::of({0x00, 0xff});
  else if (kind == "emptyBuffer")
    value = SharedBytes{};
  else if (kind == "stats")
    value = JsStats{false, true, false, 0755, 9007199254740993.0, 1500.25};
  else if (kind == "dirents")
    value = std::vector<JsDirent>{{"a", true, false, false}, {"b", false, true, false}, {"c", false, false, true}};
  else if (kind == "noDirents")
    value = std::vector<JsDirent>{};
  else if (kind == "change")
    value = JsChangeInfo{std::string(32, 'z'), std::string(40, '0')};
  else if (kind == "changes")
    value = std::vector<JsChangeInfo>{{"c1", "o1"}, {"c2", "o2"}};
  else if (kind == "newChange")
    value = JsNewChange{std::string(32, 'k')};
  // The lambda takes the value by copy into its coroutine frame, so nothing refers back to this
  // call's locals.
  auto body = [](JsResult v) -> boost::asio::awaitable<MethodOutcome> { co_return v; };
  return start_method(env, nullptr, body(std::move(value)), trace::Span());
}

// resolveWithDirents(names, kinds, packed): a body resolving with these
// entries (kinds: one of f, d, l, - each), packed or as records.
Result<napi_value, BindingError> resolve_with_dirents(napi_env env, const CallInfo& c) {
  std::uint32_t n = 0;
  if (napi_status s = napi_get_array_length(env, c.args[0], &n); s != napi_ok) return Err(call_failed(s, "names"));
  VORN_TRY(std::string kinds, to_string(env, c.args[1]));
  VORN_TRY(std::optional<bool> packed, to_optional_bool(env, c.args[2]));
  JsDirents pack;
  std::vector<JsDirent> records;
  // Stops at the shorter of names and kinds: names ["a","b","c"] with kinds "fd" give two entries.
  // A letter other than f, d or l, such as '-', gives a record with all three flags false, and
  // pack.add receives the letter unchanged.
  for (std::uint32_t i = 0; i < n && i < kinds.size(); ++i) {
    napi_value item = nullptr;
    if (napi_status s = napi_get_element(env, c.args[0], i, &item); s != napi_ok) return Err(call_failed(s, "names"));
    VORN_TRY(std::string name, to_string(env, item));
    const char k = kinds[i];
    records.push_back(JsDirent{name, k == 'f', k == 'd', k == 'l'});
    pack.add(name, k);
  }
  // packed absent or false resolves with the records; true resolves with the packed form.
  JsResult value = packed.value_or(false) ? JsResult(std::move(pack)) : JsResult(std::move(records));
  auto body = [](JsResult v) -> boost::asio::awaitable<MethodOutcome> { co_return v; };
  return start_method(env, nullptr, body(std::move(value)), trace::Span());
}

Result<std::uint64_t, BindingError> channel_token(napi_env env, napi_value v) {
  VORN_TRY(double token, to_double(env, v));
  // Any fraction in the token is cut off by the cast.
  return static_cast<std::uint64_t>(token);
}

// mpChannel() -> token of a new channel of capacity 64.
Result<napi_value, BindingError> mp_channel(napi_env env, const CallInfo&) {
  // The receiver returned here is dropped when the function returns. Receivers are made later from
  // the kept sender, in mpSubscribe.
  auto [tx, rx] = platform::rt::make_broadcast<core::MpEvent>(64);
  auto hooks = g_hooks.lock();
  std::uint64_t token = hooks->next_token++;
  hooks->mp_channels.emplace(token, std::move(tx));
  napi_value out = nullptr;
  napi_create_double(env, static_cast<double>(token), &out);
  return out;
}

// mpSend(token, "remote-change" | "peers-changed", n): sends one event.
Result<napi_value, BindingError> mp_send(napi_env env, const CallInfo& c) {
  VORN_TRY(std::uint64_t token, channel_token(env, c.args[0]));
  VORN_TRY(std::string kind, to_string(env, c.args[1]));
  VORN_TRY(double n, to_double(env, c.args[2]));
  // Any kind other than "remote-change" sends PeersChanged. n is cast to uint64 or uint32 to
  // match. The result of send is discarded.
  core::MpEvent event = kind == "remote-change"
                            ? core::MpEvent(core::MpEvent::RemoteChange{static_cast<std::uint64_t>(n)})
                            : core::MpEvent(core::MpEvent::PeersChanged{static_cast<std::uint32_t>(n)});
  (void)g_hooks.lock()->mp_channels.at(token).send(std::move(event));
  return make_undefined(env);
}

// mpClose(token): drops the channel's sender, which closes it.
Result<napi_value, BindingError> mp_close(napi_env env, const CallInfo& c) {
  VORN_TRY(std::uint64_t token, channel_token(env, c.args[0]));
  // Erasing an unknown token does nothing.
  g_hooks.lock()->mp_channels.erase(token);
  return make_undefined(env);
}

// mpSubscribe(token, callback): a subscription to the channel, as mpSubscribe makes it.
Result<napi_value, BindingError> mp_subscribe_hook(napi_env env, const CallInfo& c) {
  VORN_TRY(std::uint64_t token, channel_token(env, c.args[0]));
  std::optional<platform::rt::BroadcastReceiver<core::MpEvent>> rx;
  // at throws std::out_of_range for an unknown token. The g_hooks lock is held only for this
  // statement, so it is released before get_runtime and subscribe_mp_events run.
  rx.emplace(g_hooks.lock()->mp_channels.at(token).subscribe());
  VORN_TRY(platform::rt::Runtime * runtime, get_runtime());
  return subscribe_mp_events(env, std::move(*rx), c.args[1], *runtime);
}

}  // namespace

// Sets every hook on a new object and puts that object on the global as __vornNapiTestHooks;
// exports is not touched.
Result<void, BindingError> install_test_hooks(napi_env env, napi_value /*exports*/) {
  napi_value hooks = nullptr, global = nullptr;
  napi_create_object(env, &hooks);
  struct Entry {
    const char* name;
    napi_callback fn;
  };
  const Entry entries[] = {
      {"nextInstanceId", &hook<next_instance_id, 0>},
      {"useStubFactory", &hook<use_stub_factory, 1>},
      {"lastConfig", &hook<last_config, 0>},
      {"stringToBytes", &hook<string_to_bytes, 2>},
      {"bytesToString", &hook<bytes_to_string, 2>},
      {"emit", &hook<emit, 2>},
      {"emitOutside", &hook<emit_outside, 1>},
      {"holdSpan", &hook<hold_span, 1>},
      {"emitHeld", &hook<emit_held, 2>},
      {"panic", &hook<panic, 0>},
      {"evictBlobs", &hook<evict_blobs, 1>},
      {"sweep", &hook<sweep, 1>},
      {"prefetchIdle", &hook<prefetch_idle, 1>},
      {"overflowStack", &hook<overflow_stack, 0>},
      {"resolveWith", &hook<resolve_with, 1>},
      {"resolveWithDirents", &hook<resolve_with_dirents, 3>},
      {"mpChannel", &hook<mp_channel, 0>},
      {"mpSend", &hook<mp_send, 3>},
      {"mpClose", &hook<mp_close, 1>},
      {"mpSubscribe", &hook<mp_subscribe_hook, 2>},
  };
  // A failed napi_create_function returns at once, so the global is never set with a partial set
  // of hooks.
  for (const Entry& e : entries) {
    napi_value fn = nullptr;
    if (napi_status s = napi_create_function(env, e.name, NAPI_AUTO_LENGTH, e.fn, nullptr, &fn); s != napi_ok)
      return Err(call_failed(s, "test hooks"));
    napi_set_named_property(env, hooks, e.name, fn);
  }
  napi_get_global(env, &global);
  if (napi_status s = napi_set_named_property(env, global, "__vornNapiTestHooks", hooks); s != napi_ok)
    return Err(call_failed(s, "test hooks"));
  return {};
}

}  // namespace vorn::napi
