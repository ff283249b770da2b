#include <windows.h>

#include "base/bytes.h"

namespace base {

void Wipe(void* p, size_t n) noexcept {
  // SecureZeroMemory is never optimised away, like explicit_bzero.
  if (p != nullptr && n > 0) SecureZeroMemory(p, n);
}

}  // namespace base
