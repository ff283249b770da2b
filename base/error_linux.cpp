#include "base/error.h"

#include <cstring>

namespace base {

Error FromErrno(std::string_view what, int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string msg;
  msg.append(what).append(": ").append(text);
  return Error(std::move(msg)).WithCode(errnum);
}

}  // namespace base
