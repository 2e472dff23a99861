/*
 * Unit tests for the argument checks and conversions the binding shares. They cover number text
 * for messages, cutting of shown text, numeric range checks, revision arguments, epoch-millisecond
 * conversions both ways, API base URL trimming and status names. Each test pins both the accepted
 * values and the exact invalid-argument message a rejected value produces, so a change in wording
 * or rounding shows up here.
 */
#include "vorn_napi/checks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vorn_napi/js_config.hpp"

namespace vorn::napi {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ChecksTest, NumberText) {
  EXPECT_EQ(number_text(-1), "-1");
  EXPECT_EQ(number_text(-0.5), "-0.5");
  EXPECT_EQ(number_text(0.5), "0.5");
  // 1e21 is written in full digits, not in exponent form; NaN and the infinities get their own
  // words.
  EXPECT_EQ(number_text(1e21), "1000000000000000000000");
  EXPECT_EQ(number_text(std::nan("")), "NaN");
  EXPECT_EQ(number_text(kInf), "inf");
  EXPECT_EQ(number_text(-kInf), "-inf");
}

TEST(ChecksTest, ShownTextIsCutAtACharacterBoundary) {
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    std::string text, shown;
  };
  // Text longer than 32 bytes is cut to its first 32 bytes plus "...", and 32 bytes or fewer are
  // shown whole. With 30 x's the two-byte character ends on byte 32, so it is kept.
  const Case cases[] = {
      {"", ""},
      {std::string(32, 'x'), std::string(32, 'x')},
      {std::string(33, 'x'), std::string(32, 'x') + "..."},
      {std::string(1 << 20, 'x'), std::string(32, 'x') + "..."},
      {"x" + std::string(40, 'y'), "x" + std::string(31, 'y') + "..."},
      // A two-byte character across the 32nd byte is left out whole.
      {std::string(31, 'x') + e_acute + "z", std::string(31, 'x') + "..."},
      {std::string(30, 'x') + e_acute + "z", std::string(30, 'x') + e_acute + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_text(c.text), c.shown) << c.text.size();
}

TEST(ChecksTest, NonNegativeFinite) {
  // Fractions are cut toward zero (2.9 gives 2), -0 counts as zero, and a finite value beyond the
  // uint64 range saturates to its maximum.
  EXPECT_EQ(non_negative_finite("n", -0.0), 0u);
  EXPECT_EQ(non_negative_finite("n", 2.9), 2u);
  EXPECT_EQ(non_negative_finite("n", 1.9), 1u);
  EXPECT_EQ(non_negative_finite("n", 1e30), std::numeric_limits<std::uint64_t>::max());
  for (auto [x, shown] : {std::pair{-1.0, "-1"}, std::pair{-0.5, "-0.5"}, std::pair{std::nan(""), "NaN"},
                          std::pair{kInf, "inf"}, std::pair{-kInf, "-inf"}}) {
    SCOPED_TRACE(shown);
    auto r = non_negative_finite("disk_cache.max_size_bytes", x);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BindingError::invalid_arg(fmt::format(
                             "disk_cache.max_size_bytes must be a non-negative finite number, got {}", shown)));
  }
}

// Regression: chmod took any number, -1 becoming 0o37777777777 and
// 2^32 + 0o755 becoming 0o755. A whole st_mode (0o100644) passes.
TEST(ChecksTest, FileModeIsA32BitInteger) {
  // 493 is 0755 and 33188 is 0100644 written in decimal; 4294967295 is the largest mode accepted.
  for (auto [x, want] : {std::pair{0.0, 0u}, std::pair{-0.0, 0u}, std::pair{493.0, 0755u}, std::pair{4095.0, 07777u},
                         std::pair{33188.0, 0100644u}, std::pair{4294967295.0, 0xffffffffu}}) {
    SCOPED_TRACE(x);
    auto r = file_mode(x);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, want);
  }
  // Fractions, negatives, NaN, infinities and anything above 2^32 - 1 are refused. 2^32 + 0755 is
  // 4294967789 and is rejected rather than wrapped.
  for (auto [x, shown] : {std::pair{-1.0, "-1"}, std::pair{std::nan(""), "NaN"}, std::pair{kInf, "inf"},
                          std::pair{-kInf, "-inf"}, std::pair{0.5, "0.5"}, std::pair{493.5, "493.5"},
                          std::pair{1e20, "100000000000000000000"}, std::pair{4294967296.0 + 0755, "4294967789"}}) {
    SCOPED_TRACE(shown);
    auto r = file_mode(x);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              BindingError::invalid_arg(fmt::format("mode must be an integer from 0 to 4294967295, got {}", shown)));
  }
}

TEST(ChecksTest, RevisionArg) {
  // Neither argument gives no revision, while an empty bookmark is kept as a bookmark rather than
  // treated as absent.
  EXPECT_EQ(revision_arg(std::nullopt, std::nullopt).value(), std::optional<sdk::Rev>());
  EXPECT_EQ(revision_arg(std::string(""), std::nullopt).value(), std::optional<sdk::Rev>(sdk::Rev::Bookmark{""}));
  EXPECT_EQ(revision_arg(std::string("main"), std::string("bad")).error(),
            BindingError::invalid_arg("bookmark and change_id are mutually exclusive"));
  // Three characters count as one byte in the message, against the 16 bytes a change ID needs.
  EXPECT_EQ(revision_arg(std::nullopt, std::string("abc")).error(),
            BindingError::invalid_arg("invalid reverse-hex change ID 'abc': expected 16 bytes, got 1"));
  // 32 'z' characters are accepted and equal the default-constructed ChangeId. Putting 'a' at
  // index 5 makes the ID invalid, and the message names that character.
  std::string id(32, 'z');
  auto ok = revision_arg(std::nullopt, id);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::optional<sdk::Rev>(sdk::Rev::Change{sdk::ChangeId()}));
  id[5] = 'a';
  EXPECT_EQ(revision_arg(std::nullopt, id).error(),
            BindingError::invalid_arg(fmt::format("invalid reverse-hex change ID '{}': invalid character: a", id)));
}

TEST(ChecksTest, EpochMillisToTime) {
  EXPECT_EQ(epoch_millis_to_time(-0.0), (EpochTime{0, 0}));
  // 1500.5 ms splits into 1 s and 500500000 ns, and 999.9999999 ms rounds up to a whole second.
  EXPECT_EQ(epoch_millis_to_time(1500.5), (EpochTime{1, 500500000}));
  EXPECT_EQ(epoch_millis_to_time(999.9999999), (EpochTime{1, 0}));
  struct Case {
    double ms;
    const char* message;
  } cases[] = {
      {-1, "invalid epoch_millis -1: cannot convert float seconds to Duration: value is negative"},
      {-kInf, "invalid epoch_millis -inf: cannot convert float seconds to Duration: value is negative"},
      {std::nan(""),
       "invalid epoch_millis NaN: cannot convert float seconds to Duration: value is either too big or NaN"},
      {kInf, "invalid epoch_millis inf: cannot convert float seconds to Duration: value is either too big or NaN"},
      {1.8446744073709552e22,
       "invalid epoch_millis 18446744073709551616000: cannot convert float seconds to Duration: value is either too "
       "big or NaN"},
      // 2^63 seconds and more are refused, and so is every time the system
      // clock cannot hold (2^63 - 1 nanoseconds after the epoch and later).
      {9.223372036854775808e21,
       "invalid epoch_millis 9223372036854775808000: time is out of range: times are kept "
       "in nanoseconds since 1970 and end at 2262-04-11T23:47:16.854775807Z"},
      {9223372036855.0,
       "invalid epoch_millis 9223372036855: time is out of range: times are kept in nanoseconds "
       "since 1970 and end at 2262-04-11T23:47:16.854775807Z"},
  };
  // Negative values, NaN and infinities fail the seconds conversion. Values at or past 2^63 s, or
  // past the clock's last nanosecond, fail as out of range. Each message shows the input in full
  // digits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = epoch_millis_to_time(c.ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BindingError::invalid_arg(c.message));
  }
  // 9223372036500 ms lies just inside the clock's range, so it converts and maps to exactly
  // 9223372036500000000 ns.
  auto late = epoch_millis_to_time(9223372036500.0);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, (EpochTime{9223372036, 500000000}));
  EXPECT_EQ(to_system_time(*late).time_since_epoch(), std::chrono::nanoseconds(9223372036500000000));
  EXPECT_EQ(to_system_time(EpochTime{1, 500500000}).time_since_epoch(), std::chrono::nanoseconds(1500500000));
}

TEST(ChecksTest, EpochMillisOfClockTimes) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  // Times before the epoch, even by one nanosecond, give 0. Other times give seconds as a double
  // times 1000, so 1 ns gives 1e-6.
  struct Case {
    system_clock::time_point t;
    double ms;
  } cases[] = {
      {system_clock::time_point(), 0},
      {system_clock::time_point(nanoseconds(-1)), 0},
      {system_clock::time_point(std::chrono::seconds(-5)), 0},
      {system_clock::time_point(nanoseconds(1500000000)), 1500},
      {system_clock::time_point(nanoseconds(1)), (1 / 1e9) * 1000},
      {system_clock::time_point(nanoseconds(1700000000123456789)), (1700000000.0 + 123456789 / 1e9) * 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t.time_since_epoch().count());
    EXPECT_EQ(epoch_millis_of(c.t), c.ms);
  }
}

// Only one trailing "/v1" is removed, and only when it ends the text. A trailing slash stops the
// trim, "/v1" alone becomes empty and a bare "v1" stays.
TEST(ChecksTest, ApiBaseUrlLosesOneTrailingV1) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"https://h/v1", "https://h"}, {"https://h/v1/v1", "https://h/v1"}, {"https://h/v1/", "https://h/v1/"},
               {"/v1", ""},                   {"v1", "v1"},                       {"https://h", "https://h"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_api_base_url(c.in), c.out);
  }
}

// Status numbers map to their names, with 0 as Ok and 23 as Unknown.
TEST(ChecksTest, StatusTexts) {
  EXPECT_EQ(status_text(status_from_number(1)), "InvalidArg");
  EXPECT_EQ(status_text(status_from_number(3)), "StringExpected");
  EXPECT_EQ(status_text(status_from_number(9)), "GenericFailure");
  EXPECT_EQ(status_text(status_from_number(22)), "NoExternalBuffersAllowed");
  EXPECT_EQ(status_text(status_from_number(23)), "Unknown");
  EXPECT_EQ(status_text(status_from_number(0)), "Ok");
}

}  // namespace
}  // namespace vorn::napi
