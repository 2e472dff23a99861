/*
 * Implements CaptureLayer. The two hooks copy each new span and event into owned records and
 * append them under the Guarded State. The readers return copies made under the lock, so callers
 * can inspect them while other threads keep appending. install_test_capture creates and installs
 * the layer once through a function-local static.
 */
#include "platform/trace/capture_layer.hpp"

#include <algorithm>

namespace vorn::platform::trace {

void CaptureLayer::on_new_span(const SpanRecord& span) {
  // A span without a parent gets parent_id 0.
  CapturedSpan captured{span.id(),
                        span.parent() ? span.parent()->id() : 0,
                        std::string(span.name()),
                        std::string(span.target()),
                        span.level(),
                        span.fields()};
  state_.lock()->new_spans.push_back(std::move(captured));
}

void CaptureLayer::on_event(const EventRecord& event) {
  CapturedEvent captured{event.level,
                         std::string(event.target),
                         std::string(event.message),
                         std::vector<Field>(event.fields.begin(), event.fields.end()),
                         event.span,
                         {},
                         std::this_thread::get_id()};
  // Walks from the event's span to the root; reversing puts the outermost name first, e.g.
  // {"request", "db"}.
  for (const SpanRecord* s = event.span.get(); s; s = s->parent().get()) captured.spans.emplace_back(s->name());
  std::reverse(captured.spans.begin(), captured.spans.end());
  state_.lock()->events.push_back(std::move(captured));
}

std::vector<CapturedEvent> CaptureLayer::events() const {
  // Returns a copy taken under the lock.
  return state_.with([](const State& s) { return s.events; });
}

std::vector<CapturedEvent> CaptureLayer::events_for(std::string_view target) const {
  return state_.with([&](const State& s) {
    std::vector<CapturedEvent> out;
    for (const auto& e : s.events)
      if (e.target == target) out.push_back(e);
    return out;
  });
}

std::vector<CapturedSpan> CaptureLayer::new_spans() const {
  return state_.with([](const State& s) { return s.new_spans; });
}

void CaptureLayer::clear() {
  auto s = state_.lock();
  s->events.clear();
  s->new_spans.clear();
}

std::shared_ptr<CaptureLayer> install_test_capture() {
  // Initialised once, even across threads; a failed install leaves nullptr for every later call.
  static const std::shared_ptr<CaptureLayer> layer = [] {
    auto capture = std::make_shared<CaptureLayer>();
    return install_subscriber({capture}) ? capture : nullptr;
  }();
  return layer;
}

}  // namespace vorn::platform::trace
