// On Linux the settings folder is $XDG_CONFIG_HOME/kavrin or
// ~/.config/kavrin, and belongs to the user who runs kavrin, with its files.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "server/cmd/zemblar-server/startfailure.h"

namespace kavrin {

namespace {

// The files of the settings folder that a start reads.
constexpr const char* kReadAtStart[] = {"server.json", "server_key", "server.spends"};

// getpwuid_r also returns 0 when the user has no entry, so found is checked too. An unknown user,
// or an entry too large for buf, gives a text like "user 1000". The name points into buf and is
// copied into the returned string before buf goes.
std::string userName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return found->pw_name;
  return "user " + std::to_string(uid);
}

}  // namespace

std::string noSettingsFolderText(const base::Error&) {
  return "kavrin cannot start: it does not know where to keep its settings.\n\nHOME is not set, and neither "
         "is "
         "XDG_CONFIG_HOME (as a full path). Start kavrin from your desktop session, or set HOME to your home "
         "folder, and start it again.";
}

// Looks at the folder's owner first, then at each file read at start, and reports the first
// trouble it finds. A folder that does not exist fails stat and every open, and so ends in the
// empty text.
std::string unusableSettingsText(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    const std::string owner = userName(st.st_uid);
    return "kavrin cannot start: its settings folder belongs to another user.\n\n" + dir + " belongs to " +
           owner + ", not to " + userName(::geteuid()) +
           ", so kavrin cannot keep its settings there. Start kavrin as " + owner +
           ", or give the folder back to your user, and start it again.";
  }
  for (const char* name : kReadAtStart) {
    const std::string file = dir + "/" + name;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    // Kept at once, since building the message may change errno.
    const int err = errno;
    // Other failures are passed over: a missing file (ENOENT), for one, is not a matter of
    // permission.
    if (err != EACCES && err != EPERM) continue;
    return "kavrin cannot start: it is not allowed to read its settings file.\n\n" + file + ": " +
           std::strerror(err) + ". Give your user read and write access to it (chmod 600 " + file +
           ") and start kavrin again.";
  }
  return "";
}

}  // namespace kavrin
