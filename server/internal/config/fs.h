// The file and platform operations behind the configuration store, as one
// interface so that tests can make any step fail. The real implementation is
// per platform (fs_linux.cpp, fs_windows.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrin::config {

// Joins folder and file names.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Wrapped by ReadFile's error when the file does not exist.
inline const base::Sentinel ErrNotExist{"file does not exist"};

// A file opened for writing. Close is called exactly once by the store.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data`; the error names the file ("write <path>: ...").
  virtual base::Result<void> Write(std::string_view data) = 0;
  // Flushes the file's data to the disk.
  virtual base::Result<void> Sync() = 0;
  virtual base::Result<void> Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The whole file; a missing file gives an error that Is ErrNotExist.
  virtual base::Result<std::string> ReadFile(const std::string& path) = 0;
  // Creates the folder and every missing parent with permission bits `perm`.
  virtual base::Result<void> MkdirAll(const std::string& path, uint32_t perm) = 0;
  // Restricts the path to its owner: a folder also for what it will hold
  // (`inherit`), a file only for itself.
  virtual base::Result<void> SetOwnerOnly(const std::string& path, bool inherit) = 0;
  // Opens for writing, creating the file or cutting it to zero length.
  virtual base::Result<std::unique_ptr<WritableFile>> Create(const std::string& path, uint32_t perm) = 0;
  // Opens for appending, creating the file with `perm` when it is missing:
  // every Write goes to the file's end, and once Sync returns, all that was
  // written is on the disk (its data and what reading it back needs; the
  // file's name is the folder's, made durable by SyncDir).
  virtual base::Result<std::unique_ptr<WritableFile>> OpenAppend(const std::string& path, uint32_t perm) = 0;
  // Renames, replacing an existing target in one step.
  virtual base::Result<void> Rename(const std::string& from, const std::string& to) = 0;
  virtual base::Result<void> Remove(const std::string& path) = 0;
  // Makes a rename inside the folder durable; nothing to do where the
  // platform gives no way to flush a folder.
  virtual base::Result<void> SyncDir(const std::string& path) = 0;
};

// The platform's real file system; lives for the whole process.
FileSystem& RealFileSystem();

// Writes a whole file and flushes it to the disk: create or cut to zero
// length with `perm`, write (its error returned as is), sync ("sync: ..."),
// close ("close: ...").
base::Result<void> writeFileSync(FileSystem& fs, const std::string& path, std::string_view data,
                                 uint32_t perm);

// The folder holding `path` ("." for a bare file name).
std::string parentDir(const std::string& path);

// Platform pieces that are not file operations.
base::Result<std::string> platformConfigDir();
base::Result<std::string> platformHostName();

}  // namespace kavrin::config
