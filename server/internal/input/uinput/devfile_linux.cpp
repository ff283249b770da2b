/*
 * Implements the device-file seam on a real Linux descriptor: OpenDeviceFile opens the path and
 * gives the descriptor to an osFile, which makes the write and ioctl system calls and closes it
 * when destroyed.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "server/internal/input/uinput/devfile.h"

namespace kavrin::input::uinput {

namespace {

class osFile final : public DeviceFile {
 public:
  explicit osFile(int fd) : fd_(fd) {}
  ~osFile() override { ::close(fd_); }

  base::Result<void> Write(base::ByteView record) override {
    ssize_t n;
    // A signal can interrupt the write before it takes any data; that gives EINTR, and the same
    // record is sent again.
    do {
      n = ::write(fd_, record.data(), record.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Fail(base::FromErrno("write", errno));
    // n is not negative here, so the cast cannot wrap. A short write is not continued: 24 of 48
    // bytes is an error.
    if (static_cast<size_t>(n) != record.size()) {
      return base::Fail(base::Errorf("write: {} of {} bytes written", n, record.size()));
    }
    return base::Ok();
  }

  base::Result<void> Ioctl(unsigned long request, base::ByteView arg) override {
    // The kernel only reads these structures; a private copy keeps the
    // caller's bytes const.
    base::Bytes copy(arg.begin(), arg.end());
    if (::ioctl(fd_, request, copy.data()) < 0) return base::Fail(base::FromErrno("ioctl", errno));
    return base::Ok();
  }

  base::Result<void> IoctlValue(unsigned long request, unsigned long value) override {
    if (::ioctl(fd_, request, value) < 0) return base::Fail(base::FromErrno("ioctl", errno));
    return base::Ok();
  }

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<DeviceFile>> OpenDeviceFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::FromErrno("open " + path, errno));
  return std::unique_ptr<DeviceFile>(std::make_unique<osFile>(fd));
}

}  // namespace kavrin::input::uinput
