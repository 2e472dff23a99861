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

}  // namespace
}  // namespace vorn::platform::trace
