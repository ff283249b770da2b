// The crash report on Linux. A fatal signal's handler writes the failure and
// its own stack, then asks every other thread of the process in turn, with a
// signal of its own, to write its stack, and finally lets the fatal signal
// take its default course. std::terminate writes what was thrown and aborts,
// which reaches the same handler. Everything the handlers call is safe in a
// signal handler: write, open, read, mmap, getdents64, tgkill and nanosleep,
// and glibc's backtrace once libgcc is loaded (Init loads it).
//
// A stack is walked from the point the signal interrupted, as its context
// holds it. A thread that jumped to an address where there is no code (a call
// through a damaged function pointer) is walked from the return address that
// the call left, and a walk that meets memory it cannot read ends there:
// every read of a pointer the failure may have damaged goes through a read
// that fails rather than faults, and the unwinder itself runs under a guard
// that a fault inside it jumps back to. Frames in the program itself are
// named from its symbol table, read from its file at the time of the crash,
// and the report names the program's build id, so that the offsets can be
// read against the right build.
//
// A thread that overflows its stack can run the handler only on a stack kept
// aside for it, and the kernel keeps that per thread: pthread_create is
// wrapped here, so that every thread started after Init (the program's own,
// the standard library's and other libraries') has one for its life.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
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

// ---- Reads that cannot fault ----

// A pipe that probes memory where process_vm_readv is refused: writing from
// an address that cannot be read fails with EFAULT instead of faulting.
int probePipe[2] = {-1, -1};

// Copies `n` bytes at `addr` into `to`; false when any of them cannot be read.
bool safeRead(uintptr_t addr, void* to, size_t n) {
  if (n == 0) return true;
  iovec local{to, n};
  iovec remote{reinterpret_cast<void*>(addr), n};
  // Every argument a whole register wide: syscall is variadic.
  const ssize_t got = ::syscall(SYS_process_vm_readv, long(::getpid()), &local, 1UL, &remote, 1UL, 0UL);
  if (got == ssize_t(n)) return true;
  if (got >= 0 || (errno != ENOSYS && errno != EPERM) || probePipe[1] < 0) return false;
  auto* dst = static_cast<char*>(to);
  while (n > 0) {
    const size_t piece = n < 512 ? n : 512;
    const ssize_t w = ::write(probePipe[1], reinterpret_cast<const void*>(addr), piece);
    if (w <= 0) return false;
    if (::read(probePipe[0], dst, size_t(w)) != w) return false;
    addr += size_t(w);
    dst += w;
    n -= size_t(w);
  }
  return true;
}

bool readable(uintptr_t addr) {
  char byte;
  return safeRead(addr, &byte, 1);
}

// Whether `addr` lies in a mapping that holds code, from /proc/self/maps
// ("<from>-<to> <perms> ..." a line); when that cannot be read, whether it
// can be read at all.
bool isCode(uintptr_t addr) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return readable(addr);
  char buf[4096];
  size_t len = 0;
  bool eof = false, found = false;
  while (!found) {
    if (!eof && len < sizeof buf) {
      const ssize_t got = ::read(fd, buf + len, sizeof buf - len);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) eof = true;
      else len += size_t(got);
    }
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', len));
    if (nl == nullptr) {
      if (eof || len == sizeof buf) break;
      continue;
    }
    uintptr_t from = 0, to = 0;
    const char* p = buf;
    auto hex = [&](uintptr_t& v) {
      for (;; ++p) {
        if (*p >= '0' && *p <= '9') v = v << 4 | uintptr_t(*p - '0');
        else if (*p >= 'a' && *p <= 'f') v = v << 4 | uintptr_t(*p - 'a' + 10);
        else break;
      }
    };
    hex(from);
    if (*p == '-') ++p;
    hex(to);
    if (*p == ' ' && p + 3 < nl && addr >= from && addr < to) {
      found = true;
      ::close(fd);
      return p[3] == 'x';
    }
    const size_t used = size_t(nl + 1 - buf);
    std::memmove(buf, nl + 1, len - used);
    len -= used;
  }
  ::close(fd);
  return false;
}

// ---- The program's own image ----

// Found at Init: where the program is loaded, its file's path and its build id.
uintptr_t imageBase = 0;
uintptr_t imageLow = 0;
uintptr_t imageHigh = 0;
char imagePath[4096] = "";
char buildId[2 * 64 + 1] = "";

int onImage(dl_phdr_info* info, size_t, void*) {
  // The program comes first.
  imageBase = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    const uintptr_t at = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD) {
      if (imageLow == 0 || at < imageLow) imageLow = at;
      if (at + ph.p_memsz > imageHigh) imageHigh = at + ph.p_memsz;
    } else if (ph.p_type == PT_NOTE) {
      // Notes: name size, descriptor size, type, then both padded to 4.
      for (uintptr_t p = at; p + sizeof(ElfW(Nhdr)) <= at + ph.p_memsz;) {
        const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
        const uintptr_t name = p + sizeof(ElfW(Nhdr));
        const uintptr_t desc = name + ((note->n_namesz + 3) & ~3u);
        if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
            std::memcmp(reinterpret_cast<const void*>(name), "GNU", 4) == 0 && note->n_descsz <= 64) {
          const auto* id = reinterpret_cast<const unsigned char*>(desc);
          for (unsigned b = 0; b < note->n_descsz; ++b) {
            buildId[2 * b] = "0123456789abcdef"[id[b] >> 4];
            buildId[2 * b + 1] = "0123456789abcdef"[id[b] & 15];
          }
          buildId[2 * note->n_descsz] = 0;
        }
        p = desc + ((note->n_descsz + 3) & ~3u);
      }
    }
  }
  return 1;
}

void findImage() {
  (void)::dl_iterate_phdr(onImage, nullptr);
  const ssize_t n = ::readlink("/proc/self/exe", imagePath, sizeof imagePath - 1);
  imagePath[n > 0 ? size_t(n) : 0] = 0;
}

bool inImage(uintptr_t addr) { return imageHigh != 0 && addr >= imageLow && addr < imageHigh; }

// The program's symbol table, mapped from its file at the first crash report
// that needs it (the file the process runs, even when replaced since).
struct symbolTable {
  const ElfW(Sym) * syms = nullptr;
  size_t count = 0;
  const char* names = nullptr;
  size_t namesSize = 0;
};
std::atomic<int> symbolsState{0};  // 0 not tried, 1 tried
symbolTable symbols;

void mapSymbols() {
  if (symbolsState.exchange(1) != 0) return;
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  void* m = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && size_t(st.st_size) >= sizeof(ElfW(Ehdr)))
    m = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return;
  const auto* file = static_cast<const char*>(m);
  const size_t size = size_t(st.st_size);
  const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(file);
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_shentsize != sizeof(ElfW(Shdr)) ||
      eh->e_shoff > size || eh->e_shnum > (size - eh->e_shoff) / sizeof(ElfW(Shdr)))
    return;
  const auto* sh = reinterpret_cast<const ElfW(Shdr)*>(file + eh->e_shoff);
  // The full table when the file still has it, else the dynamic one.
  for (const unsigned type : {unsigned(SHT_SYMTAB), unsigned(SHT_DYNSYM)}) {
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != type || sh[i].sh_link >= eh->e_shnum) continue;
      const auto& str = sh[sh[i].sh_link];
      if (sh[i].sh_offset > size || sh[i].sh_size > size - sh[i].sh_offset || str.sh_offset > size ||
          str.sh_size > size - str.sh_offset)
        continue;
      symbols.syms = reinterpret_cast<const ElfW(Sym)*>(file + sh[i].sh_offset);
      symbols.count = sh[i].sh_size / sizeof(ElfW(Sym));
      symbols.names = file + str.sh_offset;
      symbols.namesSize = str.sh_size;
      return;
    }
  }
}

// The function of the program that holds `addr`, and its start; null when
// none does.
const char* functionAt(uintptr_t addr, uintptr_t& start) {
  mapSymbols();
  for (size_t i = 0; i < symbols.count; ++i) {
    const auto& sym = symbols.syms[i];
    const unsigned type = ELF64_ST_TYPE(sym.st_info);
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_size == 0) continue;
    const uintptr_t from = imageBase + sym.st_value;
    if (addr < from || addr - from >= sym.st_size) continue;
    if (sym.st_name >= symbols.namesSize) return nullptr;
    const char* name = symbols.names + sym.st_name;
    // The name must end inside its table.
    if (std::memchr(name, 0, symbols.namesSize - sym.st_name) == nullptr) return nullptr;
    start = from;
    return name;
  }
  return nullptr;
}

// One frame, as "<file>(<function>+0x<offset>) [0x<address>]". A return
// address is named by the call before it, which may be a function's last
// instruction.
void outFrame(uintptr_t addr, bool returnAddress) {
  if (inImage(addr)) {
    out(imagePath);
    out("(");
    uintptr_t start = 0;
    if (const char* name = functionAt(returnAddress ? addr - 1 : addr, start)) {
      out(name);
      out("+");
      outNumber(addr - start, 16);
    } else {
      out("+");
      outNumber(addr - imageBase, 16);
    }
    out(") [");
    outNumber(addr, 16);
    out("]\n");
    return;
  }
  void* frame = reinterpret_cast<void*>(addr);
  backtrace_symbols_fd(&frame, 1, STDERR_FILENO);
  const int fd = crashFd.load();
  if (fd >= 0) backtrace_symbols_fd(&frame, 1, fd);
}

// ---- Walking a stack ----

// The thread whose unwinding is guarded, and where a fault in it goes back to.
std::atomic<int> guardedTid{0};
sigjmp_buf guardJump;

// glibc's backtrace from here, through the signal's frame, with faults inside
// it caught: returns the frames gathered until the fault and sets `faulted`.
int guardedBacktrace(void** frames, int max, bool& faulted) {
  for (int i = 0; i < max; ++i) frames[i] = nullptr;
  sigset_t faults, old;
  sigemptyset(&faults);
  sigaddset(&faults, SIGSEGV);
  sigaddset(&faults, SIGBUS);
  ::pthread_sigmask(SIG_UNBLOCK, &faults, &old);
  volatile int n = 0;
  faulted = false;
  if (sigsetjmp(guardJump, 0) == 0) {
    guardedTid.store(gettid());
    n = ::backtrace(frames, max);
    guardedTid.store(0);
  } else {
    faulted = true;
    int got = 0;
    while (got < max && frames[got] != nullptr) ++got;
    n = got;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n;
}

uintptr_t contextPc(const ucontext_t* uc) {
#if defined(__x86_64__)
  return uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return uintptr_t(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// The context as it is after a return from the call that jumped to where
// there is no code: false when the return address cannot be read.
bool simulateReturn(ucontext_t* uc) {
#if defined(__x86_64__)
  const uintptr_t sp = uintptr_t(uc->uc_mcontext.gregs[REG_RSP]);
  uintptr_t ret = 0;
  if (!safeRead(sp, &ret, sizeof ret) || ret == 0 || !isCode(ret - 1)) return false;
  uc->uc_mcontext.gregs[REG_RIP] = greg_t(ret);
  uc->uc_mcontext.gregs[REG_RSP] = greg_t(sp + sizeof ret);
  return true;
#elif defined(__aarch64__)
  const uintptr_t lr = uintptr_t(uc->uc_mcontext.regs[30]);
  if (lr == 0 || !isCode(lr - 1)) return false;
  uc->uc_mcontext.pc = lr;
  return true;
#else
  (void)uc;
  return false;
#endif
}

void outStackFrom(ucontext_t* uc) {
  void* frames[kMaxFrames];
  bool faulted = false;
  const uintptr_t pc = uc != nullptr ? contextPc(uc) : 0;
  if (uc != nullptr && !isCode(pc)) {
    // No code there: the frame that jumped there is the caller's.
    outNumber(pc, 16);
    out(": no code at this address\n");
    const ucontext_t saved = *uc;
    if (!simulateReturn(uc)) {
      out("(the return address cannot be read: the stack ends here)\n");
      return;
    }
    const uintptr_t from = contextPc(uc);
    const int n = guardedBacktrace(frames, kMaxFrames, faulted);
    // The walk saw the context changed; the signal returns to it as it was.
    *uc = saved;
    int i = 0;
    while (i < n && uintptr_t(frames[i]) != from) ++i;
    if (i == n) {
      outFrame(from, true);
    } else {
      for (; i < n; ++i) outFrame(uintptr_t(frames[i]), true);
    }
  } else {
    const int n = guardedBacktrace(frames, kMaxFrames, faulted);
    // The handler's own frames are left out when the interrupted point is
    // found among them.
    int i = 0;
    while (pc != 0 && i < n && uintptr_t(frames[i]) != pc) ++i;
    if (i == n) i = 0;
    for (int first = i; i < n; ++i) outFrame(uintptr_t(frames[i]), !(pc != 0 && i == first));
  }
  if (faulted) out("(the rest of the stack cannot be read)\n");
}

void outStack(int tid, const char* note, ucontext_t* uc) {
  out("\nthread ");
  outNumber(unsigned(tid), 10);
  outThreadName(tid);
  out(note);
  out(":\n");
  outStackFrom(uc);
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
        outThreadName(tid);
        out(": did not answer\n");
      }
      dumpTid.store(0);
    }
  }
  ::close(dir);
}

void onDumpRequest(int, siginfo_t*, void* context) {
  int saved = errno;
  const int self = gettid();
  if (dumpTid.load() == self) {
    outStack(self, "", static_cast<ucontext_t*>(context));
    dumpDone.store(true);
  }
  errno = saved;
}

void onFatal(int sig, siginfo_t* info, void* context) {
  const int self = gettid();
  // A fault while walking a stack ends that walk only.
  if (guardedTid.load() == self) {
    guardedTid.store(0);
    siglongjmp(guardJump, 1);
  }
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
  out("program ");
  out(imagePath);
  if (buildId[0] != 0) {
    out(", build id ");
    out(buildId);
  }
  out("\n");
  outStack(self, ", the failing one", static_cast<ucontext_t*>(context));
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
  if (imageHigh == 0) findImage();
  if (probePipe[0] < 0 && ::pipe2(probePipe, O_CLOEXEC | O_NONBLOCK) != 0) probePipe[0] = probePipe[1] = -1;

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
