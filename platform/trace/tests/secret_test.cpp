/*
 * Tests that the value inside a Secret is reachable only through expose(). Display, alternate
 * display, fmt, debug, debug nested in a struct or an optional, event and span fields, and the
 * stderr line all show only the placeholder.
 */
#include "platform/trace/secret.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "capture_fixture.hpp"
#include "platform/trace/event.hpp"
#include "platform/trace/span.hpp"

namespace vorn::platform::trace {
namespace {

constexpr std::string_view kKey = "sk-live-123456";

// Nests a Secret inside a debug_fmt struct, so the tests see redaction hold when the secret is
// part of a larger value.
struct Credentials {
  std::string user;
  Secret<std::string> token;
  void debug_fmt(debug::DebugWriter& w) const {
    w.debug_struct("Credentials").field("user", user).field("token", token).finish();
  }
};

TEST(SecretText, DisplayAndDebugShowOnlyThePlaceholder) {
  Secret<std::string> key{std::string(kKey)};
  EXPECT_EQ(key.expose(), kKey);
  EXPECT_EQ(debug::display_text(key), "[redacted]");
  EXPECT_EQ(debug::display_text(key, true), "[redacted]");
  EXPECT_EQ(fmt::format("{} {:#}", key, key), "[redacted] [redacted]");
  EXPECT_EQ(debug::debug_text(key), "[redacted]");
  EXPECT_EQ(debug::debug_text(Credentials{"ann", key}), "Credentials { user: \"ann\", token: [redacted] }");
  // Pretty debug puts each field on its own indented line with a trailing comma, and the token is
  // still only the placeholder.
  EXPECT_EQ(debug::debug_text(Credentials{"ann", key}, debug::kPretty),
            "Credentials {\n    user: \"ann\",\n    token: [redacted],\n}");
  EXPECT_EQ(debug::debug_text(std::optional<Secret<std::string>>(key)), "Some([redacted])");
}

class SecretFieldTest : public CaptureTest {};

TEST_F(SecretFieldTest, EventFieldsAndSpanFieldsCarryOnlyThePlaceholder) {
  Secret<std::string> key{std::string(kKey)};
  Span span = Span::open("connect", "test::secret", Level::Info, {field("key", key)});
  event(Level::Info, "test::secret", "login",
        {field("key", key), debug_field("dbg", key), display_field("disp", key),
         debug_field("creds", Credentials{"ann", key})});

  // field() on a Secret gives a Display value and debug_field gives a Debug one, so each slot
  // checks the kind as well as the text.
  auto evs = capture_->events_for("test::secret");
  ASSERT_EQ(evs.size(), 1u);
  ASSERT_EQ(evs[0].fields.size(), 4u);
  EXPECT_EQ(evs[0].fields[0].value, Value(DisplayValue{"[redacted]"}));
  EXPECT_EQ(evs[0].fields[1].value, Value(DebugValue{"[redacted]"}));
  EXPECT_EQ(evs[0].fields[2].value, Value(DisplayValue{"[redacted]"}));
  EXPECT_EQ(evs[0].fields[3].value, Value(DebugValue{"Credentials { user: \"ann\", token: [redacted] }"}));
  EXPECT_EQ(span->field_value("key"), Value(DisplayValue{"[redacted]"}));

  // Rebuilds a record from the captured fields and the span so the stderr formatter runs on them.
  // The check is that the line holds the placeholder and never the raw kKey text.
  EventRecord record{Level::Info, "test::secret", "login", evs[0].fields, span};
  std::string line = format_event_line(record);
  EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  EXPECT_NE(line.find("[redacted]"), std::string::npos) << line;
}

}  // namespace
}  // namespace vorn::platform::trace
