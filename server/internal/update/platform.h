// What the download and the hand-off need of the operating system; one
// implementation per platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace kavrin::update {

// A file this process made new, readable and writable by its owner only.
class newFile {
 public:
  newFile() = default;
  newFile(const newFile&) = delete;
  newFile& operator=(const newFile&) = delete;
  newFile(newFile&& o) noexcept : h_(o.h_) { o.h_ = -1; }
  ~newFile() { close(); }

  // Fails with `exists` set when the path is taken.
  static base::Result<newFile> create(const std::filesystem::path& p, bool& exists);
  base::Result<void> write(base::ByteView b);
  // Flushes to the disk.
  base::Result<void> sync();
  void close();

 private:
  friend base::Result<void> writeScript(const std::filesystem::path&, std::string_view);
  intptr_t h_ = -1;
};

// Writes the script as a new file that only its owner may read, write (and,
// on Linux, run).
base::Result<void> writeScript(const std::filesystem::path& path, std::string_view text);
// Lets the owner run the downloaded installer (nothing to do on Windows).
base::Result<void> makeRunnable(const std::filesystem::path& path);
// Starts the script detached from this process: in a session of its own
// with nothing on its standard streams (Linux), or as a hidden cmd.exe in a
// process group of its own (Windows). Does not wait for it.
base::Result<void> startScript(const std::filesystem::path& path);
// A random number for file names.
uint32_t randomNumber();

#if !defined(_WIN32)
// The start time (in clock ticks after boot) of the process `pid`, as the
// hand-off script compares it.
base::Result<uint64_t> processStartTime(int64_t pid);
#endif

}  // namespace kavrin::update
