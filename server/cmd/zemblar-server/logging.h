// The start-up's log set-up: the log file and the crash log in the settings
// folder, and the one notice when either cannot be kept.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace kavrin {

struct LoggingEnv {
  // The notice; empty: only the records tell.
  std::function<void(const std::string& summary, const std::string& body)> sendNotice;
  // The crash log's banner version text.
  std::string version;
  // The two set-ups; tests replace them.
  std::function<base::Result<void>(const std::string& dir, base::log::Level)> initFileLog;
  std::function<base::Result<void>(const std::string& dir, const std::string& version)> initCrashLog;
};

// `dirErr` set: the settings folder could not be found.
void initLogging(const std::string& dir, const std::optional<base::Error>& dirErr, base::log::Level level,
                 LoggingEnv env);

// The notices of the start (the log's own) wait until start-up has
// succeeded: a start that fails says why in its own message, and a notice
// that kavrin "is working normally" must not come just before it stops,
// nor be cut off by the end of the process. heldUntilStarted gives a
// sender that keeps what it is given until releaseStartNotices, then sends
// it through `send`, and from then on sends at once.
std::function<void(const std::string& summary, const std::string& body)> heldUntilStarted(
    std::function<void(const std::string& summary, const std::string& body)> send);
void releaseStartNotices();

}  // namespace kavrin
