// Windows: the claim is a named mutex (one per session, since the name has
// no namespace prefix) and the channel a named pipe per session, served one
// client at a time with overlapped I/O that a stop event or a deadline ends.
#include "base/widetext_windows.h"
#include "base/win32_windows.h"
// after windows.h
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "base/threadset.h"
#include "base/winerror_windows.h"
#include "server/internal/singleinstance/singleinstance.h"

namespace kavrin::singleinstance {

namespace {

constexpr DWORD kUnlimitedInstances = PIPE_UNLIMITED_INSTANCES;  // 255

// Rounds up, so that 0.2 ms becomes 1 and not a wait of zero. A time already past gives 0; cast to
// the unsigned DWORD, a negative count would become a very long wait.
DWORD millisOf(base::Duration d) {
  if (d <= base::Duration::zero()) return 0;
  return DWORD(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

// Accepts both failure values, since CreateFileW and CreateNamedPipeW return INVALID_HANDLE_VALUE
// while the event and process calls return null.
void closeHandle(HANDLE h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// One connection, on either end: every operation waits for its completion,
// the stop event or the deadline, whichever comes first.
class pipeConn {
 public:
  // The handles are borrowed: nothing here closes them, and they must outlive the connection.
  pipeConn(HANDLE h, HANDLE stop, HANDLE io) : h_(h), stop_(stop), io_(io) {}

  // Sets one point in time that all later operations share, not a limit for each. Until it is
  // called, an operation waits without a time limit.
  void setDeadline(base::Duration d) { deadline_ = std::chrono::steady_clock::now() + d; }

  // Waits for a client; a client that came before the call counts.
  base::Result<void> connect() {
    resetOverlapped();
    BOOL ok = ConnectNamedPipe(h_, &ov_);
    // Must be checked before wait(), which treats every code but ERROR_IO_PENDING as a failure.
    if (!ok && GetLastError() == ERROR_PIPE_CONNECTED) return base::Ok();
    auto n = wait(ok, "ConnectNamedPipe");
    if (!n) return base::Fail(n.error());
    return base::Ok();
  }

  // At most maxRequest bytes per call.
  base::Result<size_t> Read(std::span<char> out) {
    // The system fills buf_, which holds maxRequest bytes, and the caller's span gets a copy after
    // completion. Bytes beyond `want` stay in the pipe for the next call.
    const DWORD want = DWORD(std::min(out.size(), maxRequest));
    resetOverlapped();
    BOOL ok = ReadFile(h_, buf_, want, nullptr, &ov_);
    auto n = wait(ok, "ReadFile");
    if (!n) return base::Fail(n.error());
    std::memcpy(out.data(), buf_, *n);
    return size_t(*n);
  }

  // Sends `data` in pieces of at most maxRequest bytes, each waited for.
  base::Result<void> Write(std::string_view data) {
    while (!data.empty()) {
      const DWORD len = DWORD(std::min(data.size(), maxRequest));
      std::memcpy(buf_, data.data(), len);
      resetOverlapped();
      BOOL ok = WriteFile(h_, buf_, len, nullptr, &ov_);
      auto n = wait(ok, "WriteFile");
      if (!n) return base::Fail(n.error());
      // Goes on after the bytes really written, which may be fewer than asked for; the min keeps
      // remove_prefix within the string.
      data.remove_prefix(std::min<size_t>(*n, data.size()));
    }
    return base::Ok();
  }

  base::Result<std::string> ReadLine() {
    return readLine([this](std::span<char> s) { return Read(s); });
  }

 private:
  void resetOverlapped() {
    // Each operation starts from a cleared structure, so no status of the previous one is left.
    // The event needs no reset here, since the system clears it when it begins the operation.
    ov_ = OVERLAPPED{};
    ov_.hEvent = io_;
  }

  // Turns the result of a just started call into its byte count. It must follow that call
  // directly, because GetLastError has to be the call's own code. A nonzero `started` means that
  // the operation is complete and needs no wait.
  base::Result<DWORD> wait(BOOL started, const char* what) {
    if (!started) {
      const DWORD err = GetLastError();
      if (err != ERROR_IO_PENDING) return base::Fail(base::FromWinError(what, err));
      DWORD timeout = INFINITE;
      if (deadline_) timeout = millisOf(*deadline_ - std::chrono::steady_clock::now());
      // When both are signalled, the lower index is reported, so a finished operation wins over a
      // stop. A stop, a timeout and a failed wait all take the branch below.
      HANDLE events[2] = {io_, stop_};
      const DWORD r = WaitForMultipleObjects(2, events, FALSE, timeout);
      if (r != WAIT_OBJECT_0) {
        CancelIoEx(h_, &ov_);
        DWORD ignored = 0;
        // CancelIoEx only asks for the end. This waits until the system has let go of ov_ and
        // buf_; returning earlier would let it write into an object that may be gone from the
        // stack.
        GetOverlappedResult(h_, &ov_, &ignored, TRUE);
        return base::Fail(errPipeStopped);
      }
    }
    DWORD n = 0;
    if (!GetOverlappedResult(h_, &ov_, &n, FALSE))
      return base::Fail(base::FromWinError(what, GetLastError()));
    return n;
  }

  HANDLE h_;
  HANDLE stop_;
  HANDLE io_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  OVERLAPPED ov_{};
  char buf_[maxRequest] = {};
};

base::Result<HANDLE> newEvent(const char* what) {
  // Manual reset: once set, the stop event stays set, so the wait that sees it first does not hide
  // it from the later checks in serve().
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (e == nullptr) return base::Fail(base::Wrap(what, base::FromWinError("CreateEventW", GetLastError())));
  return e;
}

base::Result<HANDLE> newInstance(const std::wstring& name) {
  // Several instances may exist at once, which lets the server make the next one while the present
  // client is still connected. Byte mode keeps no message boundaries, so the line feed alone marks
  // the end of a request.
  HANDLE h = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                              kUnlimitedInstances, DWORD(maxRequest), DWORD(maxRequest), 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return base::Fail(
        base::Wrap("create the show pipe", base::FromWinError("CreateNamedPipeW", GetLastError())));
  }
  return h;
}

base::Result<HANDLE> openPipe(const std::wstring& name) {
  auto open = [&] {
    return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
  };
  HANDLE h = open();
  if (h != INVALID_HANDLE_VALUE) return h;
  DWORD err = GetLastError();
  // Busy means that the pipe exists but each instance is taken: wait for a free one, then try once
  // more. Another client may get there first, and then the second error is reported. With no pipe
  // at all the call fails at once, without this wait.
  if (err == ERROR_PIPE_BUSY) {
    if (!WaitNamedPipeW(name.c_str(), millisOf(busyWait))) {
      return base::Fail(
          base::Wrap("wait for the show pipe", base::FromWinError("WaitNamedPipeW", GetLastError())));
    }
    h = open();
    if (h != INVALID_HANDLE_VALUE) return h;
    err = GetLastError();
  }
  return base::Fail(base::Wrap("connect to the show pipe", base::FromWinError("CreateFileW", err)));
}

base::Result<std::string> exchange(HANDLE pipe, std::string_view request) {
  auto io = newEvent("i/o event");
  if (!io) return base::Fail(io.error());
  // Nothing sets this event; pipeConn needs one to wait on, and here only the deadline ends an
  // exchange that hangs.
  auto stop = newEvent("stop event");
  if (!stop) {
    closeHandle(*io);
    return base::Fail(stop.error());
  }
  pipeConn c(pipe, *stop, *io);
  // Covers sending and reading the reply together. The pipe itself stays open for the caller to
  // close.
  c.setDeadline(activateTimeout);
  std::string line(request);
  line += '\n';
  base::Result<std::string> reply;
  if (auto w = c.Write(line); !w) {
    reply = base::Fail(base::Wrap(fmt::format("send the {} request", request), w.error()));
  } else if (auto got = c.ReadLine(); !got) {
    reply = base::Fail(base::Wrap("read the reply", got.error()));
  } else {
    reply = checkReply(*got);
  }
  closeHandle(*io);
  closeHandle(*stop);
  return reply;
}

}  // namespace

struct Lock::platform {
  HANDLE h = nullptr;  // the mutex
};

// Owns the three handles only once the constructor has finished. From then on the serving task
// closes the i/o event and each pipe instance, and close() closes the stop event.
class Lock::pipeServer {
 public:
  pipeServer(std::wstring name, HANDLE stop, HANDLE io, HANDLE pipe, const Options& o,
             std::shared_ptr<responder> resp)
      : name_(std::move(name)),
        stop_(stop),
        io_(io),
        pipe_(pipe),
        beforeNext_(o.beforeNext),
        resp_(std::move(resp)) {
    // A thread the system cannot make throws: the caller still owns the
    // handles.
    task_ = base::StartThread([this] { serve(); });
  }

  // Stops the serving task and waits for its end.
  void close() {
    SetEvent(stop_);
    if (task_.joinable()) task_.join();
    // Only after the join, because the task waits on this handle until it ends.
    closeHandle(stop_);
    stop_ = nullptr;
  }

 private:
  bool stopped() const { return WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0; }

  // A failing hook gets the same wrapping as a failing pipe creation, so serve() retries both in
  // the same way.
  base::Result<HANDLE> next() {
    if (beforeNext_) {
      if (auto r = beforeNext_(); !r) return base::Fail(base::Wrap("create the show pipe", r.error()));
    }
    return newInstance(name_);
  }

  void serve() {
    for (;;) {
      pipeConn c(pipe_, stop_, io_);
      // No deadline is set yet, so this waits for a client as long as it takes; a stop ends it.
      // After any other failure the loop drops this instance and goes on with a new one.
      auto connected = c.connect();
      if (!connected && stopped()) {
        closeHandle(pipe_);
        break;
      }
      // The next instance comes first, so that a later client finds one free.
      auto following = next();
      if (!connected) {
        base::log::Warn("single instance: a connection to the show pipe failed",
                        {{"error", connected.error()}});
      } else {
        // Counted from the connection on, and shared by request, reply and the reading below, so a
        // silent client cannot hold up the next one for longer.
        c.setDeadline(activateTimeout);
        resp_->serve(c);
        // Reads on until the client closes its end. DisconnectNamedPipe throws away what the
        // client has not read yet, so disconnecting right after the reply could lose it.
        char sink[maxRequest];
        for (;;) {
          auto n = c.Read(sink);
          if (!n || *n == 0) break;
        }
      }
      DisconnectNamedPipe(pipe_);
      closeHandle(pipe_);
      pipe_ = nullptr;
      // Without a next instance nobody could reach this claim while it is
      // held: try again after a pause instead of ending the task.
      while (!following) {
        base::log::Warn("single instance: cannot make the next pipe instance; trying again",
                        {{"error", following.error()}});
        // Pauses on the stop event instead of sleeping, so close() need not sit out the pause.
        // Leaving here keeps `following` an error, which then ends the outer loop too.
        if (WaitForSingleObject(stop_, millisOf(retryPause)) != WAIT_TIMEOUT) break;
        following = next();
      }
      if (!following) break;
      pipe_ = *following;
    }
    // Both ways out of the loop have already closed the current pipe instance.
    closeHandle(io_);
  }

  std::wstring name_;
  HANDLE stop_;
  HANDLE io_;    // belongs to the serving task, which closes it
  HANDLE pipe_;  // the instance that waits for the next client
  std::function<base::Result<void>()> beforeNext_;
  std::shared_ptr<responder> resp_;
  std::jthread task_;  // last: starts after every field above is set
};

Lock::Lock() = default;

Lock::~Lock() { Release(); }

base::Result<std::unique_ptr<Lock>> Lock::Acquire(Options o) {
  const std::wstring name = base::ToWide(o.name);
  SetLastError(ERROR_SUCCESS);  // so that a stale code is never read as "already exists"
  // The mutex is never locked: the claim is the existence of its name, so it is tied to no thread.
  // The system drops the name with the last handle, also when the holder crashes.
  HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
  const DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS) {
    // The call has also opened the existing mutex. Keeping this handle would keep the name alive
    // after the holder has gone.
    closeHandle(h);
    return base::Fail(ErrAlreadyRunning);
  }
  if (h == nullptr) {
    return base::Fail(
        base::Wrap(fmt::format("create mutex {}", o.name), base::FromWinError("CreateMutexW", err)));
  }
  auto l = std::make_unique<Lock>();
  l->opts_ = std::move(o);
  l->p_ = std::make_unique<platform>();
  l->p_->h = h;
  return l;
}

bool Lock::held() const { return p_ != nullptr; }

// Pipe names are shared by all sessions, unlike the mutex name, so the session id is added: the
// name Demo in session 2 ends in Demo-2. Listen and ask both build it here and so agree.
base::Result<std::string> pipeName(const Options& o) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    return base::Fail(base::Wrap("session id", base::FromWinError("ProcessIdToSessionId", GetLastError())));
  }
  return fmt::format("\\\\.\\pipe\\{}-{}", o.name, session);
}

base::Result<void> Lock::Listen(std::function<void()> show) {
  if (!p_) return base::Fail("the instance claim is not held");
  if (srv_) return base::Fail("already listening for later starts");
  auto name = pipeName(opts_);
  if (!name) return base::Fail(name.error());
  auto stop = newEvent("stop event");
  if (!stop) return base::Fail(stop.error());
  auto io = newEvent("i/o event");
  if (!io) {
    closeHandle(*stop);
    return base::Fail(io.error());
  }
  std::wstring wname = base::ToWide(*name);
  auto pipe = newInstance(wname);
  if (!pipe) {
    closeHandle(*stop);
    closeHandle(*io);
    return base::Fail(pipe.error());
  }
  // Set before the thread starts, since the thread may use it for the first client at once.
  resp_->show = std::move(show);
  // When the constructor throws, srv_ stays empty and the handles still belong to this function,
  // so a later Listen can start afresh.
  try {
    srv_ = std::make_unique<pipeServer>(std::move(wname), *stop, *io, *pipe, opts_, resp_);
  } catch (const std::system_error& err) {
    // Nothing answers: a later start finds no pipe and tells its user that
    // kavrin runs.
    resp_->show = nullptr;
    closeHandle(*pipe);
    closeHandle(*stop);
    closeHandle(*io);
    return base::Fail(base::Error::WithCause(fmt::format("no thread to answer later starts: {}", err.what()),
                                             base::ErrNoThread));
  }
  return base::Ok();
}

// The server keeps answering, but with "quitting", which makes a later start wait for this process
// to end.
void Lock::Quitting() { resp_->quitting.store(true); }

// Does nothing when the claim is not held, so it can be repeated. Must not be called from the show
// callback: that runs on the serving thread, which close() joins.
void Lock::Release() {
  if (!p_) return;
  if (!CloseHandle(p_->h)) {
    base::log::Debug("closing instance mutex failed",
                     {{"error", base::FromWinError("CloseHandle", GetLastError())}});
  }
  p_.reset();
  if (srv_) {
    srv_->close();
    srv_.reset();
  }
}

base::Result<void> ask(std::string_view request, base::Duration wait, const Options& o) {
  auto name = pipeName(o);
  if (!name) return base::Fail(name.error());
  auto pipe = openPipe(base::ToWide(*name));
  if (!pipe) return base::Fail(pipe.error());

  HANDLE proc = nullptr;
  ULONG pid = 0;
  // Looked up and opened before the exchange, while the holder is still connected. Later it might
  // have ended, and its process id might belong to another process.
  if (GetNamedPipeServerProcessId(*pipe, &pid) && pid != 0) {
    // Windows restricts which process may bring a window to the front, so this start passes its
    // right on. It has to come before the request, as the holder runs its callback before it
    // replies.
    if (request == "show" && !AllowSetForegroundWindow(pid)) {
      base::log::Debug("single instance: AllowSetForegroundWindow refused",
                       {{"pid", uint64_t(pid)},
                        {"error", base::FromWinError("AllowSetForegroundWindow", GetLastError())}});
    }
    // The right to wait is all that is needed. A failure is only logged, because the handle
    // matters only if the holder says that it is quitting.
    proc = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (proc == nullptr) {
      base::log::Debug(
          "single instance: cannot open the holder's process",
          {{"pid", uint64_t(pid)}, {"error", base::FromWinError("OpenProcess", GetLastError())}});
    }
  }
  struct closer {
    HANDLE h;
    ~closer() { closeHandle(h); }
  } procCloser{proc};

  auto reply = exchange(*pipe, request);
  closeHandle(*pipe);
  if (!reply) return base::Fail(reply.error());
  if (*reply == "ok") return base::Ok();

  // checkReply lets only "ok" and "quitting" through, so from here on the holder is quitting.
  if (proc == nullptr) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: its process cannot be waited for", ErrQuitting.text), base::Error(ErrQuitting)));
  }
  switch (WaitForSingleObject(proc, millisOf(wait))) {
    case WAIT_OBJECT_0:
      // The holder has ended within the wait. This is still an error, since the request itself was
      // not carried out.
      return base::Fail(ErrReleased);
    case WAIT_TIMEOUT:
      // The longer text carries ErrQuitting as its cause, so callers can still test for it with
      // base::Is.
      return base::Fail(base::Error::WithCause(
          fmt::format("{}: it still runs after {}", ErrQuitting.text, base::FormatDuration(wait)),
          base::Error(ErrQuitting)));
    default:
      return base::Fail(base::Wrap("wait for the holder's process",
                                   base::FromWinError("WaitForSingleObject", GetLastError())));
  }
}

}  // namespace kavrin::singleinstance
