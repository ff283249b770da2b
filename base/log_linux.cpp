#include "base/log.h"

namespace base::log {

Handler& DefaultHandler() {
  // Never destroyed: records logged during static destruction still arrive.
  static auto* h = new StderrHandler;
  return *h;
}

}  // namespace base::log
