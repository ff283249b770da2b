/*
 * Asks the C library for the zone offset in force at one instant.
 */
#include <time.h>

#include "base/localzone.h"

namespace base::detail {

int64_t LocalZoneOffset(int64_t unixSeconds) {
  const auto secs = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) return 0;
  return tm.tm_gmtoff;
}

}  // namespace base::detail
