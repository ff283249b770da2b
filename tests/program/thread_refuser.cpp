// Loaded into the real program by a test (LD_PRELOAD): the system refuses
// the program's threads, as it does once the process or its user has
// reached the limit of threads.
//
// KAVRIN_TEST_REFUSE_THREADS says which: "all" refuses every thread;
// "others" those that any thread but the first asks for (the first starts
// the program's own task, which then gets none for what it starts). A
// refused start fails with EAGAIN, as pthread_create does at the limit.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

enum class refusing { none, all, others };

refusing which = refusing::none;

[[gnu::constructor]] void readWhich() {
  const char* v = std::getenv("KAVRIN_TEST_REFUSE_THREADS");
  if (v == nullptr) return;
  if (std::strcmp(v, "all") == 0) which = refusing::all;
  if (std::strcmp(v, "others") == 0) which = refusing::others;
}

bool refused() {
  switch (which) {
    case refusing::all:
      return true;
    case refusing::others:
      return ::syscall(SYS_gettid) != ::getpid();
    case refusing::none:
      break;
  }
  return false;
}

}  // namespace

// The program's own pthread_create (its crash report's) passes every start
// on to the next definition: this one.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*),
                              void* arg) noexcept {
  using createFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<createFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (real == nullptr || refused()) return EAGAIN;
  return real(thread, attr, fn, arg);
}
