#include <windows.h>

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string_view>

#include "base/localzone.h"

namespace base::detail {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A POSIX TZ rule naming a standard zone only ("UTC0", "CET-1",
// "<-0330>3:30"): its offset east of UTC. nullopt for any other form, such
// as one with a daylight-saving part.
std::optional<int64_t> fixedRuleOffset(std::string_view tz) {
  size_t i = 0;
  if (!tz.empty() && tz.front() == '<') {
    size_t close = tz.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    i = close + 1;
  } else {
    while (i < tz.size() && isAlpha(tz[i])) i++;
    if (i < 3) return std::nullopt;
  }
  if (i == tz.size()) return 0;  // a bare name ("UTC") is UTC, as the C library takes it
  int sign = 1;  // POSIX offsets count westward
  if (tz[i] == '+' || tz[i] == '-') {
    if (tz[i] == '-') sign = -1;
    i++;
  }
  int64_t parts[3] = {0, 0, 0};
  for (int p = 0; p < 3; p++) {
    if (p > 0) {
      if (i == tz.size() || tz[i] != ':') break;
      i++;
    }
    size_t start = i;
    while (i < tz.size() && isDigit(tz[i]) && i - start < 2) parts[p] = parts[p] * 10 + (tz[i++] - '0');
    if (i == start) return std::nullopt;
  }
  if (i != tz.size()) return std::nullopt;
  if (parts[0] > 24 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return -sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

// The C library's reading of TZ (its own dialect, "PST8PDT").
int64_t crtOffset(int64_t unixSeconds) {
  const __time64_t t = unixSeconds;
  struct tm tm {};
  if (_localtime64_s(&tm, &t) != 0) return 0;
  const __time64_t asUTC = _mkgmtime64(&tm);
  return asUTC == -1 ? 0 : int64_t(asUTC - t);
}

// The zone set in Windows, with its daylight-saving rules for that instant.
int64_t systemOffset(int64_t unixSeconds) {
  constexpr int64_t kUnixToFileTime = 11'644'473'600;  // seconds from 1601 to 1970
  constexpr int64_t kTicks = 10'000'000;               // FILETIME counts 100 ns
  constexpr int64_t kLast = 910'692'730'085;           // SYSTEMTIME ends in the year 30827
  if (unixSeconds < -kUnixToFileTime + 86'400 || unixSeconds > kLast) return 0;
  ULARGE_INTEGER u;
  u.QuadPart = uint64_t(unixSeconds + kUnixToFileTime) * uint64_t(kTicks);
  FILETIME ft{u.LowPart, u.HighPart};
  SYSTEMTIME utc, local;
  FILETIME localFt;
  if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
      !SystemTimeToFileTime(&local, &localFt)) {
    return 0;
  }
  ULARGE_INTEGER l;
  l.LowPart = localFt.dwLowDateTime;
  l.HighPart = localFt.dwHighDateTime;
  return (int64_t(l.QuadPart) - int64_t(u.QuadPart)) / kTicks;
}

}  // namespace

int64_t LocalZoneOffset(int64_t unixSeconds) {
  // TZ, when set, overrides the system's zone as it does for the C library;
  // its POSIX form with a fixed offset is read here in full.
  if (const char* tz = getenv("TZ"); tz != nullptr && *tz != '\0') {
    if (auto off = fixedRuleOffset(tz)) return *off;
    return crtOffset(unixSeconds);
  }
  return systemOffset(unixSeconds);
}

}  // namespace base::detail
