/*
 * Reads RFC 3339 text strictly left to right with a small scanner over fixed-width digit runs and
 * single separator characters, stopping at the first failure with one of four message texts.
 * Calendar and clock ranges are checked only after the whole text has been consumed. The result is
 * a UTC instant: the local wall time minus the offset. display writes that instant back in UTC
 * with a 'Z' suffix and trims the trailing zeros of the fraction, and debug_fmt reuses display's
 * text.
 */
#include "sdk/generated/date_time.hpp"

#include <fmt/format.h>

namespace vorn::sdk::rest_api {
namespace {

using namespace std::chrono;

// The cursor i_ only moves forward. Each reader tells end of input apart from a wrong character so
// the two get different messages.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Reads exactly n digits.
  Result<int, std::string> digits(int n) {
    // No sign is accepted, and the width is exact: digits(4) on "2024-" gives 2024 and stops at
    // the '-'.
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (i_ >= s_.size()) return Err(std::string("premature end of input"));
      char c = s_[i_];
      if (c < '0' || c > '9') return Err(std::string("input contains invalid characters"));
      v = v * 10 + (c - '0');
      ++i_;
    }
    return v;
  }

  // Consumes one of `chars` (case as given).
  Result<char, std::string> one_of(std::string_view chars) {
    if (i_ >= s_.size()) return Err(std::string("premature end of input"));
    char c = s_[i_];
    if (chars.find(c) == std::string_view::npos) return Err(std::string("input contains invalid characters"));
    ++i_;
    return c;
  }

  bool peek_is(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool peek_digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
  // take does no bounds check. It is called only after peek_is or peek_digit has confirmed a
  // character.
  char take() { return s_[i_++]; }
  bool done() const { return i_ >= s_.size(); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<UtcDateTime, std::string> UtcDateTime::parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  VORN_TRY(int y, sc.digits(4));
  VORN_TRY_VOID(sc.one_of("-"));
  VORN_TRY(int mo, sc.digits(2));
  VORN_TRY_VOID(sc.one_of("-"));
  VORN_TRY(int d, sc.digits(2));
  VORN_TRY_VOID(sc.one_of("Tt"));
  VORN_TRY(int h, sc.digits(2));
  VORN_TRY_VOID(sc.one_of(":"));
  VORN_TRY(int mi, sc.digits(2));
  VORN_TRY_VOID(sc.one_of(":"));
  VORN_TRY(int s, sc.digits(2));
  std::uint32_t nanos = 0;
  // The fraction is optional, but a '.' must be followed by at least one digit.
  if (sc.peek_is('.')) {
    sc.take();
    if (!sc.peek_digit()) {
      if (sc.done()) return Err(std::string("premature end of input"));
      return Err(std::string("input contains invalid characters"));
    }
    // The first fraction digit is worth 10^8 ns, so ".5" gives 500'000'000. After nine digits the
    // scale has reached 0, so any further digits are still consumed but add nothing.
    std::uint32_t scale = 100'000'000;
    while (sc.peek_digit()) {
      nanos += static_cast<std::uint32_t>(sc.take() - '0') * scale;
      scale /= 10;
    }
  }
  VORN_TRY(char zone, sc.one_of("Zz+-"));
  int offset_minutes = 0;
  if (zone == '+' || zone == '-') {
    VORN_TRY(int oh, sc.digits(2));
    VORN_TRY_VOID(sc.one_of(":"));
    VORN_TRY(int om, sc.digits(2));
    // The offset hours and minutes are range-checked here, before the trailing-input check.
    if (oh > 23 || om > 59) return Err(std::string("input is out of range"));
    // "+05:30" gives 330 minutes and "-08:00" gives -480.
    offset_minutes = (oh * 60 + om) * (zone == '-' ? -1 : 1);
  }
  if (!sc.done()) return Err(std::string("trailing input"));

  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ymd.ok() rejects a day that the month does not have, such as 2023-02-29. A second of 60 passes
  // this check, and adding it carries the time into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return Err(std::string("input is out of range"));
  sys_seconds local = sys_days(ymd) + hours(h) + minutes(mi) + std::chrono::seconds(s);
  // Subtracting the offset gives UTC: "10:00:00+02:00" becomes 08:00:00.
  return UtcDateTime{local - minutes(offset_minutes), nanos};
}

void UtcDateTime::display(std::string& out, bool) const {
  // floor, not truncation, so instants before 1970 still fall on the correct day and the time of
  // day stays within [0, 86400) seconds.
  sys_days day_point = floor<days>(seconds);
  year_month_day ymd(day_point);
  hh_mm_ss<std::chrono::seconds> tod(seconds - day_point);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                 tod.minutes().count(), tod.seconds().count());
  if (nanos != 0) {
    // nanos 500'000'000 pads to "500000000" and trims to "5". Since nanos is non-zero, a non-zero
    // digit always exists.
    std::string frac = fmt::format("{:09}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  // The original offset is not kept; output is always in UTC.
  out += 'Z';
}

void UtcDateTime::debug_fmt(platform::debug::DebugWriter& w) const {
  std::string text;
  display(text, false);
  w.write(text);
}

}  // namespace vorn::sdk::rest_api
