// The start-up's log set-up, and the start notices held until start-up is over.
#include "server/cmd/zemblar-server/logging.h"

#include <memory>
#include <mutex>
#include <vector>

#include "server/internal/crashlog/crashlog.h"
#include "server/internal/filelog/filelog.h"
#include "server/internal/logfile/logfile.h"

namespace kavrin {

namespace log = base::log;

namespace {

// The same title for each notice of initLogging; only the body says what is lost.
constexpr const char* kSummary = "kavrin is not recording a log";
constexpr const char* kNowhereBody =
    "kavrin has nowhere to keep its log, so nothing from this run is being recorded. kavrin itself is "
    "working "
    "normally.";

// The process's start notices, until start-up is over.
struct heldNotices {
  std::mutex mu;
  bool released = false;  // guarded by mu
  struct notice {
    std::function<void(const std::string&, const std::string&)> send;
    std::string summary, body;
  };
  std::vector<notice> held;  // guarded by mu
};

heldNotices& startNotices() {
  static heldNotices& h = *new heldNotices;  // notices may be sent while the process ends
  return h;
}

}  // namespace

// Whether to hold is decided at each call, not when the sender is made, so one made early sends
// directly after the release. A held notice carries its own copy of `send` and may outlive the
// sender.
std::function<void(const std::string&, const std::string&)> heldUntilStarted(
    std::function<void(const std::string&, const std::string&)> send) {
  return [send = std::move(send)](const std::string& summary, const std::string& body) {
    heldNotices& h = startNotices();
    {
      std::lock_guard lock(h.mu);
      if (!h.released) {
        h.held.push_back({send, summary, body});
        return;
      }
    }
    // Outside the lock, so a slow `send` holds up no other notice and may itself use a held
    // sender.
    if (send) send(summary, body);
  };
}

void releaseStartNotices() {
  heldNotices& h = startNotices();
  std::vector<heldNotices::notice> held;
  {
    std::lock_guard lock(h.mu);
    // Only the first call releases; later ones find nothing to do.
    if (h.released) return;
    h.released = true;
    // Taken out under the lock and sent after it, in the order they were given.
    held.swap(h.held);
  }
  for (const auto& n : held) {
    if (n.send) n.send(n.summary, n.body);
  }
}

// `env` is a copy, so filling in the real set-ups leaves the caller's value alone.
void initLogging(const std::string& dir, const std::optional<base::Error>& dirErr, base::log::Level level,
                 LoggingEnv env) {
  auto notice = [&](const std::string& body) {
    if (env.sendNotice) env.sendNotice(kSummary, body);
  };
  if (!env.initFileLog) env.initFileLog = filelog::Init;
  if (!env.initCrashLog) env.initCrashLog = crashlog::Init;
  if (dirErr) {
    log::Error("no config dir, so this run is being recorded nowhere", {{"error", *dirErr}});
    notice(kNowhereBody);
    // Records stay on standard error, at the level asked for.
    log::SetLevel(level);
    return;
  }
  log::SetLevel(level);
  // Failures are gathered so that one notice names them all. The crash log is tried even when the
  // log file failed.
  std::vector<std::string> lost;
  if (auto r = env.initFileLog(dir, level); !r) {
    log::Error("could not open the log file",
               {{"path", logfile::Join(dir, "server.log")}, {"error", r.error()}});
    lost.push_back("log");
  }
  if (auto r = env.initCrashLog(dir, env.version); !r) {
    log::Error("could not open the crash log",
               {{"path", logfile::Join(dir, "crash.log")}, {"error", r.error()}});
    lost.push_back("crash report");
  }
  if (lost.empty()) return;
  // With no folder to name, the text below would end in an empty path.
  if (dir.empty()) {
    notice(kNowhereBody);
    return;
  }
  std::string body = "kavrin cannot write its ";
  // With both lost and dir "/settings" this gives "kavrin cannot write its log or its crash report
  // in /settings".
  for (size_t i = 0; i < lost.size(); ++i) {
    if (i > 0) body += " or its ";
    body += lost[i];
  }
  body += " in " + dir +
          ". kavrin itself is working normally, but a problem report from this run will have nothing in it "
          "to read.";
  notice(body);
}

}  // namespace kavrin
