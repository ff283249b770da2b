/*
 * Maps one code point to lower case through ICU's u_tolower.
 */
#include <unicode/uchar.h>

#include "server/internal/config/lower.h"

namespace kavrin::config {

char32_t lowerRune(char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); }

}  // namespace kavrin::config
