/*
 * Tests the colour rule, the hidden-frames switch and the rendered backtrace text. Table-driven
 * cases check each input combination, and exact expected strings pin down layout, numbering,
 * markers and escape codes.
 */
#include "vorn_backtrace/backtrace_printer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/base/tests/scoped_env.hpp"
#include "vorn_backtrace/color_choice.hpp"

namespace vorn::backtrace {
namespace {

using platform::testing::ScopedEnv;

TEST(ColorChoice, NoColorWinsThenForceColorThenTerminal) {
  struct Case {
    bool no_color, force_color, terminal, expected;
  };
  // Every row with no_color true expects false whatever the other two inputs are. With no_color
  // false, any true input gives true.
  const Case cases[] = {
      {false, false, false, false}, {false, false, true, true}, {false, true, false, true},
      {false, true, true, true},    {true, false, true, false}, {true, true, true, false},
      {true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "NO_COLOR " << c.no_color << " FORCE_COLOR " << c.force_color
                                    << " terminal " << c.terminal);
    EXPECT_EQ(choose_color(c.no_color, c.force_color, c.terminal), c.expected);
  }
}

// Both variables are unset first, so the first check depends only on whether standard error is a
// terminal. The test is skipped when it is one.
TEST(ColorChoice, ReadsTheEnvironmentEachTimeAndCountsEmptyValuesAsSet) {
  // Standard error of a test run is not a terminal.
  ScopedEnv no_color("NO_COLOR", std::nullopt);
  ScopedEnv force_color("FORCE_COLOR", std::nullopt);
  if (::isatty(2)) GTEST_SKIP() << "standard error is a terminal";
  EXPECT_FALSE(stderr_color_enabled());
  {
    // An empty value still counts as set, because only presence is tested.
    ScopedEnv force("FORCE_COLOR", "");
    EXPECT_TRUE(stderr_color_enabled());
    // NO_COLOR is added while FORCE_COLOR is still set, showing that NO_COLOR takes precedence.
    ScopedEnv none("NO_COLOR", "");
    EXPECT_FALSE(stderr_color_enabled());
  }
  // Both scoped values are gone again, and the result is false, so the environment is read on each
  // call rather than cached.
  EXPECT_FALSE(stderr_color_enabled());
}

TEST(ShowHiddenFrames, OnlyYOneAndOnTurnItOn) {
  struct Case {
    const char* value;
    bool expected;
  };
  // Includes near misses ("0", "no", "ON", "yes") to show that only the three exact strings enable
  // the full view.
  const Case cases[] = {{nullptr, false}, {"", false},   {"y", true},   {"1", true},  {"on", true},
                        {"0", false},     {"no", false}, {"ON", false}, {"yes", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    EXPECT_EQ(show_hidden_frames(c.value), c.expected);
  }
}

std::vector<Frame> sample_frames() {
  return {
      {"backward::StackTraceImpl::load_here(unsigned long)", "/usr/include/backward.hpp", 870, true},
      {"vorn::backtrace::on_signal(int, siginfo_t*, void*)", "", 0, true},
      {"", "", 0, true},
      {"crash(int)", "/src/crash.cpp", 12, false},
      {"", "", 0, false},
      {"main", "/src/main.cpp", 0, false},
      {"vorn::backtrace::on_terminate()", "/src/t.cpp", 3, true},
  };
}

// Shown frames keep their original indices 3 to 5, and the two hidden runs become a plural marker
// and a singular one.
TEST(RenderBacktrace, CollapsesEachRunOfHiddenFramesIntoOneMarker) {
  EXPECT_EQ(render_backtrace(sample_frames(), {.color = false, .show_hidden = false}),
            "BACKTRACE (most recent call first)\n"
            "      ... 3 frames of the crash reporter hidden (VORN_BACKTRACE_FULL=1 shows them) ...\n"
            "   3: crash(int)\n"
            "        at /src/crash.cpp:12\n"
            "   4: <unknown>\n"
            "   5: main\n"
            "        at /src/main.cpp\n"
            "      ... 1 frame of the crash reporter hidden (VORN_BACKTRACE_FULL=1 shows them) ...\n");
}

// With show_hidden set, no marker appears and hidden frames print with their own numbers,
// including unnamed ones.
TEST(RenderBacktrace, FullViewShowsEveryFrameWithoutMarkers) {
  const std::string text = render_backtrace(sample_frames(), {.color = false, .show_hidden = true});
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("   0: backward::StackTraceImpl::load_here(unsigned long)\n"
                      "        at /usr/include/backward.hpp:870\n"
                      "   1: vorn::backtrace::on_signal(int, siginfo_t*, void*)\n"
                      "   2: <unknown>\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("   6: vorn::backtrace::on_terminate()\n"), std::string::npos) << text;
}

// Only the header word, names, places and markers are wrapped in colour codes. The frame number,
// "at " and the header suffix stay plain.
TEST(RenderBacktrace, ColourWrapsHeaderNamesPlacesAndMarkersOnly) {
  const std::vector<Frame> frames = {{"", "", 0, true}, {"crash(int)", "/src/crash.cpp", 12, false}};
  EXPECT_EQ(render_backtrace(frames, {.color = true, .show_hidden = false}),
            "\x1b[1;36mBACKTRACE\x1b[0m (most recent call first)\n"
            "      \x1b[36m... 1 frame of the crash reporter hidden (VORN_BACKTRACE_FULL=1 shows them) ...\x1b[0m\n"
            "   1: \x1b[32mcrash(int)\x1b[0m\n"
            "        at \x1b[35m/src/crash.cpp:12\x1b[0m\n");
}

// An empty span stops after the header with the placeholder line, and no marker is written.
TEST(RenderBacktrace, EmptyCaptureSaysSo) {
  EXPECT_EQ(render_backtrace({}, {.color = false, .show_hidden = false}),
            "BACKTRACE (most recent call first)\n      <empty backtrace>\n");
}

}  // namespace
}  // namespace vorn::backtrace
