/*
 * Helpers built on the FileSystem interface alone, so they run the same on each platform and
 * against a test's substitute.
 */
#include "server/internal/config/fs.h"

namespace kavrin::config {

base::Result<void> writeFileSync(FileSystem& fs, const std::string& path, std::string_view data,
                                 uint32_t perm) {
  auto file = fs.Create(path, perm);
  if (!file) return base::Fail(file.error());
  if (auto r = (*file)->Write(data); !r) {
    (void)(*file)->Close();
    return r;
  }
  if (auto r = (*file)->Sync(); !r) {
    (void)(*file)->Close();
    return base::Fail(base::Wrap("sync", r.error()));
  }
  // Close can be the first call to report a failed write, so its error counts too.
  if (auto r = (*file)->Close(); !r) return base::Fail(base::Wrap("close", r.error()));
  return base::Ok();
}

std::string parentDir(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  if (sep == std::string::npos) return ".";
  // "/a" gives "/", not an empty string.
  if (sep == 0) return path.substr(0, 1);
  return path.substr(0, sep);
}

}  // namespace kavrin::config
