// `CaptureLayer`: a layer that keeps every event and every new span, for
// tests. Thread-safe. Because the subscriber is process-wide and installed
// once, a test binary shares one capture through `install_test_capture()`
// and clears it per test.
//
// Example:
//   auto capture = install_test_capture();
//   capture->clear();
//   ...
//   auto evs = capture->events_for("my::target");
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/concurrent/guarded.hpp"
#include "platform/trace/subscriber.hpp"

namespace vorn::platform::trace {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  Span span;                       // absent outside every span
  std::vector<std::string> spans;  // names of the span chain, outermost first
  std::thread::id thread;
};

// A span as it was when it opened.
struct CapturedSpan {
  std::uint64_t id;
  std::uint64_t parent_id;  // 0 for a root
  std::string name;
  std::string target;
  Level level;
  std::vector<Field> fields;
};

class CaptureLayer : public Layer {
 public:
  void on_new_span(const SpanRecord& span) override;
  void on_event(const EventRecord& event) override;

  std::vector<CapturedEvent> events() const;
  // Events whose target is exactly `target`.
  std::vector<CapturedEvent> events_for(std::string_view target) const;
  // Spans opened since the last clear, in opening order.
  std::vector<CapturedSpan> new_spans() const;
  void clear();

 private:
  struct State {
    std::vector<CapturedEvent> events;
    std::vector<CapturedSpan> new_spans;
  };
  concurrent::Guarded<State> state_;
};

// Installs, once per process, a subscriber made of one CaptureLayer and
// returns that layer on every call; nullptr when another subscriber was
// installed first.
std::shared_ptr<CaptureLayer> install_test_capture();

}  // namespace vorn::platform::trace
