/*
 * Prepares the crash log at start and builds the banner that heads each run's part of it. Init
 * makes the folder, empties an oversized log, appends the banner and last hands the path to
 * installHandlers, which opens its own handle for crash reports. A failure to make the folder,
 * open the log or install the handlers goes back to the caller with its cause kept.
 */
#include "server/internal/crashlog/crashlog.h"

#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "server/internal/logfile/logfile.h"

#ifdef _WIN32
#include <process.h>
#define KAVRIN_OS "windows"
#else
#include <unistd.h>
#define KAVRIN_OS "linux"
#endif

#if defined(__x86_64__) || defined(_M_X64)
#define KAVRIN_ARCH "amd64"
#elif defined(__aarch64__)
#define KAVRIN_ARCH "arm64"
#else
#define KAVRIN_ARCH "unknown"
#endif

namespace kavrin::crashlog {

namespace {

std::string toolchain() {
#if defined(__clang__)
  // Its bare version: __clang_version__ carries the vendor's text in
  // parentheses, which the banner's own parentheses end on.
  return "clang " + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
         std::to_string(__clang_patchlevel__);
#elif defined(__GNUC__)
  // Clang defines __GNUC__ too, so its branch has to come first.
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

int64_t processID() {
#ifdef _WIN32
  return _getpid();
#else
  return ::getpid();
#endif
}

}  // namespace

std::string VersionText(const std::string& version, const std::string& ruvoCommit) {
  // With version "1.2", revision "abc" gives "1.2 (ruvo abc)"; an empty or "unknown" one gives
  // "1.2".
  if (ruvoCommit.empty() || ruvoCommit == "unknown") return version;
  return version + " (ruvo " + ruvoCommit + ")";
}

std::string Banner(const std::string& version, base::WallTime start, int64_t pid) {
  return fmt::format("\n=== kavrin-server {} started {} ({} {}/{}, pid {}) ===\n", version,
                     base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(start)), toolchain(),
                     KAVRIN_OS, KAVRIN_ARCH, pid);
}

base::Result<void> Init(const std::string& dir, const std::string& version) {
  const std::string path = logfile::Join(dir, "crash.log");
  if (auto r = logfile::MkdirAll(dir); !r) {
    return base::Fail(
        base::Error::WithCause(fmt::format("crashlog dir {}: {}", dir, r.error().message()), r.error()));
  }
  // Trimmed before the banner is appended, or the banner would be lost with the rest. A log of
  // exactly maxSize bytes is emptied; one whose size cannot be read is left alone.
  if (auto size = logfile::FileSize(path); size && *size >= maxSize) {
    // A failed trim never stops the start, and a permission error is not even logged.
    if (auto t = logfile::Truncate(path); !t && !logfile::IsPermission(t.error())) {
      base::log::Warn("could not trim oversized crash log", {{"path", path}, {"error", t.error()}});
    }
  }
  auto f = logfile::OpenAppend(path);
  if (!f) {
    return base::Fail(
        base::Error::WithCause(fmt::format("crashlog open {}: {}", path, f.error().message()), f.error()));
  }
  (void)f->Write(Banner(version, std::chrono::system_clock::now(), processID()));
  if (auto r = installHandlers(path); !r) {
    return base::Fail(base::Error::WithCause(
        fmt::format("crashlog set output {}: {}", path, r.error().message()), r.error()));
  }
  return base::Ok();
}

}  // namespace kavrin::crashlog
