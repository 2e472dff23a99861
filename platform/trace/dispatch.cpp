// The process-wide subscriber: installed layers, the VORN_LOG stderr layer,
// and the threshold that makes uninteresting spans and events free.
#include "platform/trace/dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/trace/context.hpp"
#include "platform/trace/event.hpp"
#include "platform/trace/subscriber.hpp"

namespace vorn::platform::trace {

namespace {

// Level values run from 0 to 4, so a threshold of 5 lets no event or span through until VORN_LOG
// or a layer lowers it.
constexpr int kNobody = 5;  // above every level

// Three parallel vectors indexed alike: layer i has the minimum event level min_levels[i] and the
// minimum span level min_span_levels[i].
struct Installed {
  std::vector<std::shared_ptr<Layer>> layers;
  std::vector<Level> min_levels;       // per layer, read once
  std::vector<Level> min_span_levels;  // per layer, read once
};

// VORN_LOG is read once, e.g. "warn" gives a stderr level of Warn and both thresholds 3; an unset
// or unknown value leaves both at kNobody.
struct State {
  State() {
    const char* env = std::getenv("VORN_LOG");
    if (env) stderr_level = parse_level(env);
    threshold.store(stderr_level ? static_cast<int>(*stderr_level) : kNobody, std::memory_order_relaxed);
    span_threshold.store(threshold.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  // Constant after construction.
  std::optional<Level> stderr_level;
  // Lowest level anybody takes; only ever lowered.
  std::atomic<int> threshold{kNobody};
  // The same for spans (the stderr layer prints the spans of its events).
  std::atomic<int> span_threshold{kNobody};
  // Set once, never freed: layers live until the process ends.
  std::atomic<const Installed*> installed{nullptr};
  std::mutex install_mutex;  // serialises install_subscriber
};

State& state() {
  static State s;
  return s;
}

// Runs one layer's call; a layer that throws loses that one call and the
// emitter and the other layers carry on.
template <class F>
void guarded(F&& f) noexcept {
  // Every exception is swallowed, because one escaping the noexcept wrapper would terminate the
  // process.
  try {
    f();
  } catch (...) {
  }
}

bool takes(Level level, Level min) { return static_cast<int>(level) >= static_cast<int>(min); }

// The newline is added first so that each event goes out in a single fwrite call.
void write_stderr(const EventRecord& ev) {
  std::string line = format_event_line(ev);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Fields still Empty are skipped, open precedes only the first shown field, and close is added
// only when some field was shown, so a span with no recorded fields prints just its name.
void append_fields(std::string& out, std::span<const Field> fields, std::string_view open, std::string_view close) {
  bool first = true;
  for (const Field& f : fields) {
    if (std::holds_alternative<Empty>(f.value)) continue;
    out += first ? open : std::string_view(" ");
    first = false;
    out += f.name;
    out += '=';
    append_value(out, f.value);
  }
  if (!first) out += close;
}

}  // namespace

Layer::~Layer() = default;

bool enabled(Level level) { return static_cast<int>(level) >= state().threshold.load(std::memory_order_relaxed); }

bool span_enabled(Level level) {
  return static_cast<int>(level) >= state().span_threshold.load(std::memory_order_relaxed);
}

// The threshold check comes first, so an event that nobody takes returns before the record is
// built or the current span is read.
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  State& s = state();
  if (static_cast<int>(level) < s.threshold.load(std::memory_order_relaxed)) return;
  EventRecord ev{level, target, message, std::span<const Field>(fields.begin(), fields.size()), current_span()};
  // The stderr layer checks its own level, since an installed layer may have lowered the shared
  // threshold: with VORN_LOG=warn and a Debug layer, an Info event reaches only that layer.
  if (s.stderr_level && takes(level, *s.stderr_level)) guarded([&] { write_stderr(ev); });
  if (const Installed* in = s.installed.load(std::memory_order_acquire)) {
    for (std::size_t i = 0; i < in->layers.size(); ++i)
      if (takes(level, in->min_levels[i])) guarded([&] { in->layers[i]->on_event(ev); });
  }
}

// Installs once: a second call returns false and keeps the first set, and null layers are dropped;
// the thresholds start from the current values, which already include VORN_LOG, and can only go
// down.
bool install_subscriber(std::vector<std::shared_ptr<Layer>> layers) {
  State& s = state();
  std::lock_guard lock(s.install_mutex);
  if (s.installed.load(std::memory_order_acquire)) return false;
  auto* in = new Installed();
  int lowest = s.threshold.load(std::memory_order_relaxed);
  int lowest_span = s.span_threshold.load(std::memory_order_relaxed);
  for (auto& layer : layers) {
    if (!layer) continue;
    Level min = layer->min_level();
    Level min_span = layer->min_span_level();
    lowest = std::min(lowest, static_cast<int>(min));
    lowest_span = std::min(lowest_span, static_cast<int>(min_span));
    in->min_levels.push_back(min);
    in->min_span_levels.push_back(min_span);
    in->layers.push_back(std::move(layer));
  }
  s.installed.store(in, std::memory_order_release);
  s.threshold.store(lowest, std::memory_order_relaxed);
  s.span_threshold.store(lowest_span, std::memory_order_relaxed);
  return true;
}

// Parents are gathered innermost first and printed outermost first: spans outer{a=1} and inner
// with an Info event "blob read" and size=3 give "INFO vorn_core::vorn_ll: outer{a=1}:inner: blob
// read size=3".
std::string format_event_line(const EventRecord& ev) {
  std::string out;
  out += level_name(ev.level);
  out += ' ';
  out += ev.target;
  out += ':';
  std::vector<const SpanRecord*> chain;
  for (const SpanRecord* s = ev.span.get(); s; s = s->parent().get()) chain.push_back(s);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += it == chain.rbegin() ? " " : ":";
    out += (*it)->name();
    append_fields(out, (*it)->fields(), "{", "}");
  }
  if (!chain.empty()) out += ':';
  if (!ev.message.empty()) {
    out += ' ';
    out += ev.message;
  }
  append_fields(out, ev.fields, " ", "");
  return out;
}

namespace detail {

// Layers are filtered by their span minimum rather than their event minimum; the stderr layer
// never receives span openings and shows spans only through its events' parent chains.
void dispatch_new_span(const SpanRecord& span) {
  const Installed* in = state().installed.load(std::memory_order_acquire);
  if (!in) return;
  for (std::size_t i = 0; i < in->layers.size(); ++i)
    if (takes(span.level(), in->min_span_levels[i])) guarded([&] { in->layers[i]->on_new_span(span); });
}

}  // namespace detail

}  // namespace vorn::platform::trace
