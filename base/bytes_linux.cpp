/*
 * Wipes memory through explicit_bzero, which the compiler does not optimise away.
 */
#include "base/bytes.h"

#include <string.h>

namespace base {

void Wipe(void* p, size_t n) noexcept {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

}  // namespace base
