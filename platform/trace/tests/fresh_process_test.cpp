// Behaviour of a process where nobody installed a subscriber, or where the
// subscriber is of the test's choosing. The subscriber is process-wide and
// installed once, so each case runs in a child process of its own (a death
// test in the "threadsafe" style re-runs only that test in the child).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "alloc_counter.hpp"
#include "platform/trace/capture_layer.hpp"
#include "platform/trace/context.hpp"
#include "platform/trace/event.hpp"
#include "platform/trace/subscriber.hpp"

namespace vorn::platform::trace {
namespace {

class FreshProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FreshProcess, NobodyListeningMakesEventsAndSpansFree) {
  EXPECT_EXIT(
      {
        unsetenv("VORN_LOG");
        int code = 0;
        for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error})
          if (enabled(l)) code |= 1;
        if (Span::open("s", "t", Level::Error)) code |= 2;
        start_counting_allocations();
        event(Level::Error, "test::fresh", "nobody hears this", {field("n", 1), field("ok", true)});
        if (stop_counting_allocations() != 0) code |= 4;
        std::fflush(stderr);
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(FreshProcess, VornLogPrintsEventsAtOrAboveItsLevelToStderr) {
  EXPECT_EXIT(
      {
        setenv("VORN_LOG", "Info", 1);
        int code = enabled(Level::Info) && !enabled(Level::Debug) ? 0 : 1;
        Span span = Span::open("op", "test::fresh", Level::Info, {field("k", 1)});
        SpanGuard guard(span);
        event(Level::Debug, "test::fresh", "hidden");
        event(Level::Warn, "test::fresh", "shown", {field("n", 2)});
        std::fflush(stderr);
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "^WARN test::fresh: op\\{k=1\\}: shown n=2\n$");
}

TEST_F(FreshProcess, UnknownVornLogLevelPrintsNothing) {
  EXPECT_EXIT(
      {
        setenv("VORN_LOG", "loud", 1);
        event(Level::Error, "test::fresh", "not printed");
        std::fflush(stderr);
        std::_Exit(enabled(Level::Error) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

class ThrowingLayer : public Layer {
 public:
  Level min_level() const override { return Level::Warn; }
  void on_new_span(const SpanRecord&) override { throw std::runtime_error("span"); }
  void on_event(const EventRecord&) override { throw std::runtime_error("event"); }
};

class LevelLayer : public CaptureLayer {
 public:
  Level min_level() const override { return Level::Warn; }
};

TEST_F(FreshProcess, InstalledLayersGetOnlyTheirLevelsAndThrowingLayersAreContained) {
  EXPECT_EXIT(
      {
        unsetenv("VORN_LOG");
        auto capture = std::make_shared<LevelLayer>();
        int code = 0;
        if (!install_subscriber({std::make_shared<ThrowingLayer>(), capture})) code |= 1;
        if (install_test_capture() != nullptr) code |= 2;  // taken already
        if (enabled(Level::Info) || !enabled(Level::Warn)) code |= 4;
        Span warn_span = Span::open("w", "test::fresh", Level::Warn);  // thrown at by the first layer
        if (!warn_span) code |= 8;
        event(Level::Error, "test::fresh", "thrown at");
        event(Level::Info, "test::fresh", "below every layer");
        // The throwing layer comes first; the capture still gets what its
        // level takes.
        auto evs = capture->events();
        if (evs.size() != 1 || evs[0].message != "thrown at") code |= 16;
        auto spans = capture->new_spans();
        if (spans.size() != 1 || spans[0].name != "w") code |= 32;
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// A layer that takes every event but only INFO spans and above.
class FewSpansLayer : public CaptureLayer {
 public:
  Level min_span_level() const override { return Level::Info; }
};

// Spans below every layer's span level open absent, so hot paths never make
// them; an event inside one belongs to the nearest span taken, and is still
// delivered at its own level.
TEST_F(FreshProcess, SpansBelowEveryLayersSpanLevelAreAbsentAndEventsKeepTheirOuterSpan) {
  EXPECT_EXIT(
      {
        unsetenv("VORN_LOG");
        auto capture = std::make_shared<FewSpansLayer>();
        int code = 0;
        if (!install_subscriber({capture})) code |= 1;
        if (!enabled(Level::Trace) || span_enabled(Level::Debug) || !span_enabled(Level::Info)) code |= 2;
        Span outer = Span::open("instance", "test::fresh", Level::Info);
        SpanGuard outer_guard(outer);
        Span inner = Span::open("hot", "test::fresh", Level::Debug, {field("k", 1)});
        SpanGuard inner_guard(inner);
        if (!outer || inner) code |= 4;
        event(Level::Debug, "test::fresh", "deep");
        auto evs = capture->events();
        if (evs.size() != 1 || evs[0].spans != std::vector<std::string>{"instance"}) code |= 8;
        // Costly fields are made only for a span some layer takes.
        int made = 0;
        const auto fields = [&made] {
          ++made;
          return std::vector<Field>{field("id", "a1b2")};
        };
        Span lazy_hot = Span::open_with("lazy hot", "test::fresh", Level::Debug, fields);
        Span lazy_taken = Span::open_with("lazy taken", "test::fresh", Level::Info, fields);
        if (lazy_hot || !lazy_taken || made != 1 || lazy_taken->field_value("id") != Value(std::string("a1b2")))
          code |= 32;
        auto spans = capture->new_spans();
        if (spans.size() != 2 || spans[0].name != "instance" || spans[1].name != "lazy taken") code |= 16;
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// VORN_LOG's stderr layer prints the spans of its events: at its level they
// open whatever the installed layers take.
TEST_F(FreshProcess, VornLogKeepsSpansAtItsLevel) {
  EXPECT_EXIT(
      {
        setenv("VORN_LOG", "Debug", 1);
        int code = 0;
        if (!install_subscriber({std::make_shared<FewSpansLayer>()})) code |= 1;
        if (!span_enabled(Level::Debug) || span_enabled(Level::Trace)) code |= 2;
        Span inner = Span::open("hot", "test::fresh", Level::Debug, {field("k", 1)});
        SpanGuard guard(inner);
        event(Level::Warn, "test::fresh", "shown");
        std::fflush(stderr);
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "^WARN test::fresh: hot\\{k=1\\}: shown\n$");
}

}  // namespace
}  // namespace vorn::platform::trace
