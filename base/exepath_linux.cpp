#include <errno.h>
#include <unistd.h>

#include <string>

#include "base/exepath.h"

namespace base {

Result<std::filesystem::path> ExecutablePath() {
  // readlink cuts a longer target to the buffer without saying so: a full
  // buffer means the path may go on, so ask again with more room.
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(FromErrno("readlink /proc/self/exe", errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::filesystem::path(std::move(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace base
