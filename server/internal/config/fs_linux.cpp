// The settings folder on Linux: $XDG_CONFIG_HOME/kavrin, owner-only by
// permission bits (folder 0700, files 0600).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "server/internal/config/fs.h"

namespace kavrin::config {
namespace {

constexpr mode_t kOwnerOnlyDir = 0700;
constexpr mode_t kOwnerOnlyFile = 0600;

// Takes the error number as an argument, so a caller can save errno before a cleanup call changes
// it. ENOENT gets ErrNotExist as its cause, which lets loadOrCreateServerKey tell a missing key
// file from an unreadable one.
base::Error pathError(std::string_view op, const std::string& path, int errnum) {
  base::Error err = base::FromErrno(fmt::format("{} {}", op, path), errnum);
  if (errnum == ENOENT)
    return base::Error::WithCause(err.message(), base::Error(ErrNotExist)).WithCode(errnum);
  return err;
}

class PosixFile final : public WritableFile {
 public:
  // `dataOnly`: Sync flushes the data and the size (fdatasync), not the
  // times, which nothing reads back.
  PosixFile(int fd, std::string path, bool dataOnly = false)
      : fd_(fd), path_(std::move(path)), dataOnly_(dataOnly) {}
  // Covers a file dropped without Close; after Close fd_ is -1 and nothing happens here.
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Result<void> Write(std::string_view data) override {
    // One call may accept only part of the data: if 4096 of 10000 bytes go out, the next round
    // offers the other 5904.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        // A signal came before any byte was written, so the same bytes are offered again.
        if (errno == EINTR) continue;
        return base::Fail(pathError("write", path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }

  base::Result<void> Sync() override {
    if ((dataOnly_ ? ::fdatasync(fd_) : ::fsync(fd_)) != 0)
      return base::Fail(pathError("sync", path_, errno));
    return base::Ok();
  }

  base::Result<void> Close() override {
    const int fd = fd_;
    // Cleared before the close, so the destructor cannot close a number the process may have
    // reused for another file.
    fd_ = -1;
    // The descriptor is gone after close even when it reports an error, so
    // it is never retried.
    if (::close(fd) != 0 && errno != EINTR) return base::Fail(pathError("close", path_, errno));
    return base::Ok();
  }

 private:
  int fd_;
  std::string path_;
  bool dataOnly_;
};

class LinuxFileSystem final : public FileSystem {
 public:
  base::Result<std::string> ReadFile(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(pathError("open", path, errno));
    std::string out;
    char buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved first, because the close below may change errno.
        const int errnum = errno;
        ::close(fd);
        return base::Fail(pathError("read", path, errnum));
      }
      // Zero means end of file; an empty file therefore gives an empty string, not an error.
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  base::Result<void> MkdirAll(const std::string& path, uint32_t perm) override {
    struct stat st {};
    // An existing folder ends the recursion and keeps the mode it has.
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return base::Ok();
      return base::Fail(pathError("mkdir", path, ENOTDIR));
    }
    const size_t slash = path.find_last_of('/');
    // For "/a/b" this makes "/a" first; there the only slash is at index 0, so the recursion stops
    // before the root.
    if (slash != std::string::npos && slash > 0) {
      if (auto r = MkdirAll(path.substr(0, slash), perm); !r) return r;
    }
    // EEXIST counts as success, since another process can make the folder after the stat above.
    if (::mkdir(path.c_str(), static_cast<mode_t>(perm)) != 0 && errno != EEXIST) {
      return base::Fail(pathError("mkdir", path, errno));
    }
    return base::Ok();
  }

  base::Result<void> SetOwnerOnly(const std::string& path, bool inherit) override {
    // Permission bits do not inherit; a folder is 0700 and each file the
    // store writes is made 0600 itself.
    if (::chmod(path.c_str(), inherit ? kOwnerOnlyDir : kOwnerOnlyFile) != 0) {
      return base::Fail(pathError("chmod", path, errno));
    }
    return base::Ok();
  }

  base::Result<std::unique_ptr<WritableFile>> Create(const std::string& path, uint32_t perm) override {
    // The mode applies only when open makes the file, and the umask can reduce it. A leftover file
    // keeps its old bits until SetOwnerOnly changes them.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perm));
    if (fd < 0) return base::Fail(pathError("open", path, errno));
    return std::unique_ptr<WritableFile>(std::make_unique<PosixFile>(fd, path));
  }

  base::Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path, uint32_t perm) override {
    // With O_APPEND the kernel moves to the end before each write, and without O_TRUNC the
    // existing content stays.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(perm));
    if (fd < 0) return base::Fail(pathError("open", path, errno));
    return std::unique_ptr<WritableFile>(std::make_unique<PosixFile>(fd, path, true));
  }

  base::Result<void> Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return base::Fail(base::FromErrno(fmt::format("rename {} {}", from, to), errno));
    }
    return base::Ok();
  }

  base::Result<void> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return base::Fail(pathError("remove", path, errno));
    return base::Ok();
  }

  base::Result<void> SyncDir(const std::string& path) override {
    // A folder cannot be opened for writing, but a read-only descriptor is enough for fsync.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::Fail(pathError("open", path, errno));
    const int rc = ::fsync(fd);
    const int errnum = errno;
    ::close(fd);
    if (rc != 0) return base::Fail(pathError("sync", path, errnum));
    return base::Ok();
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  // Built on the first call, with initialization that is thread-safe in C++; callers share this
  // one object, which has no fields of its own.
  static LinuxFileSystem fs;
  return fs;
}

base::Result<std::string> platformConfigDir() {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/kavrin";
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the result would be "/.config/kavrin", directly under
  // the root.
  if (!home || !home[0]) return base::Fail("HOME environment variable not set");
  return std::string(home) + "/.config/kavrin";
}

base::Result<std::string> platformHostName() {
  // The extra byte stays zero and is kept out of gethostname's reach, so the string is terminated
  // even when the name fills the rest.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return base::Fail(base::FromErrno("gethostname", errno));
  return std::string(buf);
}

}  // namespace kavrin::config
