// Package filelog: the process-wide logger's destinations. Every record goes
// to standard error and to "server.log" in the settings folder, which keeps
// one older generation ("server.log.1"); a destination that fails three
// writes in a row is dropped for the rest of the process.
//
// Any task may log at any time: base::log hands records over one at a time;
// the fanout's lock and then the rotator's lock are taken inside, in that
// order only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "server/internal/logfile/logfile.h"

namespace kavrin::filelog {

// The size that a write may not take "server.log" past.
inline constexpr int64_t maxSize = 2'097'152;
// Failed writes in a row after which a destination is dropped.
inline constexpr int sinkFailLimit = 3;

class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
};

// The log file: appends records and, before a record would take it past
// maxSize, moves it to the older generation and starts a fresh one.
class rotator final : public Writer {
 public:
  using Opener = std::function<base::Result<logfile::File>(const std::string& path)>;
  // Opens `path` for appending; `open` replaces logfile::OpenAppend.
  static base::Result<std::unique_ptr<rotator>> Open(const std::string& path, Opener open = nullptr);

  base::Result<size_t> Write(std::string_view data) override;
  // Bytes in the current file as the writes counted them.
  int64_t size();

 private:
  rotator(std::string path, Opener open) : path_(std::move(path)), open_(std::move(open)) {}
  void rotate();

  const std::string path_;
  const Opener open_;
  std::mutex mu_;
  logfile::File f_;   // guarded by mu_
  int64_t size_ = 0;  // guarded by mu_
  // After a rotation whose fresh file could not be opened, the records go on
  // into the older generation, and a fresh file is tried again at each write.
  bool inOlder_ = false;  // guarded by mu_
};

// Standard error as it is at each write.
class lateStderr final : public Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override;
};

// The handler over the destinations: each record is written whole to every
// live one. It reports every record as written, so logging never fails.
class fanout final : public base::log::Handler {
 public:
  explicit fanout(std::vector<std::shared_ptr<Writer>> writers);
  bool Handle(const base::log::Record& r) override;
  // Whether the i-th destination was dropped; for tests.
  bool dead(size_t i);

 private:
  struct sink {
    std::shared_ptr<Writer> w;
    int fails = 0;
    bool dead = false;
  };
  std::mutex mu_;
  std::vector<sink> sinks_;  // guarded by mu_
};

// Installs the file log once per process; a later call only changes the level.
base::Result<void> Init(const std::string& dir, base::log::Level level);

}  // namespace kavrin::filelog
