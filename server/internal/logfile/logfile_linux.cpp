/*
 * Carries out the log file operations with POSIX calls, turning a failed call's errno into a
 * base::Error. OpenAppend combines openAppendOnce, IsPermission, isPlainFile and removeForce to
 * replace a log that refuses writing, so the error code must survive in the error for that path to
 * work.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/internal/logfile/logfile.h"
#include "server/internal/logfile/platform.h"

namespace kavrin::logfile {

namespace {

// ENOENT gets ErrNotExist as its cause, so callers can test for a missing file with base::Is; the
// message and code stay the same.
base::Error pathError(std::string_view op, const std::string& path, int err) {
  base::Error e = base::FromErrno(fmt::format("{} {}", op, path), err);
  if (err == ENOENT) return base::Error::WithCause(e.message(), base::Error(ErrNotExist)).WithCode(err);
  return e;
}

}  // namespace

base::Result<File> openAppendOnce(const std::string& path) {
  // O_APPEND makes the kernel place each write at the current end, even after the file was
  // truncated. O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(pathError("open", path, errno));
  return File(fd);
}

bool isPlainFile(const std::string& path) {
  // lstat looks at a link itself, so a link to a regular file is not plain and OpenAppend leaves
  // it in place.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Unlinking depends on the folder's permissions rather than the file's mode, so a read-only file
// needs no chmod first.
bool removeForce(const std::string& path) { return ::unlink(path.c_str()) == 0; }

base::Result<size_t> File::Write(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(int(h_), data.data() + done, data.size() - done);
    if (n < 0) {
      // A signal arrived before anything was written; the same range is tried again.
      if (errno == EINTR) continue;
      return base::Fail(base::FromErrno("write", errno));
    }
    done += size_t(n);
  }
  return done;
}

base::Result<int64_t> File::Size() const {
  struct stat st;
  if (::fstat(int(h_), &st) != 0) return base::Fail(base::FromErrno("stat", errno));
  return int64_t(st.st_size);
}

base::Result<void> File::Close() {
  if (h_ == kNone) return base::Ok();
  int fd = int(h_);
  // Cleared before the call so that a later Close or the destructor cannot close a descriptor
  // number that may since have been reused.
  h_ = kNone;
  if (::close(fd) != 0) return base::Fail(base::FromErrno("close", errno));
  return base::Ok();
}

base::Result<void> MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail(pathError("mkdir", path, ENOTDIR));
  }
  // Parents come first: "/a/b" recurses into "/a", where the slash at index 0 ends the recursion.
  if (auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    if (auto r = MkdirAll(path.substr(0, slash)); !r) return r;
  }
  // EEXIST covers a folder made by someone else since the stat, and a path ending in a slash,
  // which the recursion has already created.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(pathError("mkdir", path, errno));
  return base::Ok();
}

base::Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(pathError("remove", path, errno));
  return base::Ok();
}

base::Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(pathError("rename", from, errno));
  return base::Ok();
}

base::Result<int64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(pathError("stat", path, errno));
  return int64_t(st.st_size);
}

base::Result<void> Truncate(const std::string& path) {
  if (::truncate(path.c_str(), 0) != 0) return base::Fail(pathError("truncate", path, errno));
  return base::Ok();
}

bool IsPermission(const base::Error& err) {
  auto c = err.code();
  return c && (*c == EACCES || *c == EPERM);
}

// An empty dir yields the bare name, which stays relative instead of landing in the root.
std::string Join(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace kavrin::logfile
