// The local zone's offset from UTC, the one platform call of time
// formatting. Internal to base.
#pragma once

#include <cstdint>

namespace base::detail {

// Seconds east of UTC of the local zone at `unixSeconds`; 0 when the system
// cannot tell.
int64_t LocalZoneOffset(int64_t unixSeconds);

}  // namespace base::detail
