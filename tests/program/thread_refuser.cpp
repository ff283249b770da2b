// Loaded into the real program by a test (LD_PRELOAD): the system refuses
// the program's threads, as it does once the process or its user has
// reached the limit of threads.
//
// KAVRIN_TEST_REFUSE_THREADS says which: "all" refuses every thread;
// "others" those that any thread but the first asks for (the first starts
// the program's own task, which then gets none for what it starts);
// "listening:<port>" every thread asked for once the program has bound a
// socket to that port (its start-up then runs out of threads as it starts
// listening). A refused start fails with EAGAIN, as pthread_create does at
// the limit.
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

enum class refusing { none, all, others, listening };

refusing which = refusing::none;
int listenPort = 0;
std::atomic<bool> bound{false};  // the port is bound: every thread is refused

[[gnu::constructor]] void readWhich() {
  const char* v = std::getenv("KAVRIN_TEST_REFUSE_THREADS");
  if (v == nullptr) return;
  if (std::strcmp(v, "all") == 0) which = refusing::all;
  if (std::strcmp(v, "others") == 0) which = refusing::others;
  constexpr const char kListening[] = "listening:";
  if (std::strncmp(v, kListening, sizeof kListening - 1) == 0) {
    which = refusing::listening;
    listenPort = std::atoi(v + sizeof kListening - 1);
  }
}

bool refused() {
  switch (which) {
    case refusing::all:
      return true;
    case refusing::others:
      return ::syscall(SYS_gettid) != ::getpid();
    case refusing::listening:
      return bound.load();
    case refusing::none:
      break;
  }
  return false;
}

int portOf(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr) return 0;
  if (addr->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  }
  if (addr->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  }
  return 0;
}

}  // namespace

extern "C" int bind(int fd, const sockaddr* addr, socklen_t len) noexcept {
  using bindFn = int (*)(int, const sockaddr*, socklen_t);
  static const auto real = reinterpret_cast<bindFn>(::dlsym(RTLD_NEXT, "bind"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  const int r = real(fd, addr, len);
  if (r == 0 && which == refusing::listening && listenPort != 0 && portOf(addr, len) == listenPort) bound = true;
  return r;
}

// The program's own pthread_create (its crash report's) passes every start
// on to the next definition: this one.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*),
                              void* arg) noexcept {
  using createFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<createFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (real == nullptr || refused()) return EAGAIN;
  return real(thread, attr, fn, arg);
}
