// The Unicode simple lower-case mapping of one code point, from the
// platform's own tables (ICU on Linux, the system's on Windows).
#pragma once

namespace kavrin::config {

char32_t lowerRune(char32_t r);

}  // namespace kavrin::config
