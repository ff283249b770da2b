/*
 * Pins down the RFC 3339 formatters and ParseRFC3339 with literal strings, then joins the two by
 * parsing what was formatted. The formatters, apart from the UTC one, follow the process's local
 * zone, so the tests that need a known zone set it first through ScopedTZ, which changes the
 * environment of the whole process until its scope ends. The parsing tables set no zone, since an
 * accepted text carries its own offset. Many cases sit at the ends of WallTime's range and before
 * 1970, where overflow and rounding direction matter.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "base/text.h"
#include "base/tz_testing.h"

namespace base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The day counts from 1970-01-01 in UTC and may be negative, while inDay counts forward from its
// midnight. The sum is made in nanoseconds, so a day outside roughly 1677 to 2262 would overflow.
WallTime At(year_month_day d, nanoseconds inDay) {
  return WallTime(duration_cast<WallTime::duration>(sys_days(d).time_since_epoch() + inDay));
}

const WallTime kT = At(2026y / 12 / 14, 12h + 40min + 38s + 123456789ns);

TEST(RFC3339Test, FormatsInLocalZoneAndUTC) {
  // POSIX TZ rules count hours west of Greenwich, the reverse of the sign in RFC 3339: CET-1
  // prints as +01:00 and 12:40 becomes 13:40. The +14 row also moves the date, since 12:40 plus 14
  // hours is 02:40 on the 15th.
  struct Case {
    const char* tz;
    std::string_view plain, nano, millis;
  } cases[] = {
      {"UTC0", "2026-12-14T12:40:38Z", "2026-12-14T12:40:38.123456789Z", "2026-12-14T12:40:38.123Z"},
      {"CET-1", "2026-12-14T13:40:38+01:00", "2026-12-14T13:40:38.123456789+01:00",
       "2026-12-14T13:40:38.123+01:00"},
      {"<-0330>3:30", "2026-12-14T09:10:38-03:30", "2026-12-14T09:10:38.123456789-03:30",
       "2026-12-14T09:10:38.123-03:30"},
      {"<+14>-14", "2026-12-15T02:40:38+14:00", "2026-12-15T02:40:38.123456789+14:00",
       "2026-12-15T02:40:38.123+14:00"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each zone is undone before the next is set.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatRFC3339(kT), c.plain) << c.tz;
    EXPECT_EQ(FormatRFC3339Nano(kT), c.nano) << c.tz;
    EXPECT_EQ(FormatRFC3339Millis(kT), c.millis) << c.tz;
    EXPECT_EQ(FormatRFC3339UTC(kT), "2026-12-14T12:40:38Z") << c.tz;
  }
}

TEST(RFC3339Test, FractionForms) {
  ScopedTZ tz("UTC0");
  struct Case {
    // The nano form drops trailing zeros, and the point too when nothing is left, so 120ms gives
    // .12 and 0ns gives no fraction. The millis form keeps three digits, so 1ns gives .000.
    nanoseconds frac;
    std::string_view nano, millis;
  } cases[] = {
      {0ns, "2026-01-02T03:04:05Z", "2026-01-02T03:04:05.000Z"},
      {100ms, "2026-01-02T03:04:05.1Z", "2026-01-02T03:04:05.100Z"},
      {120ms, "2026-01-02T03:04:05.12Z", "2026-01-02T03:04:05.120Z"},
      {1ns, "2026-01-02T03:04:05.000000001Z", "2026-01-02T03:04:05.000Z"},
      {999999999ns, "2026-01-02T03:04:05.999999999Z", "2026-01-02T03:04:05.999Z"},  // truncated, not rounded
  };
  for (const auto& c : cases) {
    const WallTime t = At(2026y / 1 / 2, 3h + 4min + 5s + c.frac);
    EXPECT_EQ(FormatRFC3339Nano(t), c.nano);
    EXPECT_EQ(FormatRFC3339Millis(t), c.millis);
  }
  // Before the epoch the fraction still counts up from the whole second.
  EXPECT_EQ(FormatRFC3339Nano(WallTime(-500ms)), "1969-12-31T23:59:59.5Z");
  // The largest count, 9223372036854775807 ns, is 9223372036 whole seconds and .854775807.
  EXPECT_EQ(FormatRFC3339Nano(WallTime::max()), "2262-04-11T23:47:16.854775807Z");
  // The smallest is -9223372036.854775808 s. Its whole second is the one below, -9223372037, which
  // leaves .145224192 to count up.
  EXPECT_EQ(FormatRFC3339Nano(WallTime::min()), "1677-09-21T00:12:43.145224192Z");
}

TEST(RFC3339Test, ExtremesInOtherZones) {
  ScopedTZ tz("<+14>-14");
  // The local time here is later than WallTime can hold, so adding the 14 hours in nanoseconds
  // would overflow.
  EXPECT_EQ(FormatRFC3339Millis(WallTime::max()), "2262-04-12T13:47:16.854+14:00");
  // Nests in the first ScopedTZ: it saves +14 as the old zone, and destruction in reverse order
  // restores +14 first, then the zone from before the test.
  ScopedTZ west("<-12>12");
  EXPECT_EQ(FormatRFC3339(WallTime::min()), "1677-09-20T12:12:43-12:00");
}

TEST(RFC3339Test, Parses) {
  // The offset is taken off to reach UTC: 08:10:38.5 at -04:30 is 12:40:38.5Z. In the two limit
  // rows with an offset the local time is outside the range and only the UTC instant fits, so the
  // range has to be judged after the offset is applied.
  struct Case {
    std::string_view in;
    WallTime want;
  } cases[] = {
      {"2026-12-14T12:40:38Z", At(2026y / 12 / 14, 12h + 40min + 38s)},
      {"2026-12-14T13:40:38+01:00", At(2026y / 12 / 14, 12h + 40min + 38s)},
      {"2026-12-14T08:10:38.5-04:30", At(2026y / 12 / 14, 12h + 40min + 38s + 500ms)},
      {"2026-12-14T12:40:38.123456789Z", kT},
      {"2026-12-14T12:40:38.1234567899Z", kT},  // past nanoseconds: dropped
      {"2026-12-15T00:10:38.123456789+11:30", kT},
      {"2024-02-29T00:00:00Z", At(2024y / 2 / 29, 0s)},
      {"1969-12-31T23:59:59.5Z", WallTime(-500ms)},
      {"2000-01-01T00:00:00-00:00", At(2000y / 1 / 1, 0s)},
      // The ends of what nanoseconds since the epoch can hold.
      {"2262-04-11T23:47:16.854775807Z", WallTime::max()},
      {"2262-04-12T00:47:16.854775807+01:00", WallTime::max()},
      {"1677-09-21T00:12:43.145224192Z", WallTime::min()},
      {"1677-09-20T23:12:43.145224192-01:00", WallTime::min()},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(RFC3339Test, RejectsMalformedText) {
  // A layout error quotes the text still unread and the layout part it failed on: in 2026-1-14 the
  // year and dash are consumed, so 1-14T12:40:38Z is left against 01. A range error names the
  // field instead. The rows ending in 808Z and 191Z are one nanosecond beyond the limits that the
  // Parses test accepts.
  struct Case {
    std::string_view in;
    std::string_view err;
  } cases[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-12-14 12:40:38Z",
       R"(parsing time "2026-12-14 12:40:38Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 12:40:38Z" as "T")"},
      {"2026-12-14T12:40:38",
       R"(parsing time "2026-12-14T12:40:38" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-12-14T12:40:38z",
       R"(parsing time "2026-12-14T12:40:38z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2026-12-14t12:40:38Z",
       R"(parsing time "2026-12-14t12:40:38Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t12:40:38Z" as "T")"},
      {"2026-1-14T12:40:38Z",
       R"(parsing time "2026-1-14T12:40:38Z" as "2006-01-02T15:04:05Z07:00": cannot parse "1-14T12:40:38Z" as "01")"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2026-04-31T00:00:00Z", R"(parsing time "2026-04-31T00:00:00Z": day out of range)"},
      {"2026-12-00T00:00:00Z", R"(parsing time "2026-12-00T00:00:00Z": day out of range)"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-12-14T24:00:00Z", R"(parsing time "2026-12-14T24:00:00Z": hour out of range)"},
      {"2026-12-14T12:60:00Z", R"(parsing time "2026-12-14T12:60:00Z": minute out of range)"},
      {"2026-12-14T12:40:60Z", R"(parsing time "2026-12-14T12:40:60Z": second out of range)"},
      {"2026-12-14T12:40:38Z ", R"(parsing time "2026-12-14T12:40:38Z ": extra text: " ")"},
      {"2026-12-14T12:40:38+01:00x", R"(parsing time "2026-12-14T12:40:38+01:00x": extra text: "x")"},
      {"2026-12-14T12:40:38+24:00",
       R"(parsing time "2026-12-14T12:40:38+24:00": time zone offset out of range)"},
      {"2026-12-14T12:40:38+01:0",
       R"(parsing time "2026-12-14T12:40:38+01:0" as "2006-01-02T15:04:05Z07:00": cannot parse "+01:0" as "Z07:00")"},
      {"2262-04-11T23:47:16.854775808Z",
       R"(parsing time "2262-04-11T23:47:16.854775808Z": year out of range)"},
      {"1677-09-21T00:12:43.145224191Z",
       R"(parsing time "1677-09-21T00:12:43.145224191Z": year out of range)"},
      {"0000-01-01T00:00:00Z", R"(parsing time "0000-01-01T00:00:00Z": year out of range)"},
      {"9999-12-31T23:59:59Z", R"(parsing time "9999-12-31T23:59:59Z": year out of range)"},
      {"2026-12-14T12:40:38.Z",
       R"(parsing time "2026-12-14T12:40:38.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
  };
  for (const auto& c : cases) {
    auto r = ParseRFC3339(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(RFC3339Test, RoundTripsThroughEveryForm) {
  const WallTime times[] = {kT,
                            WallTime(-500ms),
                            WallTime(0s),
                            At(2000y / 2 / 29, 23h + 59min + 59s + 1ns),
                            At(1999y / 12 / 31, 23h + 59min + 59s + 999999999ns),
                            WallTime::max()};
  for (const char* zone : {"UTC0", "CET-1", "<-0330>3:30", "<+0545>-5:45"}) {
    ScopedTZ tz(zone);
    for (WallTime t : times) {
      auto nano = ParseRFC3339(FormatRFC3339Nano(t));
      ASSERT_TRUE(nano) << FormatRFC3339Nano(t);
      EXPECT_EQ(*nano, t) << FormatRFC3339Nano(t);
      auto plain = ParseRFC3339(FormatRFC3339(t));
      ASSERT_TRUE(plain);
      // floor, not a cast towards zero: -500ms prints as 23:59:59, which is -1s, where a cast
      // would give 0s.
      EXPECT_EQ(*plain, floor<seconds>(t)) << FormatRFC3339(t);
      auto utc = ParseRFC3339(FormatRFC3339UTC(t));
      ASSERT_TRUE(utc);
      EXPECT_EQ(*utc, floor<seconds>(t));
      auto millis = ParseRFC3339(FormatRFC3339Millis(t));
      ASSERT_TRUE(millis);
      EXPECT_EQ(*millis, floor<milliseconds>(t));
    }
  }
  // Rounding the earliest time down to its second leaves the range: only the full form returns.
  auto earliest = ParseRFC3339(FormatRFC3339Nano(WallTime::min()));
  ASSERT_TRUE(earliest);
  EXPECT_EQ(*earliest, WallTime::min());
  // The text says 00:12:43Z, which is 145224192 ns before the earliest WallTime, so the parser
  // must refuse it.
  EXPECT_FALSE(ParseRFC3339(FormatRFC3339UTC(WallTime::min())));
}

}  // namespace
}  // namespace base
