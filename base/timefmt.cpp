/*
 * Converts between wall-clock times and RFC 3339 text. Formatting splits a time into seconds and
 * nanoseconds, shifts the seconds by the zone offset, and writes date, clock, fraction and zone in
 * turn; the public formatters differ only in the offset and fraction they pass. Parsing checks the
 * fixed-width part field by field, then the optional fraction, then the zone, and refuses a result
 * that nanoseconds in an int64_t cannot hold. Both directions work in whole seconds for as long as
 * possible so that extreme times do not overflow.
 */
#include <chrono>
#include <cstdint>

#include "base/localzone.h"
#include "base/text.h"

namespace base {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// `v` must not be negative. `width` is a minimum: 7 at width 2 gives "07", while a longer number
// is written whole. Digits are collected from the last to the first, and the do loop makes zero
// yield one digit.
void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = char('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; i++) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

enum class Frac { kNone, kMillis, kNanosTrimmed };

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Whole seconds (rounded down) and nanoseconds of a time, without the
// overflow that converting its extremes through seconds would cause.
void Split(WallTime t, int64_t& secs, int64_t& nanos) {
  const int64_t c = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  secs = c / kNanosPerSecond;
  nanos = c % kNanosPerSecond;
  // Division truncates toward zero, so times before the epoch need a step down: -1 ns gives 0 and
  // -1, which becomes second -1 with 999,999,999 ns.
  if (nanos < 0) {
    secs--;
    nanos += kNanosPerSecond;
  }
}

// The offset from UTC of the local zone at `t`.
seconds LocalOffset(WallTime t) {
  int64_t whole = 0, nanos = 0;
  Split(t, whole, nanos);
  return seconds(detail::LocalZoneOffset(whole));
}

std::string Format(WallTime t, seconds offset, Frac frac) {
  int64_t secs = 0, ns = 0;
  Split(t, secs, ns);
  const int64_t local = secs + offset.count();
  int64_t day = local / kSecondsPerDay;
  int64_t inDay = local % kSecondsPerDay;
  // The same rounding down for days: local second -1 is day -1 at 86,399, that is
  // 1969-12-31T23:59:59.
  if (inDay < 0) {
    day--;
    inDay += kSecondsPerDay;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days(days(day))};

  std::string out;
  out.reserve(36);
  int year = int(ymd.year());
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  AppendDigits(out, year, 4);
  out.push_back('-');
  AppendDigits(out, unsigned(ymd.month()), 2);
  out.push_back('-');
  AppendDigits(out, unsigned(ymd.day()), 2);
  out.push_back('T');
  AppendDigits(out, inDay / 3600, 2);
  out.push_back(':');
  AppendDigits(out, inDay / 60 % 60, 2);
  out.push_back(':');
  AppendDigits(out, inDay % 60, 2);

  if (frac == Frac::kMillis) {
    out.push_back('.');
    // Cut, not rounded: 999,999,999 ns gives "999", so the fraction never carries into the
    // seconds.
    AppendDigits(out, ns / 1'000'000, 3);
  } else if (frac == Frac::kNanosTrimmed && ns != 0) {
    std::string digits;
    // Padding to nine digits comes before trimming, to keep the leading zeros: 5,000,000 ns is
    // "005000000" and then "005".
    AppendDigits(digits, ns, 9);
    digits.erase(digits.find_last_not_of('0') + 1);
    out.push_back('.');
    out.append(digits);
  }

  // Go's "Z07:00": "Z" for a zero offset, else hours and minutes.
  const int64_t off = offset.count();
  if (off == 0) {
    out.push_back('Z');
  } else {
    // The sign is written apart, so the division works on the magnitude: -12,600 s is 210 minutes,
    // "-03:30". Seconds of an offset are dropped.
    const int64_t mins = (off < 0 ? -off : off) / 60;
    out.push_back(off < 0 ? '-' : '+');
    AppendDigits(out, mins / 60, 2);
    out.push_back(':');
    AppendDigits(out, mins % 60, 2);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(WallTime t) { return Format(t, LocalOffset(t), Frac::kNone); }
std::string FormatRFC3339UTC(WallTime t) { return Format(t, seconds(0), Frac::kNone); }
std::string FormatRFC3339Nano(WallTime t) { return Format(t, LocalOffset(t), Frac::kNanosTrimmed); }
std::string FormatRFC3339Millis(WallTime t) { return Format(t, LocalOffset(t), Frac::kMillis); }

namespace {

// Reads the fixed-width decimal field; false unless all `width` bytes are digits.
bool Num(std::string_view s, size_t at, size_t width, int& v) {
  if (s.size() < at + width) return false;
  v = 0;
  for (size_t i = at; i < at + width; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

Error CannotParse(std::string_view value, std::string_view rest, std::string_view elem) {
  return Errorf("parsing time {} as \"{}\": cannot parse {} as \"{}\"", Quote(value), kRFC3339Layout,
                Quote(rest), elem);
}

Error OutOfRange(std::string_view value, std::string_view what) {
  return Errorf("parsing time {}: {} out of range", Quote(value), what);
}

}  // namespace

Result<WallTime> ParseRFC3339(std::string_view s) {
  // Field by field: where it starts, its width, the layout element it stands
  // for, and for separators the byte expected.
  struct Field {
    size_t at;
    size_t width;
    std::string_view elem;
    // Zero marks a numeric field, which Num reads.
    char sep;
  };
  static constexpr Field kFields[] = {
      {0, 4, "2006", 0}, {4, 1, "-", '-'},  {5, 2, "01", 0},  {7, 1, "-", '-'},
      {8, 2, "02", 0},   {10, 1, "T", 'T'}, {11, 2, "15", 0}, {13, 1, ":", ':'},
      {14, 2, "04", 0},  {16, 1, ":", ':'}, {17, 2, "05", 0},
  };
  // Indexed like kFields, so the separators leave unused slots and the numbers sit at the even
  // indexes.
  int vals[11] = {};
  for (size_t i = 0; i < std::size(kFields); i++) {
    const Field& f = kFields[i];
    const bool ok = f.sep ? (s.size() > f.at && s[f.at] == f.sep) : Num(s, f.at, f.width, vals[i]);
    // Input may end before the field starts, and substr throws past the end: "2006" fails at
    // offset 4 with an empty rest.
    if (!ok) return Fail(CannotParse(s, s.substr(std::min(f.at, s.size())), f.elem));
  }
  const int year = vals[0], month = vals[2], day = vals[4], hour = vals[6], minute = vals[8], sec = vals[10];
  if (month < 1 || month > 12) return Fail(OutOfRange(s, "month"));
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                        std::chrono::day(unsigned(day))};
  // ok() knows the length of each month: 2024-02-29 passes and 2023-02-29 does not.
  if (day < 1 || !ymd.ok()) return Fail(OutOfRange(s, "day"));
  if (hour > 23) return Fail(OutOfRange(s, "hour"));
  if (minute > 59) return Fail(OutOfRange(s, "minute"));
  // A leap second, written as 60, is refused.
  if (sec > 59) return Fail(OutOfRange(s, "second"));

  size_t pos = 19;
  int64_t nanos = 0;
  // A dot with no digit after it is left in place, and the zone check then refuses it.
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    size_t end = pos + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') end++;
    // Digits past the ninth are below a nanosecond and dropped.
    int digits = 0;
    for (size_t i = pos + 1; i < end && digits < 9; i++, digits++) nanos = nanos * 10 + (s[i] - '0');
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, to 500,000,000.
    for (; digits < 9; digits++) nanos *= 10;
    pos = end;
  }

  int64_t offset = 0;
  const std::string_view zone = s.substr(pos);
  size_t zoneLen = 0;
  int oh = 0, om = 0;
  if (!zone.empty() && zone[0] == 'Z') {
    zoneLen = 1;
  } else if (zone.size() >= 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' &&
             Num(zone, 1, 2, oh) && Num(zone, 4, 2, om)) {
    if (oh > 23 || om > 59) return Fail(OutOfRange(s, "time zone offset"));
    offset = (int64_t(oh) * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
    zoneLen = 6;
  } else {
    return Fail(CannotParse(s, zone, "Z07:00"));
  }
  if (zone.size() > zoneLen) {
    return Fail(Errorf("parsing time {}: extra text: {}", Quote(s), Quote(zone.substr(zoneLen))));
  }

  // Nanoseconds since the epoch cover only the years 1677 to 2262.
  constexpr int64_t kMaxSecs = INT64_MAX / kNanosPerSecond, kMaxNanos = INT64_MAX % kNanosPerSecond;
  // Rounded down like Split: the smallest int64_t is second -9,223,372,037 plus 145,224,192 ns.
  constexpr int64_t kMinSecs = INT64_MIN / kNanosPerSecond - 1,
                    kMinNanos = INT64_MIN % kNanosPerSecond + kNanosPerSecond;
  // The offset is subtracted to reach UTC: 12:00:00+02:00 is 10:00:00Z.
  const int64_t secs = int64_t(std::chrono::sys_days(ymd).time_since_epoch().count()) * kSecondsPerDay +
                       hour * 3600 + minute * 60 + sec - offset;
  // Nanoseconds matter only in the first and last representable second.
  if (secs > kMaxSecs || (secs == kMaxSecs && nanos > kMaxNanos) || secs < kMinSecs ||
      (secs == kMinSecs && nanos < kMinNanos)) {
    return Fail(OutOfRange(s, "year"));
  }
  // Below zero, go through the next second up so that the product stays in range.
  const int64_t total =
      secs < 0 ? (secs + 1) * kNanosPerSecond + (nanos - kNanosPerSecond) : secs * kNanosPerSecond + nanos;
  return WallTime(std::chrono::duration_cast<WallTime::duration>(nanoseconds(total)));
}

}  // namespace base
