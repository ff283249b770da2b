// The process's single-instance claim and the channel through which a later
// start of the program reaches the running one.
//
// The first start takes the claim (Acquire) and answers requests (Listen):
// one line per connection, "show" (run the show callback, reply "ok") or
// "state" (reply "ok"); once the holder is shutting down (Quitting) both are
// answered "quitting". A later start finds the claim taken and asks the
// holder (ask); when the holder is quitting it waits for the holder's process
// to end, so that a start racing with a quit still comes up.
//
// Windows: the named mutex "KavrinServerInstance" (one per session) and the
// pipe "\\.\pipe\KavrinServerInstance-<session>", overlapped I/O. Linux: a
// flock on "instance.lock" in "run" under the settings folder (folder 0700),
// held once per settings folder whatever the environment of a start, and
// Unix stream sockets beside it: one named after the holder's login session
// when it has one, and "instance.sock" always, so that a later start from
// another session, or from none, still reaches the holder. Peers of another
// user are refused.
//
// A Lock is used by the start-up task only; its server runs one task of its
// own, on which the show callback runs (it must not block).
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"

namespace kavrin::singleinstance {

// Longest request or reply line that is read; size of every transfer buffer.
inline constexpr size_t maxRequest = 64;
// Limit for one whole exchange on a connection, on both ends.
inline constexpr base::Duration activateTimeout = std::chrono::seconds(2);
// How long a later start waits for a quitting holder's process to end.
inline constexpr base::Duration quitWait = std::chrono::seconds(10);
// How long a later start waits once for a busy channel.
inline constexpr base::Duration busyWait = std::chrono::milliseconds(2000);
// Pause before the server tries again after failing to take the next
// connection, so that a lasting failure does not spin.
inline constexpr base::Duration retryPause = std::chrono::milliseconds(200);

// The claim is held by another process. Acquire's error for that case is
// this sentinel itself (its text and its identity).
inline const base::Sentinel ErrAlreadyRunning{"another instance is already running"};
// The holder was quitting, and its process ended within the wait.
inline const base::Sentinel ErrReleased{"the running instance quit and let the claim go"};
// The holder is quitting (and could not be waited for, or outlived the wait).
inline const base::Sentinel ErrQuitting{"the running instance is quitting"};
// A wait on the channel was stopped, or its deadline passed.
inline const base::Sentinel errPipeStopped{"the show channel stopped"};

// Where the claim lives. The defaults are the program's own; tests give a
// name and a folder of their own so that they never meet a running program.
struct Options {
  // Windows: the mutex name and the pipe's name prefix.
  std::string name = "KavrinServerInstance";
  // Linux: the folder of the lock and the socket; empty means "run" under
  // `settingsDir`.
  std::string folder;
  // Linux: the settings folder, which the claim belongs to.
  std::string settingsDir;
  // Linux: the login session; empty means this process's.
  std::string session;
  // Linux: asks logind for this process's session when `session` is empty
  // and XDG_SESSION_ID is not set; empty means the real logind.
  std::function<base::Result<std::string>()> logindSession;
  // The clock of the connections' deadlines and the quit wait (Linux); the
  // Windows waits are the system's own and run on real time.
  base::Clock* clock = nullptr;
  // Tests: runs before the server takes its next connection (Linux) or makes
  // its next pipe instance (Windows); an error stands for that step failing.
  std::function<base::Result<void>()> beforeNext;
};

// One request line: "show" and "state" are the requests; anything else
// (other case, a carriage return, no line feed) is none.
enum class Request { none, show, state };
Request parseRequest(std::string_view line);

// Answers requests: runs the show callback and says "ok", or "quitting"
// once the flag is set. An empty reply means no reply at all.
struct responder {
  std::function<void()> show;
  std::atomic<bool> quitting{false};

  std::string_view answer(Request r);
  // The reply line (with its line feed) to a request line as a connection
  // read it; empty when the request is ignored (each case is logged).
  std::string replyTo(const base::Result<std::string>& line);

  // Reads one request from a connection (ReadLine, Write) and answers it.
  template <typename Conn>
  void serve(Conn& c) {
    std::string reply = replyTo(c.ReadLine());
    if (reply.empty()) return;
    if (auto w = c.Write(reply); !w) {
      base::log::Debug("single instance: could not reply to a request", {{"error", w.error()}});
    }
  }
};

// Reads one line of at most maxRequest bytes through `read` (which returns
// the bytes it put into the span, 0 at the end of the stream). The line
// feed must come within the first maxRequest bytes; it is removed.
using readFn = std::function<base::Result<size_t>(std::span<char>)>;
base::Result<std::string> readLine(const readFn& read);

// Checks the holder's reply: "ok" or "quitting", else "unexpected reply %q".
base::Result<std::string> checkReply(std::string_view line);

class Lock {
 public:
  // An empty claim: owns nothing; Release does nothing.
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Takes the claim; ErrAlreadyRunning when another process holds it.
  static base::Result<std::unique_ptr<Lock>> Acquire(Options o = {});

  // Starts answering later starts; `show` runs on the serving task for each
  // "show" request while not quitting. On failure nothing is started.
  base::Result<void> Listen(std::function<void()> show);
  // From now on every request is answered "quitting".
  void Quitting();
  // Lets the claim go, then stops the server. Harmless on an empty claim
  // and when called twice.
  void Release();

  // Whether the claim is held (Acquire succeeded and Release has not run).
  bool held() const;

 private:
  struct platform;
  class pipeServer;

  Options opts_;
  std::unique_ptr<platform> p_;      // the mutex or lock file; none once released
  std::unique_ptr<pipeServer> srv_;  // none until Listen
  std::shared_ptr<responder> resp_ = std::make_shared<responder>();
};

// One request to the holder: nothing for "ok", ErrReleased when a quitting
// holder's process ended within `wait`, else an error. Waits once up to
// busyWait when the channel is busy.
base::Result<void> ask(std::string_view request, base::Duration wait, const Options& o = {});

// The channel's name: the pipe's name on Windows, the session's socket on
// Linux. Fails with "session id: %w" when the session is not known.
base::Result<std::string> pipeName(const Options& o);

#ifndef _WIN32
// The user's socket, which the holder answers on whatever its session: a
// later start whose session has no socket of a holder asks there.
base::Result<std::string> userPipeName(const Options& o);
#endif

}  // namespace kavrin::singleinstance
