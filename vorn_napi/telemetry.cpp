/*
 * Routes trace events to per-instance JavaScript log callbacks. `register_instance_telemetry`
 * opens an INFO span carrying the instance ID and stores a sink (level threshold plus unreferenced
 * thread-safe function) under that ID in a process-wide sharded map. The one installed layer tags
 * each such span with its ID. For each event it walks up the span chain to the nearest tag, looks
 * up the sink, filters by level, and posts a cleaned `LogRecord`, which becomes a plain object on
 * the JavaScript thread. `ensure_subscriber` must have run for events to reach the layer, and
 * `InstanceTelemetry::drop` removes the sink.
 */
#include "vorn_napi/telemetry.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/base/safe_text.hpp"
#include "platform/concurrent/sharded_map.hpp"
#include "platform/trace/subscriber.hpp"
#include "vorn_napi/napi_support.hpp"
#include "vorn_napi/threadsafe.hpp"

namespace vorn::napi {
namespace {

namespace trace = platform::trace;

// Field name stamped on each instance span; `on_new_span` reads it back to turn the span into a
// tagged one.
constexpr std::string_view kInstanceField = "vorn_instance_id";

struct TelemetrySink {
  // Threshold from `sink_level`, compared with the event level's integer value.
  int level;
  std::shared_ptr<ThreadsafeFunction> callback;
};

using Sinks = platform::concurrent::ShardedMap<std::uint64_t, std::shared_ptr<TelemetrySink>>;

Sinks& sinks() {
  static Sinks* table = new Sinks();  // never dropped: emitters may run during process exit
  return *table;
}

struct LogRecord {
  trace::Level level;
  std::string target;
  std::string message;
  double timestamp;
  std::vector<std::pair<std::string, std::variant<bool, std::int64_t, std::string>>> fields;
};

// Whole seconds and leftover nanoseconds are added separately so fractions of a millisecond
// survive. For example, 1700000000 s plus 250000 ns gives 1700000000000.25 ms. A clock reading
// before the epoch gives 0.
double now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000;
}


LogRecord build_record(const trace::EventRecord& event) {
  // Every text is cleaned (secrets, URI user information and queries) and
  // cut to the bound, whatever produced it.
  LogRecord record{event.level, std::string(event.target), safe_text(event.message), now_millis(), {}};
  for (const trace::Field& f : event.fields) {
    const trace::Value& v = f.value;
    // A "message" field replaces the event's message only when it is a string, debug or display
    // value. Any other kind falls through and is kept as an ordinary field named "message".
    if (f.name == "message") {
      if (auto* s = std::get_if<std::string>(&v)) {
        record.message = safe_text(*s);
        continue;
      }
      if (auto* d = std::get_if<trace::DebugValue>(&v)) {
        record.message = safe_text(d->text);
        continue;
      }
      if (auto* d = std::get_if<trace::DisplayValue>(&v)) {
        record.message = safe_text(d->text);
        continue;
      }
    }
    std::string name(f.name);
    // Empty values produce no field at all.
    if (std::holds_alternative<trace::Empty>(v)) continue;
    if (auto* b = std::get_if<bool>(&v)) {
      record.fields.emplace_back(std::move(name), *b);
    } else if (auto* i = std::get_if<std::int64_t>(&v)) {
      record.fields.emplace_back(std::move(name), *i);
    } else if (auto* u = std::get_if<std::uint64_t>(&v)) {
      // Values below 2^63 fit `int64_t` and stay numbers. Larger ones become decimal text, so 2^63
      // becomes "9223372036854775808".
      if (*u < (std::uint64_t{1} << 63))
        record.fields.emplace_back(std::move(name), static_cast<std::int64_t>(*u));
      else
        record.fields.emplace_back(std::move(name), std::to_string(*u));
    } else if (auto* s = std::get_if<std::string>(&v)) {
      record.fields.emplace_back(std::move(name), safe_text(*s));
    } else if (auto* d = std::get_if<trace::DebugValue>(&v)) {
      record.fields.emplace_back(std::move(name), safe_text(d->text));
    } else if (auto* d = std::get_if<trace::DisplayValue>(&v)) {
      record.fields.emplace_back(std::move(name), safe_text(d->text));
    } else if (auto* d = std::get_if<double>(&v)) {
      record.fields.emplace_back(std::move(name), platform::debug::debug_text(*d));  // 1 becomes "1.0"
    }
  }
  return record;
}

// Raises `error` as an uncaught exception of the environment.
void raise_uncaught(napi_env env, napi_value error) {
  // With no error value (conversion failed) nothing is raised.
  if (error) napi_fatal_exception(env, error);
}

// Builds the fields object first, then the five-property record. Each failing Node-API step
// returns an error naming that step, and the record is not delivered.
Result<napi_value, BindingError> record_object(napi_env env, const LogRecord& r) {
  auto fail = [](napi_status s, const char* step) { return Err(call_failed(s, step)); };
  napi_value fields = nullptr;
  if (napi_status s = napi_create_object(env, &fields); s != napi_ok) return fail(s, "Failed to create log fields");
  for (const auto& [name, value] : r.fields) {
    napi_value v = nullptr;
    napi_status s = napi_ok;
    if (auto* b = std::get_if<bool>(&value))
      s = napi_get_boolean(env, *b, &v);
    else if (auto* i = std::get_if<std::int64_t>(&value))
      s = napi_create_int64(env, *i, &v);
    else
      s = napi_create_string_utf8(env, std::get<std::string>(value).data(), std::get<std::string>(value).size(), &v);
    if (s != napi_ok) return fail(s, "Failed to create a log field value");
    VORN_TRY(napi_value key, make_string(env, name));
    if (s = napi_set_property(env, fields, key, v); s != napi_ok) return fail(s, "Failed to set a log field");
  }
  VORN_TRY(napi_value level, make_string(env, trace::level_name(r.level)));
  VORN_TRY(napi_value target, make_string(env, r.target));
  VORN_TRY(napi_value message, make_string(env, r.message));
  napi_value timestamp = nullptr;
  if (napi_status s = napi_create_double(env, r.timestamp, &timestamp); s != napi_ok)
    return fail(s, "Failed to create the log timestamp");
  napi_value object = nullptr;
  if (napi_status s = napi_create_object(env, &object); s != napi_ok) return fail(s, "Failed to create a log record");
  auto attrs = static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  napi_property_descriptor props[] = {
      {"level", nullptr, nullptr, nullptr, nullptr, level, attrs, nullptr},
      {"target", nullptr, nullptr, nullptr, nullptr, target, attrs, nullptr},
      {"message", nullptr, nullptr, nullptr, nullptr, message, attrs, nullptr},
      {"timestamp", nullptr, nullptr, nullptr, nullptr, timestamp, attrs, nullptr},
      {"fields", nullptr, nullptr, nullptr, nullptr, fields, attrs, nullptr},
  };
  if (napi_status s = napi_define_properties(env, object, 5, props); s != napi_ok)
    return fail(s, "Failed to define the log record's properties");
  return object;
}

void deliver_log_record(napi_env env, napi_value js_callback, void* /*context*/, void* data) {
  // Takes ownership of the record posted by `on_event`, so it is freed on every path below,
  // teardown included.
  std::unique_ptr<LogRecord> record(static_cast<LogRecord*>(data));
  // Env or callback is null when the thread-safe function is being torn down; the record is only
  // freed.
  if (env == nullptr || js_callback == nullptr) return;  // teardown
  auto object = record_object(env, *record);
  if (!object) return;
  napi_value undefined = nullptr, result = nullptr;
  napi_get_undefined(env, &undefined);
  napi_value arg = *object;
  // If the callback throws, its pending exception is cleared and re-raised as an uncaught
  // exception. Any other call failure raises a generic error instead.
  if (napi_call_function(env, undefined, js_callback, 1, &arg, &result) == napi_ok) return;
  bool pending = false;
  napi_value error = nullptr;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_get_and_clear_last_exception(env, &error);
  } else {
    error = make_error_object(env, BindingError::generic("Call JavaScript callback failed in threadsafe function"));
  }
  raise_uncaught(env, error);
}

class JsTelemetryLayer : public trace::Layer {
 public:
  // Its spans serve only to find an event's instance, whose span is INFO:
  // the DEBUG and TRACE spans of hot paths are then never made.
  trace::Level min_span_level() const override { return trace::Level::Info; }
  // Only a span whose instance field holds an unsigned 64-bit value gets a tag. Other spans stay
  // untagged, and events inside them reach the tagged ancestor.
  void on_new_span(const trace::SpanRecord& span) override {
    auto v = span.field_value(kInstanceField);
    if (!v) return;
    if (auto* id = std::get_if<std::uint64_t>(&*v)) span.set_tag(*id);
  }

  void on_event(const trace::EventRecord& event) override {
    const trace::SpanRecord* s = event.span.get();
    std::optional<std::uint64_t> tag;
    while (s != nullptr && !(tag = s->tag())) s = s->parent().get();
    if (!tag) return;
    auto sink = sinks().get(*tag);
    if (!sink) return;
    if (static_cast<int>(event.level) < (*sink)->level) return;
    auto record = std::make_unique<LogRecord>(build_record(event));
    // When the call takes the record, ownership passes to `deliver_log_record`. Otherwise the
    // `unique_ptr` frees it here.
    if ((*sink)->callback->call(record.get())) record.release();
  }
};

}  // namespace

void ensure_subscriber() {
  static std::once_flag once;
  // Installs the layer once per process; the result of installing is discarded.
  std::call_once(once, [] { (void)trace::install_subscriber({std::make_shared<JsTelemetryLayer>()}); });
}

// "debug" gives 1, "info" 2 and "error" 4. An absent level or any other text (for example "DEBUG",
// since matching is exact) gives 3.
int sink_level(const std::optional<std::string>& log_level) {
  if (log_level == "debug") return 1;
  if (log_level == "info") return 2;
  if (log_level == "error") return 4;
  return 3;
}

// The moved-from object is left inactive, so its `drop` does nothing; the ID is only copied.
InstanceTelemetry::InstanceTelemetry(InstanceTelemetry&& other) noexcept
    : id_(other.id_), span_(std::move(other.span_)), active_(std::exchange(other.active_, false)) {}

// Drops this object's own sink and span before taking over the other's.
InstanceTelemetry& InstanceTelemetry::operator=(InstanceTelemetry&& other) noexcept {
  if (this != &other) {
    drop();
    id_ = other.id_;
    span_ = std::move(other.span_);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

void InstanceTelemetry::drop() {
  // `active_` is cleared first, so repeated calls and moved-from objects do nothing.
  if (!active_) return;
  active_ = false;
  // After removal `on_event` can no longer find the sink; the thread-safe function is then
  // released.
  if (auto sink = sinks().remove(id_)) (*sink)->callback->release();
  // Replacing the span with an empty one closes the instance span.
  span_ = trace::Span();
}

Result<InstanceTelemetry, BindingError> register_instance_telemetry(napi_env env, std::uint64_t id,
                                                                    napi_value callback,
                                                                    const std::optional<std::string>& log_level) {
  // Opened at INFO to match `min_span_level`; the ID field becomes the span's tag in
  // `on_new_span`.
  trace::Span span = trace::Span::open("vorn_fs", "vorn_napi::telemetry", trace::Level::Info,
                                       {trace::field(kInstanceField, id)});
  int level = sink_level(log_level);
  VORN_TRY(std::shared_ptr<ThreadsafeFunction> fn,
           ThreadsafeFunction::create(env, callback, "vorn_log_callback", &deliver_log_record, nullptr));
  // Unreferenced, so a registered log callback does not by itself keep the event loop alive.
  fn->unref(env);
  // Reached only after the function was created, so a failed create leaves no sink and no
  // `InstanceTelemetry`.
  sinks().insert(id, std::make_shared<TelemetrySink>(TelemetrySink{level, std::move(fn)}));
  return InstanceTelemetry(id, std::move(span));
}

}  // namespace vorn::napi
