// The crash report on Linux. A fatal signal's handler writes the failure and
// its own stack, then asks every other thread of the process in turn, with a
// signal of its own, to write its stack, and finally lets the fatal signal
// take its default course. std::terminate writes what was thrown and aborts,
// which reaches the same handler. Everything the handlers call is safe in a
// signal handler: write, open, read, getdents64, tgkill and nanosleep, and glibc's
// backtrace once libgcc is loaded (Init loads it).
//
// A thread that overflows its stack can run the handler only on a stack kept
// aside for it, and the kernel keeps that per thread: pthread_create is
// wrapped here, so that every thread started after Init (the program's own,
// the standard library's and other libraries') has one for its life.
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "server/internal/crashlog/crashlog.h"

namespace kavrin::crashlog {

namespace {

constexpr int kMaxFrames = 64;
// How long a thread has to write its stack.
constexpr int kThreadWaitMs = 1000;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

std::atomic<int> crashFd{-1};
std::atomic<int> crashingTid{0};
// The thread asked to write its stack, and whether it has.
std::atomic<int> dumpTid{0};
std::atomic<bool> dumpDone{false};
int dumpSignal = 0;

// ---- Writing without allocating ----

void writeAll(int fd, const char* s, size_t n) {
  while (n > 0 && fd >= 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= size_t(w);
  }
}

// Writes to standard error and to the crash log.
void out(const char* s, size_t n) {
  writeAll(STDERR_FILENO, s, n);
  writeAll(crashFd.load(), s, n);
}
void out(const char* s) { out(s, std::strlen(s)); }

void outNumber(unsigned long long v, unsigned base) {
  char buf[32];
  int i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v != 0);
  if (base == 16) {
    buf[--i] = 'x';
    buf[--i] = '0';
  }
  out(buf + i, sizeof buf - size_t(i));
}

int gettid() { return int(::syscall(SYS_gettid)); }

// "/proc/self/task/<tid><leaf>" into `path`; a tid's ten digits and a short
// leaf fit well.
void taskPath(char (&path)[64], int tid, const char* leaf) {
  constexpr char kTasks[] = "/proc/self/task/";
  size_t n = sizeof kTasks - 1;
  std::memcpy(path, kTasks, n);
  char num[16];
  int i = sizeof num;
  unsigned v = unsigned(tid);
  do {
    num[--i] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  std::memcpy(path + n, num + i, sizeof num - size_t(i));
  n += sizeof num - size_t(i);
  std::memcpy(path + n, leaf, std::strlen(leaf) + 1);
}

// The thread's name from /proc, without its line feed.
void outThreadName(int tid) {
  char path[64];
  taskPath(path, tid, "/comm");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char name[32];
  ssize_t got = ::read(fd, name, sizeof name);
  ::close(fd);
  if (got <= 0) return;
  while (got > 0 && (name[got - 1] == '\n' || name[got - 1] == '\0')) --got;
  out(" (");
  out(name, size_t(got));
  out(")");
}

// Whether the thread blocks `sig`, from the SigBlk line of its status: such a
// thread never runs the handler, so asking it would only wait out
// kThreadWaitMs (a graphics driver's threads block every signal).
bool blocksSignal(int tid, int sig) {
  char path[64];
  taskPath(path, tid, "/status");
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  size_t len = 0;
  for (;;) {
    ssize_t got = ::read(fd, buf + len, sizeof buf - 1 - len);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    len += size_t(got);
    if (len == sizeof buf - 1) break;
  }
  ::close(fd);
  buf[len] = 0;
  constexpr char kKey[] = "\nSigBlk:";
  const char* at = nullptr;
  for (size_t i = 0; i + sizeof kKey - 1 <= len; ++i) {
    if (std::memcmp(buf + i, kKey, sizeof kKey - 1) == 0) {
      at = buf + i + sizeof kKey - 1;
      break;
    }
  }
  if (at == nullptr) return false;
  while (*at == ' ' || *at == '\t') ++at;
  // The mask in hexadecimal, signal 1 in the lowest bit.
  unsigned long long mask = 0;
  for (;; ++at) {
    unsigned digit;
    if (*at >= '0' && *at <= '9')
      digit = unsigned(*at - '0');
    else if (*at >= 'a' && *at <= 'f')
      digit = unsigned(*at - 'a' + 10);
    else
      break;
    mask = mask << 4 | digit;
  }
  return sig >= 1 && sig <= 64 && (mask >> (sig - 1) & 1) != 0;
}

void outStack(int tid, const char* note) {
  out("\nthread ");
  outNumber(unsigned(tid), 10);
  outThreadName(tid);
  out(note);
  out(":\n");
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  int fd = crashFd.load();
  if (fd >= 0) backtrace_symbols_fd(frames, n, fd);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGSYS:
      return "SIGSYS";
    default:
      return "signal";
  }
}

void sleepMs(int ms) {
  timespec ts{0, long(ms) * 1000000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Asks every other thread for its stack, one at a time.
void dumpOtherThreads(int self) {
  int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[4096];
  const int pid = ::getpid();
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      int tid = 0;
      for (const char* p = d->d_name; *p; ++p) {
        if (*p < '0' || *p > '9') {
          tid = 0;
          break;
        }
        tid = tid * 10 + (*p - '0');
      }
      if (tid == 0 || tid == self) continue;
      if (blocksSignal(tid, dumpSignal)) {
        out("\nthread ");
        outNumber(unsigned(tid), 10);
        outThreadName(tid);
        out(": blocks signals, not asked\n");
        continue;
      }
      dumpDone.store(false);
      dumpTid.store(tid);
      if (::syscall(SYS_tgkill, pid, tid, dumpSignal) != 0) continue;
      for (int waited = 0; waited < kThreadWaitMs && !dumpDone.load(); ++waited) sleepMs(1);
      if (!dumpDone.load()) {
        out("\nthread ");
        outNumber(unsigned(tid), 10);
        out(": did not answer\n");
      }
      dumpTid.store(0);
    }
  }
  ::close(dir);
}

void onDumpRequest(int, siginfo_t*, void*) {
  int saved = errno;
  const int self = gettid();
  if (dumpTid.load() == self) {
    outStack(self, "");
    dumpDone.store(true);
  }
  errno = saved;
}

void onFatal(int sig, siginfo_t* info, void*) {
  const int self = gettid();
  int expected = 0;
  if (!crashingTid.compare_exchange_strong(expected, self)) {
    // A crash inside the report, or a second thread crashing: the first
    // report ends the process.
    if (expected == self) ::_exit(128 + sig);
    for (;;) sleepMs(1000);
  }
  out("\nfatal error: ");
  out(signalName(sig));
  out(" (signal ");
  outNumber(unsigned(sig), 10);
  out(")");
  if (info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE)) {
    out(" at address ");
    outNumber(reinterpret_cast<uintptr_t>(info->si_addr), 16);
  }
  out(" in thread ");
  outNumber(unsigned(self), 10);
  out("\n");
  outStack(self, ", the failing one");
  dumpOtherThreads(self);
  out("\nend of crash report\n");
  // The signal's own course: a fault happens again on return, a raised one
  // is delivered once the handler returns.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  if (info->si_code <= 0) ::raise(sig);
}

[[noreturn]] void onTerminate() {
  const char* what = "unknown";
  std::string text;
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      text = ex.what();
      what = text.c_str();
    } catch (...) {
      what = "a value that is not an exception";
    }
    out("\nterminate called after throwing: ");
  } else {
    out("\nterminate called without an active exception: ");
  }
  out(what);
  out("\n");
  std::abort();
}

bool altStackReady = false;

// ---- An alternate signal stack for every thread ----

constexpr size_t kAltStackSize = 64 * 1024;
std::atomic<bool> altStacksForThreads{false};

// The calling thread's alternate stack, from its start to its end (a return,
// pthread_exit or a cancellation, which unwind through it). A thread that
// already has one (a sanitizer gives each its own) keeps it.
class threadAltStack {
 public:
  threadAltStack() {
    stack_t old{};
    if (::sigaltstack(nullptr, &old) == 0 && (old.ss_flags & SS_DISABLE) == 0) return;
    page_ = size_t(::sysconf(_SC_PAGESIZE));
    void* m = ::mmap(nullptr, page_ + kAltStackSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return;
    // A guard page below, so that a handler outgrowing the stack faults
    // rather than writing over other memory.
    ::mprotect(m, page_, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(m) + page_;
    ss.ss_size = kAltStackSize;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::munmap(m, page_ + kAltStackSize);
      return;
    }
    mem_ = m;
  }
  ~threadAltStack() {
    if (mem_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(mem_, page_ + kAltStackSize);
  }
  threadAltStack(const threadAltStack&) = delete;
  threadAltStack& operator=(const threadAltStack&) = delete;

 private:
  void* mem_ = nullptr;
  size_t page_ = 0;
};

struct threadStart {
  void* (*fn)(void*);
  void* arg;
};

void* startWithAltStack(void* p) {
  const threadStart start = *static_cast<threadStart*>(p);
  delete static_cast<threadStart*>(p);
  threadAltStack alt;
  return start.fn(start.arg);
}

}  // namespace

}  // namespace kavrin::crashlog

// A sanitizer's own pthread_create, when one is there. Where its runtime is
// linked into the program (clang's), the definition below takes the place of
// the sanitizer's, and RTLD_NEXT would skip it: threads would start unseen by
// the sanitizer, which then reports their joins as invalid. Null otherwise.
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

// Every thread starts here (the program's definition comes before the C
// library's); after Init its start function runs with an alternate stack.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*),
                              void* arg) noexcept {
  using createFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = __interceptor_pthread_create != nullptr
                               ? &__interceptor_pthread_create
                               : reinterpret_cast<createFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (real == nullptr) return EAGAIN;
  if (!kavrin::crashlog::altStacksForThreads.load(std::memory_order_relaxed))
    return real(thread, attr, fn, arg);
  auto* start = new (std::nothrow) kavrin::crashlog::threadStart{fn, arg};
  if (start == nullptr) return real(thread, attr, fn, arg);
  const int r = real(thread, attr, kavrin::crashlog::startWithAltStack, start);
  if (r != 0) delete start;
  return r;
}

namespace kavrin::crashlog {

base::Result<void> installHandlers(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::FromErrno("open", errno));
  int old = crashFd.exchange(fd);
  if (old >= 0) ::close(old);

  // backtrace loads libgcc on its first call, which is not safe in a handler.
  void* warm[1];
  (void)::backtrace(warm, 1);

  // A stack overflow still gets its report: of this thread, and of every
  // thread started from now on.
  altStacksForThreads.store(true);
  if (!altStackReady) {
    static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    if (::sigaltstack(&ss, nullptr) == 0) altStackReady = true;
  }

  dumpSignal = SIGRTMIN + 7;
  struct sigaction dump {};
  dump.sa_sigaction = onDumpRequest;
  dump.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&dump.sa_mask);
  if (::sigaction(dumpSignal, &dump, nullptr) != 0) return base::Fail(base::FromErrno("sigaction", errno));

  struct sigaction fatal {};
  fatal.sa_sigaction = onFatal;
  fatal.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&fatal.sa_mask);
  for (int sig : kFatalSignals) {
    if (::sigaction(sig, &fatal, nullptr) != 0) return base::Fail(base::FromErrno("sigaction", errno));
  }
  std::set_terminate(onTerminate);
  return base::Ok();
}

}  // namespace kavrin::crashlog
