// Loaded into the real program by a test (LD_PRELOAD): makes one of the
// program's threads jump to an address where there is no code, as a call
// through a damaged function pointer does, when the test asks.
//
// KAVRIN_TEST_JUMP_FIFO names a FIFO; the address written to it as one line
// in hexadecimal ("0x10000\n") is called from a new thread, "kavrin-jumper",
// started through the program's own pthread_create as its threads are.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

volatile uintptr_t target = 0;

// The undefined-behaviour sanitizer's check of a call's function type reads
// the code before the target: here it must be the jump that fails.
#if defined(__clang__)
#define KAVRIN_NO_CALL_CHECK __attribute__((no_sanitize("function")))
#else
#define KAVRIN_NO_CALL_CHECK
#endif

extern "C" [[gnu::noinline, gnu::visibility("default")]] KAVRIN_NO_CALL_CHECK void kavrin_test_call_damaged_pointer() {
  auto fn = reinterpret_cast<void (*)()>(target);
  fn();
  // Not a tail call: the call leaves its return address.
  target = 0;
}

void* jumper(void*) {
  pthread_setname_np(pthread_self(), "kavrin-jumper");
  kavrin_test_call_damaged_pointer();
  return nullptr;
}

void* waitForTheTest(void* fifo) {
  const int fd = ::open(static_cast<const char*>(fifo), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  char line[32] = {};
  size_t len = 0;
  for (;;) {
    const ssize_t got = ::read(fd, line + len, sizeof line - 1 - len);
    if (got <= 0) break;
    len += size_t(got);
  }
  ::close(fd);
  if (len == 0) return nullptr;
  target = uintptr_t(std::strtoull(line, nullptr, 16));
  pthread_t t;
  if (pthread_create(&t, nullptr, jumper, nullptr) == 0) pthread_join(t, nullptr);
  return nullptr;
}

char fifoPath[4096];

[[gnu::constructor]] void start() {
  const char* fifo = std::getenv("KAVRIN_TEST_JUMP_FIFO");
  if (fifo == nullptr || std::strlen(fifo) >= sizeof fifoPath) return;
  std::strcpy(fifoPath, fifo);
  // Only in the program itself: a process it starts would otherwise read
  // the address in its place.
  ::unsetenv("KAVRIN_TEST_JUMP_FIFO");
  ::unsetenv("LD_PRELOAD");
  pthread_t t;
  if (pthread_create(&t, nullptr, waitForTheTest, fifoPath) == 0) {
    pthread_setname_np(t, "kavrin-trigger");
    pthread_detach(t);
  }
}

}  // namespace
