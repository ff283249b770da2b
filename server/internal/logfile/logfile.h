// Package logfile: the files of the program's logs, opened for appending and
// written unbuffered, with the few file operations that rotating them and
// trimming them need. A File is not safe for concurrent use; its owner
// serialises writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrin::logfile {

inline const base::Sentinel ErrNotExist{"file does not exist"};

// An open file; default-constructed it owns nothing.
class File {
 public:
  File() = default;
  ~File();
  File(File&& o) noexcept : h_(o.h_) { o.h_ = kNone; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool valid() const { return h_ != kNone; }
  // Appends all of `data`; the bytes written so far on an error are lost
  // to the count.
  base::Result<size_t> Write(std::string_view data);
  // The file's size now.
  base::Result<int64_t> Size() const;
  base::Result<void> Close();
  // The platform handle (a descriptor, or a HANDLE on Windows), still owned.
  intptr_t native() const { return h_; }

  static constexpr intptr_t kNone = -1;

 private:
  friend base::Result<File> openAppendOnce(const std::string& path);
  explicit File(intptr_t h) : h_(h) {}
  intptr_t h_ = kNone;
};

// Opens `path` for appending, creating it owner read and write (0600) when it
// is missing. A permission failure on a plain file (not a folder, link, pipe,
// socket or device) removes the file, read-only or not, and tries once more.
base::Result<File> OpenAppend(const std::string& path);

// Creates the folder and its missing parents, owner-only (0700).
base::Result<void> MkdirAll(const std::string& path);
// A missing file gives an error that Is ErrNotExist.
base::Result<void> Remove(const std::string& path);
// Replaces `to` where the platform allows.
base::Result<void> Rename(const std::string& from, const std::string& to);
base::Result<int64_t> FileSize(const std::string& path);
base::Result<void> Truncate(const std::string& path);
// Whether the error is the platform's "permission denied".
bool IsPermission(const base::Error& err);
// `dir` and `name` with the platform's separator.
std::string Join(const std::string& dir, std::string_view name);

}  // namespace kavrin::logfile
