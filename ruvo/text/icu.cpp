#include <unicode/uclean.h>

#include <string>

#include "ruvo/text/shaping.h"
#include "ruvo/text/text.h"

namespace ruvo::text {

void InitICU() {
  // A function-local static: the first caller runs u_init while any other
  // waits in the compiler's guard, which does not go through ICU's lock.
  static const bool once = [] {
    UErrorCode err = U_ZERO_ERROR;
    u_init(&err);
    // u_init also opens the converters' alias table, which the Windows
    // program's ICU data leaves out (it carries the break rules only), so
    // there it reports that table missing; the lock is made all the same.
    if (U_FAILURE(err)) debugPrintf(std::string("ICU set-up: ") + u_errorName(err));
    return true;
  }();
  (void)once;
}

}  // namespace ruvo::text
