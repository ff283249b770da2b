#include "server/internal/logfile/logfile.h"

#include "server/internal/logfile/platform.h"

namespace kavrin::logfile {

File::~File() { (void)Close(); }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)Close();
    h_ = o.h_;
    o.h_ = kNone;
  }
  return *this;
}

base::Result<File> OpenAppend(const std::string& path) {
  auto f = openAppendOnce(path);
  if (f || !IsPermission(f.error()) || !isPlainFile(path)) return f;
  // A log left behind with permissions that refuse writing: start it afresh.
  if (!removeForce(path)) return f;
  return openAppendOnce(path);
}

}  // namespace kavrin::logfile
