#include <errno.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>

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

Result<std::filesystem::path> LaunchPath() {
  auto exe = ExecutablePath();
  if (!exe) return exe;
  constexpr std::string_view gone = " (deleted)";
  const std::string& s = exe->native();
  std::error_code ec;
  // A file that really is named so stays as it is.
  if (s.size() > gone.size() && s.ends_with(gone) && !std::filesystem::exists(*exe, ec)) {
    return std::filesystem::path(s.substr(0, s.size() - gone.size()));
  }
  return exe;
}

}  // namespace base
