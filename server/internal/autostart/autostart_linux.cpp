/*
 * Keeps the Linux autostart entry as a file that desktopEntry composes and desktopValue reads
 * back. The folder and the executable path come from the strings given to the constructor or,
 * where those are empty, are looked up again on each call. Enable replaces the file in one step
 * and Disable removes it, while IsEnabled and IsCurrent both judge by the Exec value that exec()
 * returns.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/exepath.h"
#include "server/internal/autostart/autostart.h"

namespace kavrin::autostart {

namespace {

namespace fs = std::filesystem;

// Where a package upgrade replaced the running file, the entry still names
// the program's path.
base::Result<std::string> ownExecutable() {
  auto exe = base::LaunchPath();
  if (!exe) return base::Fail(exe.error());
  return exe->string();
}

base::Result<fs::path> defaultFolder() {
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME, as the base directory specification
  // asks.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    return fs::path(x) / "autostart";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return base::Fail("neither XDG_CONFIG_HOME nor HOME is set");
  return fs::path(home) / ".config" / "autostart";
}

// The XDG autostart entry in the user's autostart folder.
class xdgManager final : public Manager {
 public:
  xdgManager(std::string folder, std::string exe) : folder_(std::move(folder)), exe_(std::move(exe)) {}

  base::Result<void> Enable() override {
    auto exe = executable();
    if (!exe) return base::Fail(base::Wrap("autostart: resolve executable", exe.error()));
    auto file = entryPath();
    if (!file) return base::Fail(base::Wrap("autostart: open autostart folder", file.error()));
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    if (ec) return base::Fail(base::Wrap("autostart: open autostart folder", base::Error(ec.message())));
    // The whole file is replaced, so a "Hidden=true" line that a desktop added is gone afterwards.
    return writeAtomically(*file, desktopEntry(*exe));
  }

  base::Result<void> Disable() override {
    auto file = entryPath();
    if (!file) return base::Fail(base::Wrap("autostart: open autostart folder", file.error()));
    if (::unlink(file->c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::Wrap("autostart: delete entry", base::FromErrno(file->string(), errno)));
    }
    return base::Ok();
  }

  // A hidden entry, or one without an Exec line, counts as off even though its file exists.
  bool IsEnabled() override { return exec().has_value(); }

  bool IsCurrent() override {
    auto exe = executable();
    if (!exe) return false;
    auto v = exec();
    // Both sides are in escaped form, so nothing has to be decoded before comparing.
    return v && *v == execValue(*exe);
  }

 private:
  base::Result<std::string> executable() const {
    if (!exe_.empty()) return exe_;
    return ownExecutable();
  }

  base::Result<fs::path> entryPath() const {
    if (!folder_.empty()) return fs::path(folder_) / (std::string(valueName) + ".desktop");
    auto f = defaultFolder();
    if (!f) return base::Fail(f.error());
    return *f / (std::string(valueName) + ".desktop");
  }

  // The Exec value of an entry that is not hidden.
  std::optional<std::string> exec() const {
    auto file = entryPath();
    if (!file) return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    // A file that cannot be opened is treated like a missing entry.
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    if (desktopValue(text, "Hidden") == "true") return std::nullopt;
    return desktopValue(text, "Exec");
  }

  static base::Result<void> writeAtomically(const fs::path& file, const std::string& text) {
    // The temporary file lies in the same folder because rename works only within one file system.
    const fs::path tmp = file.string() + ".tmp";
    // O_TRUNC empties a leftover from an interrupted run, and O_NOFOLLOW makes the open fail if a
    // symbolic link has that name.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail(base::Wrap("autostart: write entry", base::FromErrno(tmp.string(), errno)));
    size_t done = 0;
    int err = 0;
    while (done < text.size() && err == 0) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      // A write may take only part of the text, so the next one goes on from `done`. After EINTR
      // neither `err` nor `done` has changed, and the same bytes are tried again.
      if (n < 0 && errno != EINTR) err = errno;
      if (n > 0) done += static_cast<size_t>(n);
    }
    // The contents have to reach the disk before the rename; otherwise a crash could leave the
    // final name on an incomplete file.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    if (err == 0 && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
    // The failure was saved in `err` because the close and unlink calls may change errno.
    if (err != 0) {
      ::unlink(tmp.c_str());
      return base::Fail(base::Wrap("autostart: write entry", base::FromErrno(file.string(), err)));
    }
    return base::Ok();
  }

  std::string folder_;
  std::string exe_;
};

}  // namespace

std::unique_ptr<Manager> New() { return newWith({}, {}); }

std::unique_ptr<Manager> newWith(std::string location, std::string exe) {
  return std::make_unique<xdgManager>(std::move(location), std::move(exe));
}

}  // namespace kavrin::autostart
