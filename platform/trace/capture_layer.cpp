#include "platform/trace/capture_layer.hpp"

#include <algorithm>
#include <mutex>

namespace vorn::platform::trace {

void CaptureLayer::on_new_span(const SpanRecord& span) {
  CapturedSpan captured{span.id(),
                        span.parent() ? span.parent()->id() : 0,
                        std::string(span.name()),
                        std::string(span.target()),
                        span.level(),
                        span.fields()};
  std::lock_guard lock(mutex_);
  new_spans_.push_back(std::move(captured));
}

void CaptureLayer::on_event(const EventRecord& event) {
  CapturedEvent captured{event.level,
                         std::string(event.target),
                         std::string(event.message),
                         std::vector<Field>(event.fields.begin(), event.fields.end()),
                         event.span,
                         {},
                         std::this_thread::get_id()};
  for (const SpanRecord* s = event.span.get(); s; s = s->parent().get()) captured.spans.emplace_back(s->name());
  std::reverse(captured.spans.begin(), captured.spans.end());
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(captured));
}

std::vector<CapturedEvent> CaptureLayer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<CapturedEvent> CaptureLayer::events_for(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_)
    if (e.target == target) out.push_back(e);
  return out;
}

std::vector<CapturedSpan> CaptureLayer::new_spans() const {
  std::lock_guard lock(mutex_);
  return new_spans_;
}

void CaptureLayer::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  new_spans_.clear();
}

std::shared_ptr<CaptureLayer> install_test_capture() {
  static const std::shared_ptr<CaptureLayer> layer = [] {
    auto capture = std::make_shared<CaptureLayer>();
    return install_subscriber({capture}) ? capture : nullptr;
  }();
  return layer;
}

}  // namespace vorn::platform::trace
